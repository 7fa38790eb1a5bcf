#!/usr/bin/env bash
# Cross-builds the Windows x64 dependencies of tovik from Debian's source
# packages into a prefix that scripts/build-windows.sh reuses:
#   libzstd, openssl (libssl and libcrypto), curl (HTTP/HTTPS over
#   OpenSSL), libarchive (tar only, no filters), googletest; plus the
#   header-only nlohmann-json and cpp-httplib copied from Debian's packages.
# Nothing is downloaded except Debian packages (apt-get install / source).
#
# Idempotent: each library leaves a stamp in PREFIX/stamps and is skipped on
# a rerun. Each library's installed files are also kept in a cache outside
# the work tree (TOVIK_WINDOWS_DEPS_CACHE, default
# /var/cache/tovik/windows-deps), one archive per library and key, so that a
# fresh clone on the same machine (CI) unpacks them instead of building. A
# library's key covers only what its build depends on: its recipe (without
# comments), the toolchain file, its source versions, the cross compiler and
# the keys of the libraries it is built against. Editing anything else in
# this script rebuilds nothing.
#
# Usage: scripts/build-windows-deps.sh [PREFIX]   (default: .deps-windows)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PREFIX=${1:-${TOVIK_WINDOWS_DEPS:-$ROOT/.deps-windows}}
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
WORK=${TOVIK_WINDOWS_DEPS_WORK:-$ROOT/.deps-windows-work}
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
JOBS=${JOBS:-$(nproc)}
TRIPLE=x86_64-w64-mingw32
LIBRARIES=(libzstd openssl curl libarchive googletest)

log() { printf '[windows-deps %s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

# ---- packages -----------------------------------------------------------
# Host tools, the cross compiler and the header-only libraries.
HOST_PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-tools cmake ninja-build make
               dpkg-dev nlohmann-json3-dev)

add_deb_src() {
    # apt-get source needs deb-src entries: one for each deb entry that
    # Debian's own sources files have.
    local list=/etc/apt/sources.list.d/tovik-deb-src.sources
    if apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
        return 1
    fi
    log "adding deb-src entries ($list)"
    : >"$list"
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ "$f" = "$list" ] && continue
        grep -q 'debian' "$f" || continue
        sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$list"
        echo >>"$list"
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb[[:space:]].*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
            >/etc/apt/sources.list.d/tovik-deb-src.list || true
    fi
    return 0
}

ensure_packages() {
    local missing=() p
    for p in "${HOST_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    local need_update=0
    add_deb_src && need_update=1
    if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
        [ "$(id -u)" = 0 ] || { log "need root to install: ${missing[*]} (and deb-src)"; exit 1; }
        log "apt-get update"
        apt-get update -qq
        if [ ${#missing[@]} -gt 0 ]; then
            log "installing ${missing[*]}"
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
        fi
    fi
}

# ---- cache --------------------------------------------------------------
CACHE=${TOVIK_WINDOWS_DEPS_CACHE:-/var/cache/tovik/windows-deps}
source_versions_of() {  # newest first
    apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -Vr
}

# ---- per-library builds --------------------------------------------------
fetch_source() {  # fetch_source NAME -> prints the extracted directory
    local name=$1 dir
    mkdir -p "$WORK/src"
    dir=$(find "$WORK/src" -maxdepth 1 -mindepth 1 -type d \( -name "$name-*" -o -name "${name#lib}-*" \) | head -n1)
    if [ -z "$dir" ] || [ ! -f "$WORK/src/.$name.extracted" ]; then
        rm -rf "$WORK/src/$name"-* "$WORK/src/${name#lib}"-*
        # The newest version first; a mirror may list a source version (of
        # the security suite, say) whose files it does not serve.
        local version ok=0
        : >"$WORK/src/$name.apt.log"
        for version in $(source_versions_of "$name"); do
            if (cd "$WORK/src" && apt-get source -qq "$name=$version" >>"$WORK/src/$name.apt.log" 2>&1); then
                ok=1; break
            fi
            rm -rf "$WORK/src/$name"-* "$WORK/src/${name#lib}"-* "$WORK/src/${name}_"*
        done
        [ $ok = 1 ] || { cat "$WORK/src/$name.apt.log" >&2; exit 1; }
        touch "$WORK/src/.$name.extracted"
        dir=$(find "$WORK/src" -maxdepth 1 -mindepth 1 -type d \( -name "$name-*" -o -name "${name#lib}-*" \) | head -n1)
    fi
    echo "$dir"
}

cmake_cross() {  # cmake_cross SRC BUILD ARGS...
    local src=$1 build=$2; shift 2
    rm -rf "$build"
    cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DTOVIK_DEPS_PREFIX="$PREFIX" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DBUILD_SHARED_LIBS=OFF "$@" >"$build.configure.log" 2>&1 ||
        { tail -n 40 "$build.configure.log" >&2; exit 1; }
}

# The libraries each library is built against (their keys are part of its own).
declare -A BUILT_AGAINST=([curl]=openssl)

lib_key() {  # what a library's build depends on: its recipe, the toolchain, the versions
    local against=${BUILT_AGAINST[$1]:-}
    { declare -f "build_$1" cmake_cross install_stage; cat "$TOOLCHAIN"; source_versions_of "$1";
      dpkg-query -W -f='${Version}\n' g++-mingw-w64-x86-64-posix;
      [ -z "$against" ] || lib_key "$against"; } | sha256sum | cut -c1-16
}

install_stage() {  # install_stage STAGE: a library's files, staged, go into the prefix
    mkdir -p "$1$PREFIX"
    cp -a "$1$PREFIX/." "$PREFIX/"
}

build_lib() {  # build_lib NAME: unpacks the cached build or runs build_NAME, unless stamped with the same key
    local name=$1 t0 dir key stage entry
    key=$(lib_key "$name")
    if [ -f "$PREFIX/stamps/$name" ] && [ "$(cat "$PREFIX/stamps/$name.key" 2>/dev/null)" = "$key" ]; then
        log "$name: already built ($(cat "$PREFIX/stamps/$name"))"
        return
    fi
    mkdir -p "$PREFIX/stamps"
    entry=$CACHE/$name-$key.tar
    if [ -f "$entry" ] && tar -C "$PREFIX" -xf "$entry"; then
        echo "$key" >"$PREFIX/stamps/$name.key"
        log "$name: unpacked from $entry ($(cat "$PREFIX/stamps/$name"))"
        return
    fi
    t0=$(date +%s)
    dir=$(fetch_source "$name")
    log "$name: building from $(basename "$dir")"
    # Each build installs into a stage of its own (DESTDIR), so that the
    # library's own files can be cached while the other chain installs too.
    stage=$WORK/stage/$name
    rm -rf "$stage"
    "build_$name" "$dir" "$WORK/build/$name" "$stage"
    mkdir -p "$stage$PREFIX/stamps"
    echo "$(basename "$dir") in $(( $(date +%s) - t0 )) s" >"$stage$PREFIX/stamps/$name"
    install_stage "$stage"
    echo "$key" >"$PREFIX/stamps/$name.key"
    if mkdir -p "$CACHE" 2>/dev/null && tar -C "$stage$PREFIX" -cf "$entry.tmp.$$" . 2>/dev/null &&
        mv "$entry.tmp.$$" "$entry"; then
        log "$name: cached in $entry"
    else
        rm -f "$entry.tmp.$$"
        log "$name: could not cache in $CACHE (ignored)"
    fi
    log "$name: done ($(cat "$PREFIX/stamps/$name"))"
}

needs_build() {  # needs_build NAME: neither stamped in the prefix nor cached with its key
    local key
    key=$(lib_key "$1")
    ! { [ -f "$PREFIX/stamps/$1" ] && [ "$(cat "$PREFIX/stamps/$1.key" 2>/dev/null)" = "$key" ]; } &&
        [ ! -f "$CACHE/$1-$key.tar" ]
}

build_libzstd() {
    cmake_cross "$1/build/cmake" "$2" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF \
        -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF \
        -DZSTD_MULTITHREAD_SUPPORT=OFF
    cmake --build "$2" -j "$JOBS" >"$2.build.log" 2>&1 || { tail -n 40 "$2.build.log" >&2; exit 1; }
    DESTDIR="$3" cmake --install "$2" >/dev/null
}

build_openssl() {
    # Static libssl and libcrypto only: no programs, tests, loadable modules
    # or engines, and no documentation (3.0 has no "no-docs": only the
    # libraries are built, and only headers and libraries installed).
    # TLS 1.0 and 1.1 stay in the library: the product refuses them per
    # connection, and the test servers need them to show that refusal.
    # The configuration directory compiled in is upstream's own for Windows,
    # a place only administrators can write to, rather than this build's
    # prefix (a path that any user could create on drive C:). Configure
    # takes a drive path for a relative one, so it is given to make.
    # Algorithms and protocols that neither TLS 1.2/1.3 with today's cipher
    # suites nor the verification of public certificates use are left out:
    # the default provider links in every algorithm built, so each costs
    # executable size.
    local ssldir="C:/Program Files/Common Files/SSL"
    rm -rf "$2" && mkdir -p "$2"
    (cd "$2" && CC=gcc-posix "$1/Configure" mingw64 --cross-compile-prefix="$TRIPLE-" \
        --prefix="$PREFIX" --libdir=lib --release \
        no-shared no-module no-dso no-engine no-legacy no-tests no-ui-console \
        no-aria no-bf no-camellia no-cast no-cmp no-cms no-comp no-ct no-dsa no-dtls no-ec2m \
        no-idea no-mdc2 no-ocb no-ocsp no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-sctp no-seed \
        no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool) \
        >"$2.configure.log" 2>&1 || { tail -n 40 "$2.configure.log" >&2; exit 1; }
    make -C "$2" -j "$JOBS" OPENSSLDIR="$ssldir" build_libs >"$2.build.log" 2>&1 ||
        { tail -n 40 "$2.build.log" >&2; exit 1; }
    make -C "$2" OPENSSLDIR="$ssldir" DESTDIR="$3" install_dev >"$2.install.log" 2>&1 ||
        { tail -n 40 "$2.install.log" >&2; exit 1; }
}

build_curl() {
    # HTTP and HTTPS only, over OpenSSL; no default CA paths (the product
    # passes its built-in bundle); no openssl.cnf read at start-up, so that
    # TLS behaves the same whatever such a file on the machine says; the
    # system's security package (SSPI) for NTLM and Negotiate answers to a
    # proxy, with the signed-in user's own credentials; nothing else optional.
    cmake_cross "$1" "$2" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
        -DCURL_USE_OPENSSL=ON -DCURL_USE_MBEDTLS=OFF -DCURL_USE_SCHANNEL=OFF \
        -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
        -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
        -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
        -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF \
        -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
        -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
        -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
        -DCURL_WINDOWS_SSPI=ON -DCURL_LTO=OFF
    cmake --build "$2" -j "$JOBS" >"$2.build.log" 2>&1 || { tail -n 40 "$2.build.log" >&2; exit 1; }
    DESTDIR="$3" cmake --install "$2" >/dev/null
}

build_libarchive() {
    # Only the library, no compression filters or crypto: the product feeds
    # it decompressed tar bytes. Only the static target is built.
    cmake_cross "$1" "$2" -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
        -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
        -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
        -DENABLE_ZLIB=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
        -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF \
        -DENABLE_ICONV=OFF -DENABLE_INSTALL=OFF -DENABLE_WERROR=OFF -DPOSIX_REGEX_LIB=NONE
    cmake --build "$2" -j "$JOBS" --target archive_static >"$2.build.log" 2>&1 ||
        { tail -n 40 "$2.build.log" >&2; exit 1; }
    mkdir -p "$3$PREFIX/lib" "$3$PREFIX/include"
    cp "$(find "$2" -name 'libarchive*.a' | grep -v dll | head -n1)" "$3$PREFIX/lib/libarchive.a"
    cp "$1/libarchive/archive.h" "$1/libarchive/archive_entry.h" "$3$PREFIX/include/"
}

build_googletest() {
    cmake_cross "$1" "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF
    cmake --build "$2" -j "$JOBS" >"$2.build.log" 2>&1 || { tail -n 40 "$2.build.log" >&2; exit 1; }
    DESTDIR="$3" cmake --install "$2" >/dev/null
}

copy_header_only() {
    # nlohmann-json from Debian's package: its CMake package locates the
    # headers relative to itself, so a copy inside the prefix is found by
    # the cross build (and /usr/include of the Linux host never is).
    # cpp-httplib: Debian's package ships a compiled library and a header
    # of declarations only, so the whole header comes from its source.
    local httplib
    [ -f "$PREFIX/stamps/header-only" ] && [ -f "$PREFIX/include/httplib.h" ] &&
        grep -q "^cpp-httplib " "$PREFIX/stamps/header-only" && return
    mkdir -p "$PREFIX/include" "$PREFIX/share/cmake" "$PREFIX/stamps"
    cp -r /usr/include/nlohmann "$PREFIX/include/"
    cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
    httplib=$(fetch_source cpp-httplib)
    cp "$httplib/httplib.h" "$PREFIX/include/"
    { dpkg-query -W -f='${Package} ${Version}\n' nlohmann-json3-dev; echo "cpp-httplib $(basename "$httplib")"; } \
        >"$PREFIX/stamps/header-only"
}

# ---- main ----------------------------------------------------------------
T0=$(date +%s)
ensure_packages
mkdir -p "$PREFIX/stamps" "$WORK/build"

copy_header_only
# Sources first (apt-get, one at a time), then two chains of builds side by
# side: their configure steps are long and single-threaded.
for s in "${LIBRARIES[@]}"; do
    if needs_build "$s"; then fetch_source "$s" >/dev/null; fi
done
( build_lib openssl && build_lib curl ) &
chain_tls=$!
( build_lib libzstd && build_lib libarchive && build_lib googletest ) &
chain_other=$!
failed=0
wait $chain_tls || failed=1
wait $chain_other || failed=1
[ $failed = 0 ] || { log "a library failed to build"; exit 1; }

for s in "${LIBRARIES[@]}"; do cat "$PREFIX/stamps/$s"; done >"$PREFIX/VERSIONS"
cat "$PREFIX/stamps/header-only" >>"$PREFIX/VERSIONS"
log "prefix $PREFIX ready in $(( $(date +%s) - T0 )) s"
cat "$PREFIX/VERSIONS" >&2
