#!/usr/bin/env bash
# The launcher's main job, end to end, against the bundled stand-ins of its
# peers: a release data service, an artefact repository serving real
# .tar.zst archives, the workspace server with its dock, and the editor.
# Everything runs in a temporary home on free loopback ports and is stopped
# and removed at the end.
#
# To use real services instead of the stand-ins, set their base URLs:
#   TOVIK_RELEASE_SERVICE_URL=https://… TOVIK_ARTEFACT_REPOSITORY_URL=https://…/tovik-parts ./scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Set-up: each step says what it does as it starts; the build shows its
# progress (on a loaded two-core machine it takes minutes).
setup() { printf '\033[1m[demo] %s\033[0m\n' "$*" >&2; }
setup "installing what is missing (Debian packages)"
./scripts/install-deps.sh
setup "configuring the build in build/"
cmake -S . -B build -G Ninja >/dev/null
setup "building the launcher and the stand-ins"
# ninja shows one status line on a terminal and one line per step elsewhere.
ninja -C build -j"$(nproc)" tovik tovik_standins >&2
setup "starting the stand-ins"

tovik=$root/build/tovik
standins=$root/build/standins
demo=$(mktemp -d "${TMPDIR:-/tmp}/tovik-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

export HOME=$demo/home
unset LOCALAPPDATA
mkdir -p "$HOME"
cache=$HOME/AppData/Local/Ostrevane/Tovik
version=1.0.5

wait_for() {  # FILE PID: a file that the stand-in PID writes once it is ready
  for _ in $(seq 1 200); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  echo "demo: a stand-in did not come up (no $1); stopping" >&2
  exit 1
}
step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

case "$(uname -m)" in
  x86_64 | amd64) platform=linux_x64 ;;
  aarch64 | arm64) platform=linux_aarch64 ;;
  *) platform=linux_$(uname -m) ;;
esac

# ---- the stand-ins -----------------------------------------------------------
if [ -z "${TOVIK_ARTEFACT_REPOSITORY_URL:-}" ]; then
  # A tiny workspace bundle: the Java runtime's launcher is the stand-in
  # workspace server, the workspace has its argument file, the daemon a file.
  mkdir -p "$demo/bundle/kvx/bin" "$demo/bundle/workspace/lib" "$demo/bundle/fsdaemon"
  cp "$standins/standin_workspace_server" "$demo/bundle/kvx/bin/java"
  printf '%s\n' '-Xmx512m' '-Dtovik.backend.useEmbedded=true' '-cp lib/workspace.jar' > "$demo/bundle/workspace/argfile.txt"
  echo 'workspace classes' > "$demo/bundle/workspace/lib/workspace.jar"
  printf '#!/bin/sh\necho fsdaemon\n' > "$demo/bundle/fsdaemon/fsdaemon" && chmod +x "$demo/bundle/fsdaemon/fsdaemon"
  repo=$demo/repository/tovik-parts
  mkdir -p "$repo/kvx17/$platform" "$repo/tovik-workspace-server/$platform" "$repo/fsdaemon/$platform"
  "$standins/standin_artefact_repository" pack "$demo/bundle/kvx" "$repo/kvx17/$platform/kvx17-653.14.tar.zst"
  "$standins/standin_artefact_repository" pack "$demo/bundle/workspace" \
    "$repo/tovik-workspace-server/$platform/tovik-workspace-server-$version.tar.zst"
  "$standins/standin_artefact_repository" pack "$demo/bundle/fsdaemon" "$repo/fsdaemon/$platform/fsdaemon-$version.tar.zst"
  "$standins/standin_artefact_repository" serve --root "$demo/repository" --ready-file "$demo/repository.port" \
    --log "$demo/repository.log" >/dev/null &
  pids+=($!)
  wait_for "$demo/repository.port" $!
  export TOVIK_ARTEFACT_REPOSITORY_URL=http://127.0.0.1:$(cat "$demo/repository.port")/tovik-parts
fi
if [ -z "${TOVIK_RELEASE_SERVICE_URL:-}" ]; then
  "$standins/standin_release_service" --port-file "$demo/release.port" \
    --answer "{\"QRW\":[{\"date\":\"2026-12-01\",\"type\":\"release\",\"version\":\"$version\"}]}" >/dev/null &
  pids+=($!)
  wait_for "$demo/release.port" $!
  export TOVIK_RELEASE_SERVICE_URL=http://127.0.0.1:$(cat "$demo/release.port")
fi
echo "release data service:  $TOVIK_RELEASE_SERVICE_URL"
echo "artefact repository:   $TOVIK_ARTEFACT_REPOSITORY_URL"
echo "home:                  $HOME"

# The stand-in server records how it was started.
export STANDIN_RECORD_FILE=$demo/server-start.json

# ---- launch workspace ----------------------------------------------------------
step tovik launch workspace -- --project demo
"$tovik" launch workspace -- --project demo
echo "(the workspace server was started with:)"
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(" ", r["args"]); print("  in", r["cwd"])' "$STANDIN_RECORD_FILE"
echo "(argfile.txt now reads:)"
sed 's/^/  /' "$cache/artifacts/$version/workspace/argfile.txt"

step tovik launch --cache-path "$demo/second-cache" --machine-readable-progress workspace --version $version
"$tovik" launch --cache-path "$demo/second-cache" --machine-readable-progress workspace --version $version

# ---- dock start / dock stop ------------------------------------------------------
printf '{"shipId":"demo-ship","shipType":"EDITOR","shipParams":"{}"}' > "$demo/request.json"
step tovik dock start --version $version --request-file "$demo/request.json"
STANDIN_LIFETIME=60 "$tovik" dock start --version $version --request-file "$demo/request.json"
# The workspace server it left running in the background, stopped at the end.
pids+=("$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$STANDIN_RECORD_FILE")")
step tovik dock stop --ship-id demo-ship
"$tovik" dock stop --ship-id demo-ship && echo "(exit status $?)"

# ---- opening a file in a running editor ------------------------------------------
install_dir=$demo/install
mkdir -p "$install_dir/app/bin"
cp "$standins/standin_editor" "$install_dir/Tovik"
cp "$tovik" "$install_dir/app/bin/tovik"
"$install_dir/Tovik" --instance --secret "demo-secret" --messages "$demo/editor-messages.txt" &
pids+=($!)
editor=$!
for _ in $(seq 1 200); do
  [ -n "$(ls -A "$cache/proc" 2>/dev/null)" ] && break
  kill -0 "$editor" 2>/dev/null || { echo "demo: the stand-in editor did not come up; stopping" >&2; exit 1; }
  sleep 0.05
done
[ -n "$(ls -A "$cache/proc" 2>/dev/null)" ] || { echo "demo: the stand-in editor wrote no pid file; stopping" >&2; exit 1; }
echo 'hello' > "$demo/notes.txt"
step tovik notes.txt "(from $demo, with TOVIK_LOG=info)"
(cd "$demo" && TOVIK_LOG=info "$install_dir/app/bin/tovik" notes.txt)
for _ in $(seq 1 100); do [ -s "$demo/editor-messages.txt" ] && break; sleep 0.05; done
echo "(the running editor received:)"
sed 's/^/  /' "$demo/editor-messages.txt"

# ---- license -------------------------------------------------------------------------
step tovik license
"$tovik" license
