#!/usr/bin/env bash
# Makes the Windows zip as a release is made (talvorn.exe cross-built with
# mingw-w64, then cpack), unpacks it and runs the example node it holds
# under wine through its own MAIL.BAT (test_zip.py).
#
#   tests/cross/run-windows-zip.sh [NATIVE]
#
# NATIVE, the program of the Linux build, runs the same node for the bytes
# the message base must end with; without it that comparison is left out.
# Needs the Debian packages g++-mingw-w64-x86-64, wine (wine64) and groff.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-windows-zip

. "$root/tests/cross/wine.sh"
need_mingw_and_wine
command -v groff >/dev/null || { echo "skipped: missing groff, which makes the zip's TALVORN.TXT"; exit 77; }

# Only the program: the unit tests are the other Windows check's.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/tests/cross/mingw-w64.cmake" -DTALVORN_TESTS=OFF
cmake --build "$build" -j2
rm -f "$build"/talvorn-*-win64.zip
(cd "$build" && cpack -G ZIP)

start_wine "$build"

cd "$root/tests/cross"
TALVORN_ZIP=$(ls "$build"/talvorn-*-win64.zip) TALVORN_WINE=$wine TALVORN_NATIVE=${1:-} \
  python3 -m unittest -v test_zip
