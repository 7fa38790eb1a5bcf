#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60),
# starting from the seeds in fuzz/corpus. New inputs go to a scratch corpus,
# not into the repository; a crash leaves its input in build-fuzz/crashes.
#   ./scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

./scripts/install-deps.sh clang libclang-rt-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTOVIK_FUZZ=ON -DTOVIK_BUILD_TESTS=OFF \
  -DTOVIK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-fuzz -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$t" | sed 's/^fuzz_//')"); done
fi
mkdir -p build-fuzz/crashes
# Each target runs for a fixed time on one core, so as many run at once as
# there are cores; the results are printed in the targets' order.
run_target() {  # run_target NAME: runs it, leaving its summary in build-fuzz/fuzz_NAME.result
  local name=$1 scratch=build-fuzz/corpus/$1 seeds=fuzz/corpus/$1
  mkdir -p "$scratch"
  [ -d "$seeds" ] || seeds=
  if build-fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/crashes/"$name"- -print_final_stats=1 "$scratch" $seeds 2>build-fuzz/fuzz_"$name".log; then
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' build-fuzz/fuzz_"$name".log | tr '\n' ' ' \
      >build-fuzz/fuzz_"$name".result
  else
    { echo "fuzz_$name FAILED; see build-fuzz/fuzz_$name.log"; tail -30 build-fuzz/fuzz_"$name".log; } \
      >build-fuzz/fuzz_"$name".result
  fi
}
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  rm -f build-fuzz/fuzz_"$name".result
  run_target "$name" &
done
wait || true
status=0
for name in "${targets[@]}"; do
  echo "== fuzz_$name for ${seconds}s"
  if [ -f build-fuzz/fuzz_"$name".result ]; then
    cat build-fuzz/fuzz_"$name".result
  else
    echo "fuzz_$name did not run"
  fi
  echo
  grep -q "FAILED" build-fuzz/fuzz_"$name".result 2>/dev/null && status=1
  [ -f build-fuzz/fuzz_"$name".result ] || status=1
done
# The unpacking target's fixed scratch box (see fuzz/tar_zst_fuzz.cpp).
rm -rf /tmp/tovik_unpack_fuzz
exit $status
