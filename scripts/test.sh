#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs the whole test suite.
# TOVIK_SANITIZE=address,undefined builds into build-sanitize/ instead;
# TOVIK_WERROR=ON turns compiler warnings into errors (CI does).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=build
cmake_args=(-G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR="${TOVIK_WERROR:-OFF}")
if [ -n "${TOVIK_SANITIZE:-}" ]; then
  build_dir=build-sanitize
  cmake_args+=(-DTOVIK_SANITIZE="$TOVIK_SANITIZE" -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$build_dir" "${cmake_args[@]}" >/dev/null
ninja -C "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@"
