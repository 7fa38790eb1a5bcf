#!/usr/bin/env bash
# `dock start` with no --request-file in a terminal: before it waits for
# the request it says on standard error where the request is read from and
# which keys end it, and those keys do end it. Piped input gets no such
# word (dock_start_test.cpp).
#
# Usage: dock_start_reads_terminal_test.sh TOVIK
set -euo pipefail

TOVIK=$1

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tovik-terminal-input.XXXXXX")
cleanup() {
    local status=$?
    if [ $status -eq 0 ]; then rm -rf "$ROOT"; else echo "kept $ROOT" >&2; fi
}
trap cleanup EXIT
mkdir -p "$ROOT/cache" "$ROOT/home"
export HOME=$ROOT/home
unset TOVIK_LOG http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

command=("$TOVIK" dock --cache-path "$ROOT/cache" start --version 1)
# Typed into the terminal: a request that is no object, then Ctrl-D at the
# start of a line. The launcher reads it to that end and refuses it.
status=0
printf '[]\n\004' | script -qec "$(printf '%q ' "${command[@]}") >'$ROOT/out.txt' 2>'$ROOT/err.txt'" \
    /dev/null >/dev/null || status=$?

[ "$status" -eq 1 ] || { echo "exit status $status, expected 1" >&2; cat "$ROOT/out.txt" "$ROOT/err.txt" >&2; exit 1; }
grep -q "Launch ship request doesn't contain shipId$" "$ROOT/out.txt" \
    || { echo "the typed request was not read:" >&2; cat "$ROOT/out.txt" >&2; exit 1; }
expected="Reading the LaunchShipRequest JSON from standard input; end it with Ctrl-D (or give it with --request-file FILE)."
[ "$(cat "$ROOT/err.txt")" = "$expected" ] \
    || { echo "unexpected standard error:" >&2; cat "$ROOT/err.txt" >&2; exit 1; }
echo "the terminal was told where the request comes from"
