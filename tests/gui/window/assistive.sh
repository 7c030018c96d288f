#!/bin/sh
# An assistive tool's activations (AT-SPI's do_action, over one connection as a screen reader
# holds it) while a modal window is open (run by ctest on a private Xvfb with a session bus):
#  1. "Trim..." activated five times opens one trim dialog; with it open, the main window's
#     About, Add Files, Add Folder, Save Report and "Trim..." open nothing; its Cancel,
#     activated after them, closes it and leaves the main window alone;
#  2. Browse activated five times opens one folder chooser; with it open, "Trim..." and the
#     trim dialog's Cancel do nothing: once the chooser is closed the trim dialog is still
#     there, alone;
#  3. About activated five times opens one About box; "Trim..." after it (once it is closed)
#     opens the trim dialog.
# An activation runs once the program's loop is idle, in the order they came: one made
# after others has its effect only once they have had theirs.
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

# 3.
do_all "menu item" "About" "menu item" "About" "menu item" "About" "menu item" "About" "menu item" "About"
about=$(xwindows --sync --deadline 60 --onlyvisible --name '^About$' | head -1)
[ -n "$about" ] || fail "no About box"
key_to "$about" Escape
wait_for 60 window_gone About || fail "About boxes left: $(program_windows | tr '\n' ,)"
do_all "push button" "Trim..."
wait_for 60 window_shown Trim || fail "no trim dialog after About: $(program_windows | tr '\n' ,)"
[ "$(count_of About)" -eq 0 ] || fail "an About box came back: $(program_windows | tr '\n' ,)"
[ "$(count_of Trim)" -eq 1 ] || fail "trim dialogs: $(program_windows | tr '\n' ,)"
stop_program $gui "$WORK/gui.log"
echo "PASS"
