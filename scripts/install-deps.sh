#!/usr/bin/env bash
# Installs what building and testing the launcher needs, from Debian's
# packages, when it is missing. Run as root (or with sudo available).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libarchive-dev libzstd-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  tinyproxy squid krb5-kdc krb5-admin-server krb5-user zstd curl tar hyperfine openssl ca-certificates python3 procps util-linux bsdutils
)
# Extra packages named by the caller (e.g. the sanitizer or fuzzing runs).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
