#!/usr/bin/env bash
# `dock start` run in a terminal session that then ends, as when a user
# closes the terminal window: the workspace server it started in the
# background must go on answering afterwards.
#
# Usage: dock_start_terminal_test.sh TOVIK STANDIN_DIR [RUNNER...]
#   RUNNER: the program that runs Windows programs (the build's wine-run);
#   paths given to them are then written as Z: paths.
set -euo pipefail

TOVIK=$1
STANDINS=$2
shift 2
RUNNER=("$@")
SUFFIX=""
[[ $TOVIK == *.exe ]] && SUFFIX=.exe

# The program's view of a path of this host.
native() {
    if [ ${#RUNNER[@]} -gt 0 ]; then printf 'Z:%s' "$1"; else printf '%s' "$1"; fi
}

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tovik-terminal.XXXXXX")
server_pid=""
cleanup() {
    local status=$?
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    if [ $status -eq 0 ]; then rm -rf "$ROOT"; else echo "kept $ROOT" >&2; fi
}
trap cleanup EXIT

mkdir -p "$ROOT/cache" "$ROOT/kvx/bin" "$ROOT/fsd" "$ROOT/work space" "$ROOT/home"
cp "$STANDINS/standin_workspace_server$SUFFIX" "$ROOT/kvx/bin/java$SUFFIX"
echo daemon >"$ROOT/fsd/fsdaemon"
printf -- '-cp lib\n' >"$ROOT/work space/argfile.txt"
printf '{"shipId":"terminal-1"}' >"$ROOT/request.json"

export HOME=$ROOT/home
export STANDIN_DOCK_DIR STANDIN_RECORD_FILE STANDIN_DOCK_DELAY=0.5 STANDIN_LIFETIME=30
STANDIN_DOCK_DIR=$(native "$ROOT/cache")
STANDIN_RECORD_FILE=$(native "$ROOT/record.json")
unset TOVIK_LOG http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

command=("${RUNNER[@]}" "$TOVIK" dock --cache-path "$(native "$ROOT/cache")" start --version 3.0
         --request-file "$(native "$ROOT/request.json")"
         --workspace-path "$(native "$ROOT/work space")" --kvx-path "$(native "$ROOT/kvx")"
         --fsd-path "$(native "$ROOT/fsd")")
# The session ends with the command: the terminal is hung up, and every
# process still attached to it receives the hang-up.
script -qec "$(printf '%q ' "${command[@]}") >'$ROOT/out.txt' 2>'$ROOT/err.txt'" /dev/null </dev/null \
    || { echo "dock start failed:" >&2; cat "$ROOT/out.txt" "$ROOT/err.txt" >&2; exit 1; }

# Stopped at the end on this host; under Wine it ends after its lifetime.
if [ ${#RUNNER[@]} -eq 0 ]; then
    server_pid=$(grep -o '"pid":[0-9]*' "$ROOT/record.json" | cut -d: -f2)
fi
address=$(cat "$ROOT/cache/dock.address")
grep -qx "Workspace address: $address" "$ROOT/out.txt" \
    || { echo "unexpected output:" >&2; cat "$ROOT/out.txt" >&2; exit 1; }
sleep 3
# The ship launched through the terminal's session is still served.
ships=$(curl -sS --noproxy '*' --max-time 10 "http://$address/ships") \
    || { echo "the workspace server ended with the terminal session" >&2; exit 1; }
[ "$ships" = '["terminal-1"]' ] || { echo "unexpected ships: $ships" >&2; exit 1; }
echo "the workspace server at $address outlived the terminal session"
