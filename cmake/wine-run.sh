#!/bin/sh
# Runs one Windows test program under Wine for ctest, quiet and headless. Wine's server, its
# services and the console hosts it starts for programs without a window inherit the output
# they are started with, and a console host can outlive its program; so the prefix is booted with
# no tie to this run, and the program writes into a file that is shown when it ends. ctest then
# sees the test end when the program does.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=${MORVANE_WINE:-wine}
"$wine" wineboot </dev/null >/dev/null 2>&1
out=$(mktemp "${TMPDIR:-/tmp}/morvane-wine-out.XXXXXX") || exit 1
"$wine" "$@" </dev/null >"$out" 2>&1
code=$?
cat "$out"
rm -f "$out"
exit "$code"
