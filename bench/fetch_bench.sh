#!/usr/bin/env bash
# The launcher's fetch of one artefact (download, zstd decompression and
# unpacking, all through the real `tovik launch workspace`) against the shell
# pipeline `curl -s URL | zstd -dc | tar -x -C DIR`, on the same archive from
# the same local repository stand-in, runs interleaved.
#
# Shapes: a number is a generated archive of that many MiB of program-like
# files; "jdk" is a JDK-like runtime tree (one ~140 MiB poorly compressible
# file, ~400 small files in nested directories, relative symbolic links).
# Each shape is served twice: in 256 KiB pieces read from the file, and from
# memory in one write, as fast as the socket takes it ("memory").
# Prints, per shape and sender: median wall times, their ratio (launcher over
# pipeline; at most 1.0 is the target), peak resident memory (for the
# pipeline, its largest process; under 32 MiB is the launcher's target) and
# median CPU time (user + system).
#
# Then the preparation of all three artefacts at once (the JDK-like runtime,
# a workspace tree of a few hundred jars, a small daemon) against the largest
# of them (the runtime) alone, from the memory sender: at most 1.2 times is
# the target.
#
# Last, what bringing an artefact to disk costs before it counts as complete
# (each file's writeback started as it is closed, then a sync of every file
# and directory): the JDK-like runtime fetched on loopback and from a sender
# held to 100 Mbit/s, with the final wait for the disk (the launcher's own
# debug figure) against the whole fetch. Under 5 % of the fetch at
# 100 Mbit/s is the target.
#
# usage: bench/fetch_bench.sh [BUILD_DIR] [RUNS] [SHAPE...]
#        defaults: build 5 256 512 jdk; the one shape "durable" runs only
#        the last part
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
shift $(( $# < 2 ? $# : 2 ))
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(256 512 jdk)
only_durable=false
if [ "${shapes[*]}" = durable ]; then
    only_durable=true
    shapes=()
fi

tovik="$build/tovik"
standin="$build/standins/standin_artefact_repository"
noop="$build/standins/standin_noop"
for program in "$tovik" "$standin" "$noop" curl zstd tar /usr/bin/time python3; do
    command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tovik-fetch-bench.XXXXXX")
servers=()
cleanup() {
    for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/local/workspace" "$work/local/fsd"
echo "-Xmx512m" > "$work/local/workspace/argfile.txt"
echo daemon > "$work/local/fsd/fsdaemon"

segment="linux_x64"
case "$(uname -m)" in aarch64|arm64) segment="linux_aarch64" ;; esac
kvx_dir="$work/root/tovik-parts/kvx17/$segment"
mkdir -p "$kvx_dir"

# Trees of the three artefacts, made from a fixed seed: TREE KIND.
make_tree() {
    python3 - "$1" "$2" "$noop" <<'PY'
import os, random, shutil, sys
root, kind, noop = sys.argv[1], sys.argv[2], sys.argv[3]
rng = random.Random(17)
def text(size):  # program-like text: compresses about 4:1
    words = [b"class", b"module", b"java", b"public", b"static", b"import", b"final", b"return"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b"_" + str(rng.randrange(1 << 16)).encode() + b"\n"
    return bytes(out[:size])
def poor(size):  # compresses by a few per cent only, like packed modules or jars
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(60 * 1024) + text(4 * 1024)
    return bytes(out[:size])
def write(path, data, mode=0o644):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    os.chmod(full, mode)
os.makedirs(root, exist_ok=True)
if kind == "kvx":
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy(noop, os.path.join(root, "bin", "java"))
    write("lib/modules", poor(140 << 20))
    modules = ["java.base", "java.desktop", "java.logging", "java.sql", "java.xml", "jdk.compiler",
               "jdk.jfr", "jdk.net", "java.naming", "java.management"]
    n = 0
    for m in modules:
        write(f"legal/{m}/LICENSE", text(3000))
        for i in range(8):
            write(f"legal/{m}/notice-{i}.md", text(rng.randrange(500, 4000)))
            n += 1
    for i in range(300):
        d = rng.choice(["lib", "lib/server", "lib/security", "conf", "conf/security/policy/limited",
                        "include/linux", "jmods/headers", "man/man1"])
        write(f"{d}/part-{i}.dat", text(rng.randrange(1000, 120000)))
    for i in range(30):
        write(f"bin/tool-{i}", text(rng.randrange(8000, 20000)), 0o755)
    # Relative links between them, as a real runtime has for its notices.
    for m in modules[1:]:
        os.symlink("../java.base/LICENSE", os.path.join(root, "legal", m, "BASE-LICENSE"))
    os.symlink("server/part-1.dat", os.path.join(root, "lib", "link-to-server"))
    os.symlink("../lib/modules", os.path.join(root, "bin", "modules-link"))
elif kind == "workspace":
    write("argfile.txt", b"-Xmx512m\n")
    for i in range(300):
        write(f"lib/{['app', 'ext', 'plugins/core', 'plugins/lang'][i % 4]}/lib-{i}.jar",
              poor(rng.randrange(64 << 10, 700 << 10)))
    for i in range(40):
        write(f"resources/r-{i}.properties", text(rng.randrange(200, 8000)))
else:
    write("fsdaemon", text(6 << 20), 0o755)
PY
}

publish() {  # TREE_KIND SEGMENT VERSION
    local tree="$work/trees/$1" dir="$work/root/tovik-parts/$2/$segment"
    mkdir -p "$dir"
    [ -d "$tree" ] || make_tree "$tree" "$1"
    "$standin" pack "$tree" "$dir/$2-$3.tar.zst"
}

for shape in ${shapes[@]+"${shapes[@]}"}; do
    if [ "$shape" = jdk ]; then
        publish kvx kvx17 bench-jdk
    else
        "$standin" generate "$kvx_dir/kvx17-bench-$shape.tar.zst" "$shape"
    fi
done
publish kvx kvx17 bench-three
publish kvx kvx17 bench-durable
publish workspace tovik-workspace-server bench-three
publish fsdaemon fsdaemon bench-three

start_server() {  # NAME [OPTIONS...]: sets base[NAME] to its base URL
    local name=$1
    shift
    "$standin" serve --root "$work/root" --ready-file "$work/$name.port" --log "$work/$name.log" "$@" \
        >/dev/null 2>&1 &
    servers+=($!)
    # The memory sender reads every archive first.
    for _ in $(seq 6000); do [ -f "$work/$name.port" ] && break; sleep 0.1; done
    base[$name]="http://127.0.0.1:$(cat "$work/$name.port")/tovik-parts"
}
declare -A base
start_server file
start_server memory --from-memory
# 100 Mbit/s: 12.5 MB a second.
start_server slow --fault "/tovik-parts/kvx17/$segment/kvx17-bench-durable.tar.zst=slow:12500000"

measure() {  # OUTPUT_FILE COMMAND...: appends "wall-seconds peak-kib user-seconds system-seconds"
    local out=$1
    shift
    sync
    /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
        echo "failed: $*" >&2
        cat "$work/stderr" >&2
        exit 1
    }
    cat "$work/time" >>"$out"
}

launch() {  # BASE_URL OPTIONS...: the launcher preparing what the options leave to it
    local url=$1
    shift
    rm -rf "$work/cache"
    measure "$work/launcher" env TOVIK_ARTEFACT_REPOSITORY_URL="$url" TOVIK_LOG=off \
        "$tovik" launch -c "$work/cache" workspace "$@"
}

check_complete() {  # VERSION
    local artefact="$work/cache/artifacts/$1/kvx"
    if [ ! -x "$artefact/bin/java" ] || [ -e "$artefact/unpack.lock" ]; then
        echo "the launcher left an incomplete artefact" >&2
        exit 1
    fi
}

report() {  # LABEL PIPELINE_FILE LAUNCHER_FILE NOTE
    python3 - "$@" <<'PY'
import statistics, sys
def load(path):
    rows = [line.split() for line in open(path) if line.strip()]
    return ([float(r[0]) for r in rows], [int(r[1]) for r in rows], [float(r[2]) + float(r[3]) for r in rows])
label, pipeline, launcher, note = sys.argv[1:5]
pt, pm, pc = load(pipeline)
lt, lm, lc = load(launcher)
p, l = statistics.median(pt), statistics.median(lt)
print(f"{label:<16} {p:<12.3f} {l:<12.3f} {l / p:<7.3f} {max(pm) / 1024:<7.1f} MiB  {max(lm) / 1024:<7.1f} MiB"
      f"  ({note}; median CPU s: {statistics.median(pc):.2f} / {statistics.median(lc):.2f};"
      f" wall runs: {sorted(pt)} / {sorted(lt)}; RSS KiB: {sorted(lm)})")
PY
}

echo "load before: $(uptime)"
if ! $only_durable; then
printf "%-16s %-12s %-12s %-7s %-12s %-12s\n" "shape/sender" "pipeline s" "launcher s" "ratio" "pipe RSS" "launcher RSS"
for shape in "${shapes[@]}"; do
    version="bench-$shape"
    compressed=$(stat -c %s "$kvx_dir/kvx17-$version.tar.zst")
    for sender in file memory; do
        url="${base[$sender]}/kvx17/$segment/kvx17-$version.tar.zst"
        : >"$work/pipeline"
        : >"$work/launcher"
        for _ in $(seq "$runs"); do
            rm -rf "$work/out" && mkdir "$work/out"
            measure "$work/pipeline" sh -c "curl -s '$url' | zstd -dc | tar -x -C '$work/out'"
            launch "${base[$sender]}" --version 1 --kvx-version "$version" \
                --workspace-path "$work/local/workspace" --fsd-path "$work/local/fsd"
            check_complete "$version"
        done
        report "$shape/$sender" "$work/pipeline" "$work/launcher" \
            "$((compressed >> 20)) MiB compressed; pipeline / launcher"
    done
done

# The three artefacts at once against the runtime alone ("pipeline" columns:
# the runtime alone; "launcher" columns: all three).
: >"$work/alone"
: >"$work/three"
: >"$work/launcher"
for _ in $(seq "$runs"); do
    launch "${base[memory]}" --version bench-three --kvx-version bench-three \
        --workspace-path "$work/local/workspace" --fsd-path "$work/local/fsd"
    check_complete bench-three
    cat "$work/launcher" >>"$work/alone" && : >"$work/launcher"
    launch "${base[memory]}" --version bench-three --kvx-version bench-three
    check_complete bench-three
    cat "$work/launcher" >>"$work/three" && : >"$work/launcher"
done
sizes=$(du -m "$work/root/tovik-parts"/*/"$segment"/*-bench-three.tar.zst | awk '{printf "%s%s MiB", sep, $1; sep=" + "}')
printf "%-16s %-12s %-12s %-7s %-12s %-12s\n" "" "largest s" "three s" "ratio" "largest RSS" "three RSS"
report "three/memory" "$work/alone" "$work/three" "archives $sizes; largest alone / three"
fi
# The cost of bringing the runtime to disk: the final wait the launcher
# reports at debug level, against the wall time of the whole fetch.
durable() {  # SENDER RUNS
    local sender=$1 count=$2
    : >"$work/durable"
    for _ in $(seq "$count"); do
        rm -rf "$work/cache"
        sync
        /usr/bin/time -f "%e" -o "$work/time" env TOVIK_ARTEFACT_REPOSITORY_URL="${base[$sender]}" \
            TOVIK_LOG=tovik::artefact=debug "$tovik" launch -c "$work/cache" workspace --version 1 \
            --kvx-version bench-durable --workspace-path "$work/local/workspace" --fsd-path "$work/local/fsd" \
            >"$work/durable.out" 2>"$work/stderr" || {
            echo "failed: durable $sender" >&2
            cat "$work/stderr" >&2
            exit 1
        }
        check_complete bench-durable
        wait_ms=$(sed -n 's/.*waiting \([0-9]*\) ms at the end.*/\1/p' "$work/durable.out" | head -n 1)
        [ -n "$wait_ms" ] || { echo "no sync figure in the launcher's log" >&2; exit 1; }
        echo "$(cat "$work/time") $wait_ms" >>"$work/durable"
    done
    python3 - "$sender" "$work/durable" <<'PY'
import statistics, sys
label, path = sys.argv[1:3]
rows = [line.split() for line in open(path) if line.strip()]
fetch = [float(r[0]) for r in rows]
wait = [int(r[1]) / 1000 for r in rows]
share = [w / f * 100 for w, f in zip(wait, fetch)]
print(f"{label:<16} {statistics.median(fetch):<12.3f} {statistics.median(wait):<12.3f} "
      f"{statistics.median(share):<7.1f} (runs, fetch s / final wait s: "
      f"{[(round(f, 2), round(w, 3)) for f, w in zip(fetch, wait)]})")
PY
}
printf "%-16s %-12s %-12s %-7s\n" "to disk/sender" "fetch s" "final wait s" "share %"
durable memory "$runs"
durable slow "$(( runs < 3 ? runs : 3 ))"
echo "load after: $(uptime)"
