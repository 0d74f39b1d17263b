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

# Exit code 77 tells ctest that the check was skipped for want of tools.
command -v x86_64-w64-mingw32-g++-posix >/dev/null || command -v x86_64-w64-mingw32-g++ >/dev/null ||
  { echo "skipped: missing x86_64-w64-mingw32-g++ (g++-mingw-w64-x86-64)"; exit 77; }
command -v wine >/dev/null || command -v wine64 >/dev/null || { echo "skipped: missing wine (wine64)"; exit 77; }
[ -f /usr/src/googletest/googletest/CMakeLists.txt ] ||
  { echo "skipped: missing /usr/src/googletest (googletest)"; exit 77; }

# A wine prefix of this build's own, made without the .NET and HTML
# installers it would ask for. One wine server is kept running for the
# whole check: each start of the program is then a fraction of a second
# rather than seconds.
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wine=$(command -v wine || command -v wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
# The server has to be started first, and by hand: one that wine starts
# itself quits as soon as its last program ends (Debian's wineserver starts
# it with -p0), so every start of the program would bring up a new server
# and the services of the prefix with it, seconds each.
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
"$wine" cmd /c exit 0 >/dev/null 2>&1 || true  # makes the prefix

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/tests/cross/mingw-w64.cmake"
cmake --build "$build" -j2

status=0
# Left out until they switch by host: tests that expect the POSIX reason
# texts (strerror) on standard error, and the lock test, which removes a
# file its own lock still holds open (Windows refuses that while the
# process lives).
posixOnly='DeathTest\.|FixRecipientLine\.MissingFile|FailuresLeaveTheirReason|FindFilesTellsWhether|LockByteTakesOneByte'
ctest --test-dir "$build" -E "^e2e\.|$posixOnly" --no-tests=error --output-on-failure -j2 || status=1

# End-to-end tests with TALVORN_BIN set to a wrapper that runs talvorn.exe
# under wine; TALVORN_HOST tells them which host's rules to expect. The
# node's Linux paths reach the program as paths of wine's drive Z:, which
# is the whole Linux tree, and come back printed with '\'.
# test_crash and test_model are left out: the first counts and fails the
# system calls of the program with strace, and under wine those are wine's;
# the second runs thousands of random runs, too many for wine in CI's time.
# Single tests that need a POSIX mechanism skip themselves on Windows,
# saying why (node.posix_only).
wrapper=$build/talvorn-wine
printf '#!/bin/sh\nexec %s %s "$@"\n' "$wine" "$build/talvorn.exe" > "$wrapper"
chmod +x "$wrapper"

cd "$root/tests/e2e"
TALVORN_BIN=$wrapper TALVORN_HOST=windows python3 -m unittest \
  test_listing test_config test_msgbase test_toss test_export test_run \
  test_crashmail test_repair test_foreign test_sysop test_lock \
  test_durability test_gateway || status=1
exit $status
