#!/usr/bin/env bash
# Cross-compiles tovik for Windows x64 with mingw-w64 into build-windows/:
# build-windows/tovik.exe (statically linked, runs from any folder without
# extra DLLs), the test programs and the stand-ins. The dependencies come
# from scripts/build-windows-deps.sh (built on first use, reused after).
#
# Tests run under Wine through build-windows/wine-run (CMake's
# CROSSCOMPILING_EMULATOR), a link to scripts/wine-run, which uses the
# prefix in $TOVIK_WINEPREFIX, or else the build's own (build-windows/wineprefix),
# and the Wine program in $TOVIK_WINE.
#
# TOVIK_WERROR=ON turns compiler warnings into errors (CI does), as on the
# Linux builds.
#
# Usage: scripts/build-windows.sh [extra CMake arguments]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TOVIK_WINDOWS_BUILD:-$ROOT/build-windows}
DEPS=${TOVIK_WINDOWS_DEPS:-$ROOT/.deps-windows}
JOBS=${JOBS:-$(nproc)}
WINE=${TOVIK_WINE:-/usr/lib/wine/wine64}

"$ROOT/scripts/build-windows-deps.sh" "$DEPS"
DEPS=$(cd "$DEPS" && pwd)

if [ ! -x "$WINE" ] && [ "$(id -u)" = 0 ]; then
    echo "[build-windows] installing wine64" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine64 >/dev/null
fi

mkdir -p "$BUILD"
# The emulator: scripts/wine-run, through a link in the build folder, beside
# which it keeps the build's own Wine prefix.
ln -sfn "$ROOT/scripts/wine-run" "$BUILD/wine-run"

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DTOVIK_DEPS_PREFIX="$DEPS" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$BUILD/wine-run" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR="${TOVIK_WERROR:-OFF}" \
    -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@"
# Tests are listed when ctest runs them (under Wine), not while building.
cmake --build "$BUILD" -j "$JOBS"
echo "[build-windows] built $BUILD/tovik.exe" >&2
