# Helpers of the desktop program's window tests, sourced once HERE is set; a test then calls
# begin_test, or sets WORK itself.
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

fail() { echo "FAIL: $*"; exit 1; }

# begin_test PROGRAM FOLDER...: WORK, a folder removed when the test ends, as is every job it
# started; the program's settings kept in WORK/config; the folders named made in WORK; GUI,
# the test's own copy of the program.
begin_test() {
  WORK=$(mktemp -d)
  trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT
  export PELMOR_CONFIG_DIR="$WORK/config"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
  local program=$1 folder
  shift
  mkdir -p "$WORK/config"
  for folder in "$@"; do mkdir -p "$WORK/$folder"; done
  GUI=$(own_program "$program") || fail "cannot copy the program"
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

# xwindows ARGS...: the ids of the windows that match (--onlyvisible, --name RE, --classname RE,
# --sync; tests/support/x11/xwindows.cpp). Every search goes through it, never through
# `xdotool search`: a window destroyed while that walks the tree (a dialog closing, a menu or
# a hint going) ends it with an X error and nothing printed, which reads as "no window".
xwindows() { "${PELMOR_XWINDOWS:?names the xwindows program; CTest sets it}" "$@"; }
# first_window TITLE: the first visible window of that title (popups included), empty if none.
first_window() { xwindows --onlyvisible --name "^$1\$" | head -1; }
# window_shown TITLE, window_gone TITLE: a visible window of that title is there, is not.
window_shown() { xwindows --onlyvisible --name "^$1\$" > /dev/null; }
window_gone() { xwindows --onlyvisible --name "^$1\$" > /dev/null; [ $? -eq 1 ]; }

# window_type ID: NORMAL, DIALOG, TOOLTIP, POPUP_MENU...
window_type() { xprop -id "$1" _NET_WM_WINDOW_TYPE 2>/dev/null | sed -n 's/.*_NET_WM_WINDOW_TYPE_\([A-Z_]*\).*/\1/p'; }
# windows TITLE: the program's visible windows of that title that are no popups (its menus
# and hints bear the program's title too).
windows() {
  for _id in $(xwindows --onlyvisible --name "^$1\$"); do
    case $(window_type "$_id") in NORMAL|DIALOG) echo "$_id" ;; esac
  done
}
# main_window: the main window's id, empty when it is not shown.
main_window() {
  for _id in $(xwindows --onlyvisible --name '^Tallowbrook Pellimor$'); do
    [ "$(window_type "$_id")" = NORMAL ] && { echo "$_id"; return 0; }
  done
}
has_main_window() { [ -n "$(main_window)" ]; }
# none_shown TYPES XWINDOWS_ARGS...: none of the visible windows that match is of those
# types (an extended pattern over window_type's names: 'NORMAL|DIALOG'), as the X server
# answers: a search that got no answer is no sign that a window went, and a step waiting for
# one must not go on.
none_shown() {
  _types=$1
  shift
  _ids=$(xwindows --onlyvisible "$@")
  case $? in 1) return 0 ;; 0) ;; *) return 1 ;; esac
  for _id in $_ids; do
    window_type "$_id" | grep -Eqx "$_types" && return 1
  done
  return 0
}
# main_window_gone: neither the main window nor a box of the program's title shows.
main_window_gone() { none_shown 'NORMAL|DIALOG' --name '^Tallowbrook Pellimor$'; }
# focus ID: gives the window the keyboard, or fails the test at once saying why (the window
# is gone, unmapped, or the focus went elsewhere). Without a window manager the focus falls
# to the root window when a dialog closes, and nobody gives it back.
focus() {
  [ -n "${1:-}" ] || fail "no window to give the keyboard to"
  _focused=$(xdotool getwindowfocus 2>/dev/null)
  [ "$_focused" = "$1" ] && return 0
  timeout 30 xdotool windowfocus --sync "$1" > /dev/null 2>&1
  _focused=$(xdotool getwindowfocus 2>/dev/null)
  [ "$_focused" = "$1" ] && return 0
  fail "window $1 '$(xdotool getwindowname "$1" 2>/dev/null)' did not take the keyboard" \
    "($(xwininfo -id "$1" 2>&1 | sed -n 's/^ *Map State: //p;s/^xwininfo: error: //p')); it is with" \
    "${_focused:-nothing} '$(xdotool getwindowname "$_focused" 2>/dev/null)'"
}
# key_to ID KEY...: the keys, pressed as on the keyboard, into that window once it has the
# keyboard. Never with --window: a key sent to a window without the focus is a synthetic
# event, which the program ignores. Sent once: a key is never repeated (a second Ctrl+Q
# while the question shows means Stop and Exit).
key_to() { _to=${1:-}; shift; focus "$_to"; xdotool key "$@"; }
# type_to ID TEXT: the text typed into that window, the same way.
type_to() { focus "${1:-}"; xdotool type --delay 10 "$2"; }
# dialog_window TITLE: the program's dialog (a message box) of that title, empty when none.
dialog_window() {
  for _id in $(windows "$1"); do
    [ "$(window_type "$_id")" = DIALOG ] && { echo "$_id"; return 0; }
  done
}
# ended PID: the process is gone.
ended() { ! kill -0 "$1" 2>/dev/null; }
# stop_program PID LOG: ends the program as a signal to end does and checks its status.
stop_program() {
  kill -TERM "$1" 2>/dev/null
  wait_for 120 ended "$1" || { kill -ABRT "$1" 2>/dev/null; fail "the program did not end: $(cat "$2")"; }
  wait "$1" || fail "exit status: $(cat "$2")"
}
