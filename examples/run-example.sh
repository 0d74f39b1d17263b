#!/bin/sh
# Runs TALVORN on a fresh copy of the bundled example node.
#
#   examples/run-example.sh [switches]      e.g. /list, /listall, /diag
#
# The node (examples/TALVORN.CFG, NODELIST.TXT, the message base ra/ and the
# gateway folder gate/) is copied to a working folder, which is emptied
# first; so every run starts from the same mail. In the source tree the
# folder is build/example-run and the program build/talvorn; where the
# package installed this script (/usr/share/doc/talvorn/examples), they are
# talvorn-example in the current folder and the talvorn on PATH.
# TALVORN_EXAMPLE_DIR and TALVORN_BIN name others.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
if [ -f "$repo/CMakeLists.txt" ]; then
    bin=${TALVORN_BIN:-$repo/build/talvorn}
    work=${TALVORN_EXAMPLE_DIR:-$repo/build/example-run}
else
    bin=${TALVORN_BIN:-$(command -v talvorn || echo talvorn)}
    work=${TALVORN_EXAMPLE_DIR:-$PWD/talvorn-example}
fi
marker=.talvorn-example

if [ ! -x "$bin" ]; then
    echo "run-example.sh: no program at $bin; build it first:" >&2
    echo "    cmake -S . -B build && cmake --build build -j" >&2
    exit 1
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

# Only a folder this script made is ever emptied.
if [ -e "$work" ] && [ ! -e "$work/$marker" ] && [ -n "$(ls -A "$work")" ]; then
    echo "run-example.sh: $work exists and is not an example folder; not touching it" >&2
    exit 1
fi
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
touch "$work/$marker"
cp -R "$here/ra" "$here/gate" "$here/NODELIST.TXT" "$work/"

# The configuration with absolute paths, so it holds wherever TALVORN runs.
escaped=$(printf '%s\n' "$work" | sed 's/[&|\\]/\\&/g')
sed -e "s|^network .*|network $escaped/gate|" \
    -e "s|^radir .*|radir $escaped/ra|" \
    -e "s|^nodelist .*|nodelist $escaped/NODELIST.TXT|" \
    "$here/TALVORN.CFG" > "$work/TALVORN.CFG"

echo "Example node in $work"
cd "$work"
set +e
TALVORN=$work "$bin" "$@"
code=$?
set -e

case $code in
    0)   meaning="nothing was moved (or a listing run)" ;;
    100) meaning="messages went to the gateway, none came in" ;;
    101) meaning="messages came in from the gateway, none went out" ;;
    102) meaning="messages moved in both directions" ;;
    *)   meaning="an error; the line above tells which" ;;
esac
echo
echo "talvorn ended with exit code $code: $meaning"
if [ -s TALVORN.LOG ]; then
    echo
    echo "--- $work/TALVORN.LOG"
    tr -d '\r' < TALVORN.LOG
fi
echo "--- $work/gate:"
ls gate

case $code in
    0|100|101|102) exit 0 ;;
    *) exit "$code" ;;
esac
