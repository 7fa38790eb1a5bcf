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
status=0
for name in "${targets[@]}"; do
  scratch=build-fuzz/corpus/$name
  mkdir -p "$scratch"
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=
  echo "== fuzz_$name for ${seconds}s"
  if ! build-fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/crashes/"$name"- -print_final_stats=1 "$scratch" $seeds 2>build-fuzz/fuzz_"$name".log; then
    echo "fuzz_$name FAILED; see build-fuzz/fuzz_$name.log"
    tail -30 build-fuzz/fuzz_"$name".log
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' build-fuzz/fuzz_"$name".log | tr '\n' ' '
    echo
  fi
done
# The unpacking target's fixed scratch box (see fuzz/tar_zst_fuzz.cpp).
rm -rf /tmp/tovik_unpack_fuzz
exit $status
