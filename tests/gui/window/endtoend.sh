#!/bin/sh
# The desktop program end to end under Xvfb (run by ctest on a private Xvfb):
#  1. a second start forwards its image to the first window and ends;
#  2. F9 and Enter trim every listed image into the stored folder, and the copies pass
#     e2fsck and our own analysis;
#  3. closing the window during a trim ("Stop and Exit") leaves no output and the image
#     untouched.
# usage: endtoend.sh PELMOR_GUI PELMOR
set -u
GUI=$1
CONSOLE=$2
WORK=$(mktemp -d)
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT
export PELMOR_CONFIG_DIR="$WORK/config"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
mkdir -p "$WORK/config" "$WORK/out" "$WORK/images"
fail() { echo "FAIL: $*"; exit 1; }

# An ext4 volume whose free blocks hold old data: something to trim.
dirty() {
  head -c "$2" /dev/urandom > "$1"
  mkfs.ext4 -q -F -E nodiscard "$1" || fail "mkfs.ext4 $1"
}
dirty "$WORK/images/a.img" 48M
dirty "$WORK/images/b.img" 32M
printf '[Trim]\nReplace=0\nOutputFolder=%s\nVerify=1\n' "$WORK/out" > "$WORK/config/pelmor.ini"

window() { xdotool search --onlyvisible --name '^Tallowbrook Pellimor$' 2>/dev/null; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  t=$(( $1 * 10 )); shift
  while [ $t -gt 0 ]; do "$@" && return 0; sleep 0.1; t=$((t - 1)); done
  return 1
}
has_window() { [ -n "$(window)" ]; }

"$GUI" "$WORK/images/a.img" > "$WORK/gui1.log" 2>&1 &
first=$!
wait_for 30 has_window || fail "no window: $(cat "$WORK/gui1.log")"

# 1. A second start forwards and ends at once with status 0.
timeout 20 "$GUI" "$WORK/images/b.img" > "$WORK/gui2.log" 2>&1 || fail "second start: $(cat "$WORK/gui2.log")"
[ "$(window | wc -l)" -eq 1 ] || fail "a second window opened"
kill -0 $first 2>/dev/null || fail "the first window ended"

# 2. Trim everything (no row selected: every image that can be trimmed).
sleep 4  # the analyses
# The widest saving gets the whole green bar under its Savings cell.
import -window root "$WORK/list.png"
convert "$WORK/list.png" -format %c histogram:info:- | grep -qi '#CEEFC6' || fail "no savings bar in the list"
xdotool windowfocus --sync "$(window)" 2>/dev/null
xdotool key --window "$(window)" F9
sleep 2
xdotool key Return
wait_for 120 test -f "$WORK/out/a.img" || fail "no copy of a.img"
wait_for 120 test -f "$WORK/out/b.img" || fail "no copy of b.img (the forwarded image)"
sleep 1
for f in a b; do
  e2fsck -fn "$WORK/out/$f.img" > "$WORK/fsck.log" 2>&1 || fail "e2fsck $f: $(cat "$WORK/fsck.log")"
  "$CONSOLE" analyse "$WORK/out/$f.img" > /dev/null || fail "analyse $f"
  [ "$(du -k "$WORK/out/$f.img" | cut -f1)" -lt "$(du -k "$WORK/images/$f.img" | cut -f1)" ] || fail "$f not smaller"
done
kill -TERM $first
wait $first || fail "exit status of the first window"

# 3. Closing during a trim: Ctrl+Q, then Enter on "Stop and Exit".
rm -f "$WORK/out/"*
# Mostly live data, so that copying it takes a while.
mkdir -p "$WORK/content"
head -c 1500M /dev/urandom > "$WORK/content/data.bin"
truncate -s 1700M "$WORK/images/big.img"
mkfs.ext4 -q -F -d "$WORK/content" "$WORK/images/big.img" || fail "mkfs.ext4 big.img"
rm -rf "$WORK/content"
before=$(md5sum < "$WORK/images/big.img")
"$GUI" "$WORK/images/big.img" > "$WORK/gui3.log" 2>&1 &
third=$!
wait_for 30 has_window || fail "no window for the close test"
sleep 4
xdotool windowfocus --sync "$(window)" 2>/dev/null
xdotool key --window "$(window)" F9
sleep 2
xdotool key Return
# The trim must be under way (its work files exist) when the window is closed.
wait_for 20 sh -c "ls -A '$WORK/out' | grep -q pelmor" || fail "no trim running to stop"
xdotool key --window "$(window)" ctrl+q
# The question is a second window of the program's title.
wait_for 10 sh -c "[ \$(xdotool search --onlyvisible --name '^Tallowbrook Pellimor\$' | wc -l) -ge 2 ]" ||
  fail "no question before closing during a trim"
# Still under way while the question shows (the worker does not wait for it).
ls -A "$WORK/out" | grep -q pelmor || fail "the trim ended before it could be stopped; the test needs a larger image"
xdotool key Return
wait_for 60 sh -c "! kill -0 $third 2>/dev/null" || fail "the window did not close"
wait $third
[ -z "$(ls -A "$WORK/out")" ] || fail "output left behind: $(ls -A "$WORK/out")"
[ -z "$(ls -A "$WORK/images" | grep -v '\.img$')" ] || fail "work files left: $(ls -A "$WORK/images")"
[ "$(md5sum < "$WORK/images/big.img")" = "$before" ] || fail "the image changed"
echo "PASS"
