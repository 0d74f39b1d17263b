#!/usr/bin/env bash
# Builds talvorn.exe with mingw-w64 and runs the unit tests and the
# end-to-end tests on it under wine. The host layer for Windows is a file of
# its own: these are the tests that run it.
#
# Needs the Debian packages g++-mingw-w64-x86-64, wine (wine64) and
# googletest (sources in /usr/src/googletest).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-windows

. "$root/tests/cross/wine.sh"
need_mingw_and_wine
[ -f /usr/src/googletest/googletest/CMakeLists.txt ] ||
  { echo "skipped: missing /usr/src/googletest (googletest)"; exit 77; }

start_wine "$build"
# The server also closes the desktop, and ends the programs behind it, a
# second after the last program of the prefix ended; the next start then
# brings them up again, most of a second. A console reading a pipe that
# this script holds open keeps them for the whole check; it ends with the
# script.
rm -f "$build/keep-open" && mkfifo "$build/keep-open"
"$wine" cmd <"$build/keep-open" >/dev/null 2>&1 &
exec 3>"$build/keep-open"

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/tests/cross/mingw-w64.cmake" -DTALVORN_TESTS=ON
cmake --build "$build" -j2

status=0
# A death test runs again in a process of its own on Windows, which makes
# its own temporary folder and ends before it could remove it: the folders
# of earlier checks are removed here.
rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/talvorn-*
ctest --test-dir "$build" -E "^e2e\." --no-tests=error --output-on-failure -j2 || status=1

# End-to-end tests with TALVORN_BIN set to a wrapper that runs talvorn.exe
# under wine; TALVORN_HOST tells them which host's rules to expect. The
# node's Linux paths reach the program as paths of wine's drive Z:, which
# is the whole Linux tree, and come back printed with '\'.
# test_crash is left out: it counts and fails the system calls of the
# program with strace, and under wine those are wine's. test_model runs
# fewer random nodes than its default here (each costs wine's start).
# Single tests that need a POSIX mechanism skip themselves on Windows,
# saying why (node.posix_only).
#
# The wrapper is the one the README gives for running talvorn.exe under
# wine (examples/talvorn-wine), here with this check's prefix; it also tries
# again a start that wine failed (exit code 1 and no output at all).
export TALVORN_EXE=$build/talvorn.exe
wrapper=$root/examples/talvorn-wine
# The wrapper's notes of starts it tried again go to a file of the build,
# not to the standard error the tests compare; they are shown at the end.
export TALVORN_WINE_NOTES=$build/wine-notes.log
rm -f "$TALVORN_WINE_NOTES"

cd "$root/tests/e2e"
TALVORN_BIN=$wrapper TALVORN_HOST=windows TALVORN_MODEL_NODES=${TALVORN_MODEL_NODES:-150} \
  python3 -m unittest test_listing test_config test_msgbase test_toss test_export test_run \
  test_crashmail test_repair test_foreign test_sysop test_lock \
  test_durability test_gateway test_peers test_model test_mistakes test_check test_inflight || status=1
[ ! -s "$TALVORN_WINE_NOTES" ] || { echo "Starts of wine tried again:"; cat "$TALVORN_WINE_NOTES"; }
exit $status
