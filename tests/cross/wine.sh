# What the two Windows checks (run-windows.sh, run-windows-zip.sh) share,
# sourced by both.

# Exit code 77 tells ctest that the check was skipped for want of tools.
need_mingw_and_wine() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || command -v x86_64-w64-mingw32-g++ >/dev/null ||
    { echo "skipped: missing x86_64-w64-mingw32-g++ (g++-mingw-w64-x86-64)"; exit 77; }
  command -v wine >/dev/null || command -v wine64 >/dev/null || { echo "skipped: missing wine (wine64)"; exit 77; }
}

# start_wine BUILD: a wine prefix of the build's own in BUILD/wineprefix,
# made without the .NET and HTML installers it would ask for, and one wine
# server kept running for the whole check (ended when the script ends):
# each start of the program is then a fraction of a second rather than
# seconds. $wine then runs a program in the prefix.
# The server has to be started first, and by hand: one that wine starts
# itself quits as soon as its last program ends (Debian's wineserver starts
# it with -p0), so every start of the program would bring up a new server
# and the services of the prefix with it, seconds each.
start_wine() {
  export WINEPREFIX=$1/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wine=$(command -v wine || command -v wine64)
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -p
  trap '"$wineserver" -k || true' EXIT
  "$wine" cmd /c exit 0 >/dev/null 2>&1 || true  # makes the prefix
  # A prefix whose making was cut short (a busy machine, a check killed
  # meanwhile) lacks its system files and fails every later start, so it is
  # made again from nothing.
  if [ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then
    echo "the wine prefix $WINEPREFIX is not whole: made again"
    "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p
    "$wine" cmd /c exit 0 >/dev/null 2>&1 || true
  fi
}
