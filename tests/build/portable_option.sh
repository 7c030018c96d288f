#!/bin/sh
# The portable build is a CMake option: configured with -DPELMOR_PORTABLE=ON the engine's
# paths (settings beside the program file) are compiled with PELMOR_PORTABLE_BUILD, and
# without it they are not.
# usage: portable_option.sh SOURCE_DIR
set -u
SOURCE=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# flags_of SETTING: the compile command of engine/core/paths.cpp in a tree configured so
flags_of() {
  cmake -S "$SOURCE" -B "$WORK/$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMOR_TESTS=OFF "-DPELMOR_PORTABLE=$1" \
    > "$WORK/$1.log" 2>&1 || fail "configuring with PELMOR_PORTABLE=$1: $(cat "$WORK/$1.log")"
  /usr/bin/python3 - "$WORK/$1/compile_commands.json" <<'PY'
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry['file'].endswith('engine/core/paths.cpp'):
        print(entry.get('command') or ' '.join(entry.get('arguments', [])))
PY
}
on=$(flags_of ON)
off=$(flags_of OFF)
[ -n "$on" ] && [ -n "$off" ] || fail "engine/core/paths.cpp is not compiled"
echo "$on" | grep -q -- '-DPELMOR_PORTABLE_BUILD' || fail "the portable build is not portable: $on"
echo "$off" | grep -q -- 'PELMOR_PORTABLE_BUILD' && fail "the standard build is portable: $off"
echo "PASS"
