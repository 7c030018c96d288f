#!/bin/sh
# Modal windows of the desktop program under Xvfb with a window manager (run by ctest on a
# private Xvfb with openbox and a session bus, for AT-SPI):
#  1. a modal window opened by an assistive tool's activation (AT-SPI's do_action on Browse
#     in the trim dialog once "Save copies to" is chosen, and on the German language item,
#     over one connection as a screen reader holds it) runs its loop after that call: a key
#     pressed and a query made on that connection while it is up are answered, Escape
#     closes it, and only the main window is left;
#  2. SIGTERM while the trim dialog and its folder chooser are open ends the program: the
#     process ends with status 0 and starts no trim (no copy, the image as it was);
#  3. SIGTERM while a trim runs and the question before closing shows ends the program the
#     same way, the trim stopped as Ctrl+C stops the console's: no output left, the image as
#     it was.
# The trim of 3 is held (PELMOR_GUI_TEST_HOLD) at its first report of writing until the test
# lets it go, so the test never races the work it watches.
# usage: modal.sh PELMOR_GUI
set -u
HERE=$(dirname "$0")
. "$HERE/lib.sh"
begin_test "$1" out images

# An ext4 volume whose free blocks hold old data: something to trim.
head -c 48M /dev/urandom > "$WORK/images/disk.img"
mkfs.ext4 -q -F -E nodiscard "$WORK/images/disk.img" || fail "mkfs.ext4"
before=$(md5sum < "$WORK/images/disk.img")

# The program's windows on screen that are no popups (its menus and hints).
program_windows() {
  for _id in $(xwindows --onlyvisible --classname '^pelmor-gui$'); do
    case $(window_type "$_id") in NORMAL|DIALOG) echo "$_id" ;; esac
  done
}
only_main_window() { [ "$(program_windows | wc -l)" -eq 1 ] && has_main_window; }
no_program_window() { none_shown 'NORMAL|DIALOG' --classname '^pelmor-gui$'; }
need() { has "$1" || fail "$2: $(cat "$WORK/tree")"; }
no_dialog() { none_shown DIALOG --name "^$1\$"; }
# find_box: the program's message box, into $box
find_box() { box=$(dialog_window 'Tallowbrook Pellimor'); [ -n "$box" ]; }
# unchanged: nothing was written: no copy or work file, the image as it was
unchanged() {
  [ -z "$(ls -A "$WORK/out")" ] || fail "$1: output written: $(ls -A "$WORK/out")"
  [ "$(ls -A "$WORK/images")" = disk.img ] || fail "$1: files beside the image: $(ls -A "$WORK/images")"
  [ "$(md5sum < "$WORK/images/disk.img")" = "$before" ] || fail "$1: the image changed"
}
# open_trim_dialog: once the image can be trimmed, F9, until the dialog shows
open_trim_dialog() {
  snap_until 60 '^menu item\|Trim\.\.\.\|s' || fail "the image cannot be trimmed: $(cat "$WORK/tree")"
  key_to "$(main_window)" F9
  dialog=$(xwindows --sync --deadline 120 --onlyvisible --name '^Trim$' | head -1)
  [ -n "$dialog" ] || fail "no trim dialog"
}
CHOOSER='Folder for the Trimmed Copies'
# activated ROLE NAME WINDOWROLE WINDOW KEY: the widget activated through AT-SPI as a screen
# reader does, over one connection that then waits for the window it opens, presses the key
# in it and reads it again: the program answers. Then Escape closes that window, and only the
# one under it is left.
activated() {
  atspi activate "$1" "$2" "$3" "$4" "$5" > "$WORK/extents" 2> "$WORK/activate.log" ||
    fail "after activating $1 '$2' the program did not answer: $(cat "$WORK/activate.log")"
  _modal=$(dialog_window "$4")
  [ -n "$_modal" ] || fail "no dialog '$4' after activating $1 '$2'"
  key_to "$_modal" Escape
  wait_for 60 no_dialog "$4" || fail "Escape did not close '$4' after a key and a query"
}
# copies_chosen: "Save copies to" chosen through AT-SPI, until Browse is enabled
copies_chosen() {
  snap_until 60 '^radio button\|Save copies to\|s' || fail "no copies option: $(cat "$WORK/tree")"
  atspi do "radio button" "Save copies to" || fail "Save copies to cannot be chosen"
  snap_until 60 '^push button\|Browse\.\.\.\|s' || fail "Browse stays disabled: $(cat "$WORK/tree")"
}

printf '[Trim]\nReplace=1\nOutputFolder=%s\nVerify=1\n' "$WORK/out" > "$WORK/config/pelmor.ini"
"$GUI" "$WORK/images/disk.img" > "$WORK/gui1.log" 2>&1 &
gui=$!
wait_for 120 has_main_window || fail "no window: $(cat "$WORK/gui1.log")"

# 1. Browse, pressed through AT-SPI: its folder chooser answers a key and a query.
open_trim_dialog
copies_chosen
activated "push button" "Browse..." "file chooser" "$CHOOSER" Down
wait_for 60 window_shown Trim || fail "the trim dialog went with the chooser"
key_to "$dialog" Escape
wait_for 60 window_gone Trim || fail "Escape did not close the trim dialog"
wait_for 60 only_main_window || fail "more than the main window is left: $(program_windows)"
# The language item, chosen through AT-SPI: the box asking for a restart answers too.
activated "radio menu item" German dialog "Tallowbrook Pellimor" Tab
wait_for 60 only_main_window || fail "more than the main window is left: $(program_windows)"
snap
need '^radio menu item\|German\|[a-z]*c' "German is not the language ticked"
grep -qx 'Language=German' "$WORK/config/pelmor.ini" || fail "German is not stored: $(cat "$WORK/config/pelmor.ini")"

# 2. SIGTERM with the trim dialog and its folder chooser open.
open_trim_dialog
copies_chosen
atspi do "push button" "Browse..." || fail "Browse cannot be pressed"
wait_for 60 window_shown "$CHOOSER" || fail "no folder chooser"
kill -TERM $gui
wait_for 120 ended $gui || fail "SIGTERM did not end the program with its trim dialog open: $(program_windows)"
wait $gui || fail "exit status after SIGTERM: $(cat "$WORK/gui1.log")"
unchanged "SIGTERM in the trim dialog"

# 3. SIGTERM while a held trim runs and the question before closing shows.
printf '[Trim]\nReplace=0\nOutputFolder=%s\nVerify=1\n' "$WORK/out" > "$WORK/config/pelmor.ini"
HOLD=$WORK/hold
mkfifo "$HOLD" || fail "mkfifo"
PELMOR_GUI_TEST_HOLD=$HOLD "$GUI" "$WORK/images/disk.img" > "$WORK/gui2.log" 2>&1 &
gui=$!
wait_for 120 has_main_window || fail "no window for the held trim: $(cat "$WORK/gui2.log")"
open_trim_dialog
snap_until 60 '^push button\|Trim\|s[a-z]*f' || fail "Trim has not the focus: $(cat "$WORK/tree")"
key_to "$dialog" Return
timeout 120 cat "$HOLD" > /dev/null || fail "the trim did not reach its hold"
ls -A "$WORK/out" | grep -q pelmor || fail "no work files of the held trim: $(ls -A "$WORK/out")"
key_to "$(main_window)" ctrl+q
wait_for 60 find_box || fail "no question before closing during the trim"
kill -TERM $gui
# Every window goes before the trim is let go: the stop was asked first.
wait_for 60 no_program_window || fail "SIGTERM left windows open during the trim: $(program_windows)"
timeout 60 sh -c ": > '$HOLD'" || fail "the held trim did not wait for its release"
wait_for 120 ended $gui || fail "the program did not end after SIGTERM during the trim"
wait $gui || fail "exit status after SIGTERM during the trim: $(cat "$WORK/gui2.log")"
unchanged "SIGTERM during the trim"
echo "PASS"
