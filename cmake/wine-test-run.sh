#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest. A program that Wine did not start at all
# (a failure status, and not one line written: the test programs write theirs from the start) is
# started once more, with a line saying so; one that ran and failed is left failed.
set -u
out="$(mktemp)"
err="$(mktemp)"
child=
trap 'rm -f "$out" "$err"' EXIT
# ctest ends a test that runs past its limit by ending this script, which then ends the program too.
trap '[[ -n $child ]] && kill "$child" 2>/dev/null; exit 143' TERM INT
run() {
    wine "$@" <&0 >"$out" 2>"$err" &
    child=$!
    wait "$child"
    status=$?
    child=
}
run "$@"
if [[ $status != 0 && ! -s $out && ! -s $err ]]; then
    echo "wine-test-run: Wine ended with status $status before the program wrote anything; starting it again" >&2
    run "$@"
fi
cat "$out"
cat "$err" >&2
exit "$status"
