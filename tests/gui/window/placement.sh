#!/bin/sh
# The main window's size across runs under a window manager (run by ctest on a private Xvfb
# with openbox): a window stored maximised with its normal size starts maximised, is closed
# maximised and keeps the normal size in its settings; started again and un-maximised it
# comes back to that size, and closed so it stores it.
# usage: placement.sh PELMOR_GUI
set -u
HERE=$(dirname "$0")
WORK=$(mktemp -d)
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$HERE/lib.sh"
GUI=$(own_program "$1") || fail "cannot copy the program"
export PELMOR_CONFIG_DIR="$WORK/config"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
INI=$WORK/config/pelmor.ini
mkdir -p "$WORK/config"
command -v wmctrl > /dev/null || fail "no wmctrl: install wmctrl"

maximised() { xprop -id "$(main_window)" _NET_WM_STATE 2>/dev/null | grep -q '_NET_WM_STATE_MAXIMIZED_HORZ.*_NET_WM_STATE_MAXIMIZED_VERT\|_NET_WM_STATE_MAXIMIZED_VERT.*_NET_WM_STATE_MAXIMIZED_HORZ'; }
normal() { has_main_window && ! maximised; }
size() { xdotool getwindowgeometry "$(main_window)" 2>/dev/null | sed -n 's/ *Geometry: //p'; }
sized() { [ "$(size)" = "$1" ]; }
setting() { sed -n "s/^$1=//p" "$INI"; }
# start LOG: the program with no image, until its window is shown
start() {
  "$GUI" > "$WORK/$1" 2>&1 &
  gui=$!
  wait_for 120 has_main_window || fail "no window: $(cat "$WORK/$1")"
}
# close: as the window manager's close button does (WM_DELETE_WINDOW), until the program ends
close() {
  wmctrl -i -c "$(main_window)" || fail "wmctrl cannot close the window"
  wait_for 120 ended $gui || fail "the window did not close"
  wait $gui || fail "exit status"
}

printf '[Window]\nWidth=1000\nHeight=600\nMaximised=1\n' > "$INI"
start gui1.log
wait_for 60 maximised || fail "the window did not start maximised ($(size))"
close
[ "$(setting Maximised)" = 1 ] || fail "not stored as maximised: $(cat "$INI")"
[ "$(setting Width)x$(setting Height)" = 1000x600 ] || fail "the normal size was lost closing maximised: $(cat "$INI")"

start gui2.log
wait_for 60 maximised || fail "the window did not start maximised the second time ($(size))"
wmctrl -i -r "$(main_window)" -b remove,maximized_vert,maximized_horz || fail "wmctrl cannot restore the window"
wait_for 60 normal || fail "the window stayed maximised"
wait_for 60 sized 1000x600 || fail "un-maximised to $(size), not to the stored 1000x600"
close
[ "$(setting Maximised)" = 0 ] || fail "stored as maximised: $(cat "$INI")"
[ "$(setting Width)x$(setting Height)" = 1000x600 ] || fail "the normal size changed: $(cat "$INI")"
echo "PASS"
