#!/usr/bin/env bash
# Builds the program for s390x (big-endian) and runs the unit tests and the
# end-to-end tests on it under qemu-user. Every record is written field by
# field little-endian, so the same bytes must come out on either byte order.
#
# Needs the Debian packages g++-s390x-linux-gnu, qemu-user-static (or
# qemu-user) and googletest (sources in /usr/src/googletest).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-s390x

# Exit code 77 tells ctest that the check was skipped for want of tools.
for tool in s390x-linux-gnu-g++ s390x-linux-gnu-gcc; do
  command -v "$tool" >/dev/null || { echo "skipped: missing $tool (g++-s390x-linux-gnu)"; exit 77; }
done
command -v qemu-s390x-static >/dev/null || command -v qemu-s390x >/dev/null ||
  { echo "skipped: missing qemu-s390x (qemu-user-static)"; exit 77; }
[ -f /usr/src/googletest/googletest/CMakeLists.txt ] ||
  { echo "skipped: missing /usr/src/googletest (googletest)"; exit 77; }

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/tests/cross/s390x.cmake"
cmake --build "$build" -j2

qemu=$(sed -n 's/^TALVORN_QEMU:[A-Z]*=//p' "$build/CMakeCache.txt")
sysroot=/usr/s390x-linux-gnu

# The target must really be big-endian, or the rest proves nothing.
probe=$build/byte-order
printf '%s\n' '#include <bit>' '#include <cstdio>' \
  'int main() { std::puts(std::endian::native == std::endian::big ? "big" : "little"); }' \
  > "$probe.cpp"
s390x-linux-gnu-g++ -std=c++20 -static "$probe.cpp" -o "$probe"
order=$("$qemu" -L "$sysroot" "$probe")
echo "s390x byte order: $order"
[ "$order" = big ] || { echo "the s390x target is not big-endian" >&2; exit 1; }

# Unit tests: the emulator in the toolchain file runs them (and lists them).
# The e2e.* entries of this build would start the s390x binary directly;
# they are run below through the wrapper instead.
status=0
ctest --test-dir "$build" -E '^e2e\.' --no-tests=error --output-on-failure -j2 ||
  status=1

# End-to-end tests with TALVORN_BIN set to a wrapper that runs the s390x
# binary under qemu. test_crash is left out: it kills the program at the
# k-th system call of each name (strace signal injection) and checks every
# call was reached, but under qemu strace also sees qemu's own calls (its
# mmap of the guest memory, say), so the counts are not the program's
# ("mmap #26: not killed"). The other strace tests trace one file's path and
# pass under qemu.
# test_crashmail and test_gateway skip themselves when their peers are not
# installed; with them, the s390x binary reads and writes the files of
# native peers.
wrapper=$build/talvorn-qemu
printf '#!/bin/sh\nexec %s -L %s %s "$@"\n' "$qemu" "$sysroot" "$build/talvorn" > "$wrapper"
chmod +x "$wrapper"

cd "$root/tests/e2e"
TALVORN_BIN=$wrapper python3 -m unittest \
  test_msgbase test_toss test_export test_run test_listing test_config \
  test_crashmail test_gateway test_foreign || status=1
exit $status
