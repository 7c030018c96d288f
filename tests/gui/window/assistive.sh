#!/bin/sh
# An assistive tool's activations (AT-SPI's do_action, over one connection as a screen reader
# holds it) while a modal window is open (run by ctest on a private Xvfb with a session bus):
#  1. "Trim..." activated five times opens one trim dialog; with it open, the main window's
#     About, Add Files, Add Folder, Save Report and "Trim..." open nothing; its Cancel,
#     activated after them, closes it and leaves the main window alone;
#  2. Browse activated five times opens one folder chooser; with it open, "Trim..." and the
#     trim dialog's Cancel do nothing: once the chooser is closed the trim dialog is still
#     there, alone;
#  3. About activated five times opens one About box, closed as soon as it shows; "Trim..."
#     after it opens the trim dialog, and no About box comes back;
#  4. the same with "Trim..." five times and About after it.
# An activation runs once the program's loop is idle, in the order they came: one made
# after others has its effect only once they have had theirs, and the window it opens is the
# sign that they have run.
# usage: assistive.sh PELMOR_GUI
set -u
HERE=$(dirname "$0")
. "$HERE/lib.sh"
begin_test "$1" out images

head -c 16M /dev/zero > "$WORK/images/disk.img"
mkfs.ext4 -q -F "$WORK/images/disk.img" || fail "mkfs.ext4"
printf '[Trim]\nReplace=0\nOutputFolder=%s\nVerify=1\n' "$WORK/out" > "$WORK/config/pelmor.ini"

# The program's windows on screen that are no popups (its menus and hints), one a line:
# "TITLE".
program_windows() {
  for _id in $(xwindows --onlyvisible --classname '^pelmor-gui$'); do
    case $(window_type "$_id") in NORMAL|DIALOG) xdotool getwindowname "$_id" ;; esac
  done
}
count_of() { program_windows | grep -cx "$1"; }
only_main_window() { [ "$(program_windows)" = 'Tallowbrook Pellimor' ]; }
do_all() { atspi do "$@" 2> "$WORK/do.log" || fail "an activation failed: $(cat "$WORK/do.log")"; }
TRIM='push button|Trim...'
CHOOSER='Folder for the Trimmed Copies'

"$GUI" "$WORK/images/disk.img" > "$WORK/gui.log" 2>&1 &
gui=$!
wait_for 120 has_main_window || fail "no window: $(cat "$WORK/gui.log")"
snap_until 120 "^$(echo "$TRIM" | sed 's/\./\\./g')\|s" || fail "the image cannot be trimmed: $(cat "$WORK/tree")"

# 1.
do_all "push button" "Trim..." "push button" "Trim..." "push button" "Trim..." "push button" "Trim..." \
  "push button" "Trim..."
wait_for 60 window_shown Trim || fail "no trim dialog"
do_all "menu item" "About" "menu item" "Add Files..." "menu item" "Add Folder..." "menu item" "Save Report..." \
  "push button" "Trim..." "push button" "Cancel"
wait_for 60 only_main_window || fail "left open: $(program_windows | tr '\n' ,)"

# 2.
do_all "push button" "Trim..."
wait_for 60 window_shown Trim || fail "no trim dialog"
snap_until 60 '^radio button\|Save copies to\|s' || fail "no copies option: $(cat "$WORK/tree")"
snap_until 60 '^push button\|Browse\.\.\.\|s' || fail "Browse stays disabled: $(cat "$WORK/tree")"
do_all "push button" "Browse..." "push button" "Browse..." "push button" "Browse..." "push button" "Browse..." \
  "push button" "Browse..."
chooser=$(xwindows --sync --deadline 60 --onlyvisible --name "^$CHOOSER\$" | head -1)
[ -n "$chooser" ] || fail "no folder chooser"
do_all "push button" "Trim..." "push button" "Cancel"
key_to "$chooser" Escape
wait_for 60 window_gone "$CHOOSER" || fail "choosers left: $(program_windows | tr '\n' ,)"
[ "$(program_windows | sort | tr '\n' ,)" = "Tallowbrook Pellimor,Trim," ] ||
  fail "not the trim dialog alone over the main window: $(program_windows | tr '\n' ,)"
do_all "push button" "Cancel"
wait_for 60 only_main_window || fail "left open: $(program_windows | tr '\n' ,)"

# 3. and 4. five_then_closed ROLE NAME TITLE NEXT_ROLE NEXT_NAME NEXT_TITLE: the widget
# activated five times, its window closed by Escape as soon as it shows; then the next
# widget, whose window shows once the four left over have run.
five_then_closed() {
  do_all "$1" "$2" "$1" "$2" "$1" "$2" "$1" "$2" "$1" "$2"
  _window=$(xwindows --sync --deadline 60 --onlyvisible --name "^$3\$" | head -1)
  [ -n "$_window" ] || fail "no $3 window"
  key_to "$_window" Escape
  wait_for 60 window_gone "$3" || fail "$3 windows left: $(program_windows | tr '\n' ,)"
  do_all "$4" "$5"
  wait_for 60 window_shown "$6" || fail "no $6 window after $3: $(program_windows | tr '\n' ,)"
  [ "$(count_of "$3")" -eq 0 ] || fail "a $3 window came back: $(program_windows | tr '\n' ,)"
  [ "$(count_of "$6")" -eq 1 ] || fail "$6 windows: $(program_windows | tr '\n' ,)"
}
five_then_closed "menu item" "About" About "push button" "Trim..." Trim
key_to "$(first_window Trim)" Escape
wait_for 60 only_main_window || fail "left open: $(program_windows | tr '\n' ,)"
five_then_closed "push button" "Trim..." Trim "menu item" "About" About
stop_program $gui "$WORK/gui.log"
echo "PASS"
