#!/usr/bin/env bash
# The launcher's fetch of one artefact (download, zstd decompression and
# unpacking, all through the real `tovik launch workspace`) against the shell
# pipeline `curl -s URL | zstd -dc | tar -x -C DIR`, on the same generated
# archive from the same local repository stand-in, runs interleaved.
# Prints, per archive size: median wall times, their ratio (launcher over
# pipeline; at most 1.0 is the target), peak resident memory (for the
# pipeline, its largest process) and median CPU time (user + system).
#
# usage: bench/fetch_bench.sh [BUILD_DIR] [RUNS] [SIZE_MIB...]
#        defaults: build 5 256 512
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
shift $(( $# < 2 ? $# : 2 ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 512)

tovik="$build/tovik"
standin="$build/standins/standin_artefact_repository"
for program in "$tovik" "$standin" curl zstd tar /usr/bin/time python3; do
    command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tovik-fetch-bench.XXXXXX")
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/local/workspace" "$work/local/fsd"
echo "-Xmx512m" > "$work/local/workspace/argfile.txt"
echo daemon > "$work/local/fsd/fsdaemon"

segment="linux_x64"
case "$(uname -m)" in aarch64|arm64) segment="linux_aarch64" ;; esac

for size in "${sizes[@]}"; do
    dir="$work/root/tovik-parts/kvx17/$segment"
    mkdir -p "$dir"
    "$standin" generate "$dir/kvx17-bench-$size.tar.zst" "$size"
done

"$standin" serve --root "$work/root" --ready-file "$work/port" --log "$work/requests.log" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
base="http://127.0.0.1:$port/tovik-parts"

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

printf "%-9s %-14s %-14s %-7s %-16s %-16s\n" "archive" "pipeline (s)" "launcher (s)" "ratio" "pipeline RSS" "launcher RSS"
for size in "${sizes[@]}"; do
    url="$base/kvx17/$segment/kvx17-bench-$size.tar.zst"
    compressed=$(stat -c %s "$work/root/tovik-parts/kvx17/$segment/kvx17-bench-$size.tar.zst")
    : >"$work/pipeline.$size"
    : >"$work/launcher.$size"
    for _ in $(seq "$runs"); do
        rm -rf "$work/out" && mkdir "$work/out"
        measure "$work/pipeline.$size" sh -c "curl -s '$url' | zstd -dc | tar -x -C '$work/out'"
        rm -rf "$work/out" "$work/cache"
        measure "$work/launcher.$size" env TOVIK_ARTEFACT_REPOSITORY_URL="$base" TOVIK_LOG=off \
            "$tovik" launch -c "$work/cache" workspace --version 1 --kvx-version "bench-$size" \
            --workspace-path "$work/local/workspace" --fsd-path "$work/local/fsd"
        artefact="$work/cache/artifacts/bench-$size/kvx"
        if [ ! -x "$artefact/bin/java" ] || [ -e "$artefact/unpack.lock" ]; then
            echo "the launcher left an incomplete artefact" >&2
            exit 1
        fi
        rm -rf "$work/cache"
    done
    python3 - "$work/pipeline.$size" "$work/launcher.$size" "$size" "$compressed" <<'PY'
import statistics, sys
def load(path):
    rows = [line.split() for line in open(path) if line.strip()]
    return ([float(r[0]) for r in rows], [int(r[1]) for r in rows], [float(r[2]) + float(r[3]) for r in rows])
pt, pm, pc = load(sys.argv[1])
lt, lm, lc = load(sys.argv[2])
p, l = statistics.median(pt), statistics.median(lt)
print(f"{sys.argv[3] + ' MiB':<9} {p:<14.3f} {l:<14.3f} {l / p:<7.3f} {max(pm) / 1024:<9.1f} MiB    {max(lm) / 1024:<9.1f} MiB"
      f"   ({int(sys.argv[4]) / 2**20:.0f} MiB compressed; median CPU s: pipeline {statistics.median(pc):.2f},"
      f" launcher {statistics.median(lc):.2f}; wall runs: pipeline {sorted(pt)}, launcher {sorted(lt)})")
PY
done
