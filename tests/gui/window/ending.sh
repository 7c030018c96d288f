#!/bin/sh
# The desktop program ended during a trim, held at its first report of writing
# (PELMOR_GUI_TEST_HOLD) so that the test never races the work it watches:
#   hangup    SIGHUP (a closed terminal, an ending session): the program ends with status 0
#   lost      the X server ends (run on a private Xvfb whose process id xvfb.sh gives in
#             PELMOR_XVFB_PID): the program says so and ends with status 1
# either way only once the trim has stopped: no copy or work file left, the image as it was.
# TARGET is where the trim writes: copy (a copy into a folder) or inplace (the image itself).
# usage: ending.sh PELMOR_GUI hangup|lost copy|inplace
set -u
HERE=$(dirname "$0")
. "$HERE/lib.sh"
begin_test "$1" out images
HOW=$2
TARGET=$3

# An ext4 volume whose free blocks hold old data: something to trim.
head -c 48M /dev/urandom > "$WORK/images/disk.img"
mkfs.ext4 -q -F -E nodiscard "$WORK/images/disk.img" || fail "mkfs.ext4"
before=$(md5sum < "$WORK/images/disk.img")
case $TARGET in
  copy) printf '[Trim]\nReplace=0\nOutputFolder=%s\nVerify=1\n' "$WORK/out" > "$WORK/config/pelmor.ini"
        written=$WORK/out ;;
  inplace) printf '[Trim]\nReplace=1\nVerify=1\n' > "$WORK/config/pelmor.ini"
        written=$WORK/images ;;
  *) fail "no such target: $TARGET" ;;
esac

HOLD=$WORK/hold
mkfifo "$HOLD" || fail "mkfifo"
PELMOR_GUI_TEST_HOLD=$HOLD "$GUI" "$WORK/images/disk.img" > "$WORK/gui.log" 2>&1 &
gui=$!
wait_for 120 has_main_window || fail "no window: $(cat "$WORK/gui.log")"
# F9 opens the trim dialog once the image has been analysed; until then it does nothing.
trim_dialog_opened() {
  key_to "$(main_window)" F9
  dialog=$(xwindows --sync --deadline 5 --onlyvisible --name '^Trim$' | head -1)
  [ -n "$dialog" ]
}
wait_for 120 trim_dialog_opened || fail "no trim dialog: $(cat "$WORK/gui.log")"
key_to "$dialog" Return
timeout 120 cat "$HOLD" > /dev/null || fail "the trim did not reach its hold: $(cat "$WORK/gui.log")"
ls -A "$written" | grep -q pelmor || fail "no work files of the held trim: $(ls -A "$written")"

# The trim is let go only once the program shows it took the news, which it does after
# asking the trim to stop: its window goes (a signal is taken on the main loop, later than
# it arrives), or it says the display went away. Let go earlier, the trim could end first.
said_lost() { grep -q 'display went away' "$WORK/gui.log"; }
case $HOW in
  hangup) kill -HUP $gui; expected=0
          wait_for 120 main_window_gone || fail "the window stayed after SIGHUP: $(cat "$WORK/gui.log")" ;;
  lost) kill -TERM "${PELMOR_XVFB_PID:?names the X server; xvfb.sh sets it}"; expected=1
        wait_for 120 said_lost || fail "the program did not say the display went away: $(cat "$WORK/gui.log")" ;;
  *) fail "no such way to end: $HOW" ;;
esac
# It stops at its next report.
timeout 60 sh -c ": > '$HOLD'" || fail "the held trim did not wait for its release: $(cat "$WORK/gui.log")"
wait_for 120 ended $gui || fail "the program did not end: $(cat "$WORK/gui.log")"
wait $gui
status=$?
[ $status -eq $expected ] || fail "exit status $status, not $expected: $(cat "$WORK/gui.log")"
[ -z "$(ls -A "$WORK/out")" ] || fail "output left: $(ls -A "$WORK/out")"
[ "$(ls -A "$WORK/images")" = disk.img ] || fail "files left beside the image: $(ls -A "$WORK/images")"
[ "$(md5sum < "$WORK/images/disk.img")" = "$before" ] || fail "the image changed"
echo "PASS"
