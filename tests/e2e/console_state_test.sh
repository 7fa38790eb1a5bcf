#!/usr/bin/env bash
# The launcher in a console it shares with the programs run before and
# after it (one cmd session in a terminal): it writes coloured log lines,
# yet leaves the console's output code page and mode as it found them.
#
# Usage: console_state_test.sh TOVIK STANDIN_DIR RUNNER...
#   RUNNER: the program that runs Windows programs (the build's wine-run).
set -euo pipefail

TOVIK=$1
STANDINS=$2
shift 2
RUNNER=("$@")

# The program's view of a path of this host, as cmd takes it.
native() { printf 'Z:%s' "${1//\//\\}"; }

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tovik-console.XXXXXX")
cleanup() {
    local status=$?
    if [ $status -eq 0 ]; then rm -rf "$ROOT"; else echo "kept $ROOT" >&2; fi
}
trap cleanup EXIT
mkdir -p "$ROOT/cache"

state="$(native "$STANDINS/standin_console_state.exe")"
# A launch that fails before starting anything, so that its ERROR line (in
# colour) reaches the console.
launch="$(native "$TOVIK") launch -c $(native "$ROOT/cache") workspace --version 1 --workspace-path $(native "$ROOT/missing")"
export TOVIK_LOG=error
script -qec "$(printf '%q ' "${RUNNER[@]}") cmd /c \"$state $(native "$ROOT/before.txt") & $launch & $state $(native "$ROOT/after.txt")\"" \
    /dev/null </dev/null >"$ROOT/terminal.txt" 2>&1 || true

before=$(cat "$ROOT/before.txt" 2>/dev/null || echo missing)
after=$(cat "$ROOT/after.txt" 2>/dev/null || echo missing)
echo "console before: $before; after: $after"
case $before in
    cp=*) ;;
    *) echo "no console to compare" >&2; cat "$ROOT/terminal.txt" >&2; exit 1 ;;
esac
# (The console wraps its lines at its width: the line breaks it adds go.)
tr -d '\r\n' <"$ROOT/terminal.txt" | grep -q "Error while handling launch subcommand" \
    || { echo "the launcher's ERROR line did not reach the console:" >&2; cat "$ROOT/terminal.txt" >&2; exit 1; }
[ "$before" = "$after" ] || { echo "the launcher changed the console" >&2; exit 1; }
