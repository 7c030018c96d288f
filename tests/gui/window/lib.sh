# Helpers of the desktop program's window tests, sourced after WORK and HERE are set.
# Every wait has a deadline of its own in seconds of the clock (not in turns of a loop, which
# a loaded machine stretches without end), and so has every AT-SPI walk and focus change.

# wait_for SECONDS COMMAND...: until the command succeeds; tried at least once.
wait_for() {
  _end=$(( $(date +%s) + $1 )); shift
  while :; do
    "$@" && return 0
    [ "$(date +%s)" -lt $_end ] || return 1
    sleep 0.1
  done
}

# own_program PROGRAM: a copy of the program in WORK, started under its own name. The
# single-instance gate is one per program file: another window test's program (or one
# still ending) never receives this test's command lines, nor this test theirs.
own_program() {
  cp "$1" "$WORK/pelmor-gui" || return 1
  echo "$WORK/pelmor-gui"
}

# atspi ARGS...: one run of atspi.py, ended if the bus does not answer within two minutes.
atspi() { timeout 120 /usr/bin/python3 "$HERE/atspi.py" "$@"; }

# snap: the widgets into $WORK/tree, one "role|name|flags|x,y,w,h|text" line each, unindented.
snap() { atspi tree | sed 's/^ *//' > "$WORK/tree"; }
has() { grep -Eq "$1" "$WORK/tree"; }
snap_has_pattern() { snap; has "$1"; }
# snap_until SECONDS PATTERN: until a line of the tree matches the extended pattern.
snap_until() { wait_for "$1" snap_has_pattern "$2"; }

# window_type ID: NORMAL, DIALOG, TOOLTIP, POPUP_MENU...
window_type() { xprop -id "$1" _NET_WM_WINDOW_TYPE 2>/dev/null | sed -n 's/.*_NET_WM_WINDOW_TYPE_\([A-Z_]*\).*/\1/p'; }
# windows TITLE: the program's visible windows of that title that are no popups (its menus
# and hints bear the program's title too).
windows() {
  for _id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    case $(window_type "$_id") in NORMAL|DIALOG) echo "$_id" ;; esac
  done
}
# main_window: the main window's id, empty when it is not shown.
main_window() {
  for _id in $(xdotool search --onlyvisible --name '^Tallowbrook Pellimor$' 2>/dev/null); do
    [ "$(window_type "$_id")" = NORMAL ] && { echo "$_id"; return 0; }
  done
}
has_main_window() { [ -n "$(main_window)" ]; }
# focus ID: gives the window the keyboard (xdotool's --sync alone would wait for ever).
focus() { [ -n "$1" ] && timeout 30 xdotool windowfocus --sync "$1" 2>/dev/null; }
# ended PID: the process is gone.
ended() { ! kill -0 "$1" 2>/dev/null; }
# stop_program PID LOG: ends the program as a signal to end does and checks its status.
stop_program() {
  kill -TERM "$1" 2>/dev/null
  wait_for 120 ended "$1" || { kill -ABRT "$1" 2>/dev/null; fail "the program did not end: $(cat "$2")"; }
  wait "$1" || fail "exit status: $(cat "$2")"
}
