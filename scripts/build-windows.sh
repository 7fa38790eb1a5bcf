#!/usr/bin/env bash
# Cross-compiles tovik for Windows x64 with mingw-w64 into build-windows/:
# build-windows/tovik.exe (statically linked, runs from any folder without
# extra DLLs), the test programs and the stand-ins. The dependencies come
# from scripts/build-windows-deps.sh (built on first use, reused after).
#
# Tests run under Wine through build-windows/wine-run (CMake's
# CROSSCOMPILING_EMULATOR), which uses the prefix in $TOVIK_WINEPREFIX, or a
# fresh one in a temporary folder.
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
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine64 >/dev/null
fi

mkdir -p "$BUILD"
# The emulator: Wine with its own prefix, quiet, without the Mono and Gecko
# installers that a new prefix would otherwise offer.
cat >"$BUILD/wine-run" <<WRAPPER
#!/bin/sh
if [ -z "\${TOVIK_WINEPREFIX:-}" ]; then
    TOVIK_WINEPREFIX=\$(mktemp -d "\${TMPDIR:-/tmp}/tovik-wine.XXXXXX")
fi
export WINEPREFIX="\$TOVIK_WINEPREFIX"
export WINEDEBUG=\${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=\${WINEDLLOVERRIDES:+;\$WINEDLLOVERRIDES}"
exec "$WINE" "\$@"
WRAPPER
chmod +x "$BUILD/wine-run"

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DTOVIK_DEPS_PREFIX="$DEPS" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$BUILD/wine-run" \
    -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@"
# Test discovery runs the test programs under Wine while building: give it
# one prefix for the whole build, made fresh.
if [ -z "${TOVIK_WINEPREFIX:-}" ]; then
    TOVIK_WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tovik-wine.XXXXXX")
    export TOVIK_WINEPREFIX
    trap 'WINEPREFIX="$TOVIK_WINEPREFIX" "$(dirname "$WINE")/wineserver" -k 2>/dev/null || true; rm -rf "$TOVIK_WINEPREFIX"' EXIT
fi
cmake --build "$BUILD" -j "$JOBS"
echo "[build-windows] built $BUILD/tovik.exe" >&2
