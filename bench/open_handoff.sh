#!/usr/bin/env bash
# Times `tovik a.txt` handing the path to a running editor instance, against
# a minimal C program doing the same I/O, and against a variant of the
# launcher that links libcurl, libarchive and libzstd at start-up instead of
# loading them on first use. Prints the medians of the wall times and the
# mean CPU times (user + system) with their ratios; exits 1 when the
# launcher's median is more than 1.3 times that of the baseline connecting by
# number (the launcher resolves nothing either). On a machine shared
# with other work the wall times swing with the load; the CPU times much less.
#
# Usage: bench/open_handoff.sh [BUILD_DIR] [RUNS]   (default: build, 500)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
runs=${2:-500}
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 2; }

work=$(mktemp -d)
instance_pid=
cleanup() {
    [ -n "$instance_pid" ] && kill "$instance_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# An installation with the launcher two levels below the editor, and a home
# of its own whose proc directory announces one running instance.
install="$work/install"
mkdir -p "$install/app/bin" "$work/home" "$work/cwd"
cp "$build/tovik" "$install/app/bin/tovik"
cp "$build/standins/standin_editor" "$install/Tovik"

# The same launcher with the heavy libraries linked in, for contrast.
main_object="$build/CMakeFiles/tovik.dir/src/main.cpp.o"
c++ -o "$install/app/bin/tovik-eager" "$main_object" \
    -Wl,--whole-archive "$build/libtovik_core.a" -Wl,--no-whole-archive \
    -Wl,--no-as-needed -lcurl -larchive -lzstd -Wl,--as-needed \
    -ldl -pthread -static-libstdc++ -static-libgcc
cc -O2 -o "$work/handoff_baseline" "$source_dir/bench/handoff_baseline.c"
# What the system loads before the launcher's first step.
if command -v readelf >/dev/null; then
    echo "libraries loaded at start-up: $(readelf -d "$build/tovik" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
fi

export HOME="$work/home"
unset LOCALAPPDATA TOVIK_LOG
proc="$HOME/AppData/Local/Ostrevane/Tovik/proc"
"$install/Tovik" --instance --secret bench-secret --messages "$work/messages" &
instance_pid=$!
for _ in $(seq 100); do [ -e "$proc/$instance_pid" ] && break; sleep 0.05; done
[ -e "$proc/$instance_pid" ] || { echo "the stand-in instance did not start" >&2; exit 2; }

# Each launcher run must reach the instance, not start an editor.
(cd "$work/cwd" && TOVIK_LOG=info "$install/app/bin/tovik" a.txt) | grep -q "Launching" &&
    { echo "the launcher did not hand off to the instance" >&2; exit 2; }

# Other work on the machine drifts over minutes, so the commands take turns:
# several rounds, each timing every command, the times pooled per command.
cd "$work/cwd"
rounds=10
per_round=$(( (runs + rounds - 1) / rounds ))
for round in $(seq "$rounds"); do
    hyperfine -N --warmup 10 --runs "$per_round" --export-json "$work/round-$round.json" \
        -n baseline "$work/handoff_baseline $proc" \
        -n baseline-numeric "$work/handoff_baseline $proc --numeric" \
        -n tovik "$install/app/bin/tovik a.txt" \
        -n tovik-eager "$install/app/bin/tovik-eager a.txt" >/dev/null 2>&1
done

python3 - "$work/messages" "$work"/round-*.json <<'PY'
import json, statistics, sys
times, cpu = {}, {}
for path in sys.argv[2:]:
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
        cpu.setdefault(r["command"], []).append((r["user"] + r["system"], len(r["times"])))
median = {name: statistics.median(t) * 1000 for name, t in times.items()}
cpu_mean = {name: sum(c * n for c, n in v) / sum(n for _, n in v) * 1000 for name, v in cpu.items()}
print(f"{'command':17} {'runs':>5} {'median wall':>12} {'mean user+sys':>14}")
for name in times:
    print(f"{name:17} {len(times[name]):5} {median[name]:9.3f} ms {cpu_mean[name]:11.3f} ms")
ratio = median["tovik"] / median["baseline-numeric"]
print(f"ratio of medians tovik / baseline          {median['tovik'] / median['baseline']:.2f}")
print(f"ratio of medians tovik / baseline-numeric  {ratio:.2f}  (target <= 1.3)")
print(f"ratio of medians tovik-eager / baseline    {median['tovik-eager'] / median['baseline']:.2f}")
print(f"ratio of CPU time tovik / baseline         {cpu_mean['tovik'] / cpu_mean['baseline']:.2f}")
print(f"loading on first use saves                 {median['tovik-eager'] - median['tovik']:.3f} ms per run (median)")
print(f"messages received by the instance          {sum(1 for _ in open(sys.argv[1]))}")
sys.exit(0 if ratio <= 1.3 else 1)
PY
