#!/bin/sh
# xvfb.sh [--atspi] [--wm] [--screen WxHxD] COMMAND [ARG...]
# Runs COMMAND on a private Xvfb and exits with its status. The display number is drawn at
# random from a wide range, and a number in use makes Xvfb fail at once, so another is drawn.
# Letting Xvfb scan from :0 itself (-displayfd alone) reuses the number of a server that is
# just ending beside it under a parallel ctest, and that server's clean-up can then take the
# new one's socket away: its clients fail with "Can't open display".
# -noreset: the server never resets when its last client leaves (a client that comes while
# it resets may be refused: the check that it answers, or a program started again).
# The caller's desktop session is never used: without --atspi GTK's accessibility bridge is
# off (it would look for a session bus and leave what it allocated behind when there is
# none); with --atspi COMMAND runs inside a private session bus with the bridge on, so that
# the test can read the widgets through AT-SPI, with a runtime folder and a home of its own. With --wm a small window manager (openbox)
# manages the windows, for what only a window manager does (maximising, its frames). COMMAND
# finds the server's process id in PELMOR_XVFB_PID.
screen=1280x1024x24
atspi=no
wm=no
while [ $# -gt 0 ]; do
  case $1 in
    --atspi) atspi=yes; shift ;;
    --wm) wm=yes; shift ;;
    --screen) screen=$2; shift 2 ;;
    *) break ;;
  esac
done
dir=$(mktemp -d) || exit 1
server=
manager=
cleanup() {
  [ -n "$manager" ] && kill "$manager" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null
  [ -n "$server" ] && wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap 'cleanup; exit 130' INT TERM
# give_up MESSAGE LOG: says why, shows the log and ends.
give_up() {
  echo "xvfb.sh: $1" >&2
  cat "$2" >&2
  cleanup
  exit 1
}
# start_server N: Xvfb on :N; succeeds once it reports that it listens.
start_server() {
  : >"$dir/display"
  Xvfb ":$1" -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" >"$dir/log" 2>&1 &
  server=$!
  tries=0
  until grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; do
    tries=$((tries + 1))
    if ! kill -0 "$server" 2>/dev/null; then
      wait "$server" 2>/dev/null
      server=
      return 1
    fi
    if [ $tries -gt 600 ]; then
      give_up "Xvfb on :$1 did not start:" "$dir/log"
    fi
    sleep 0.1
  done
}
attempt=0
until start_server $((1000 + $(od -An -N2 -tu2 /dev/urandom) % 30000)); do
  attempt=$((attempt + 1))
  if [ $attempt -ge 20 ]; then
    give_up "Xvfb did not start:" "$dir/log"
  fi
done
DISPLAY=:$(cat "$dir/display")
export DISPLAY
# A test that ends the server itself (a display that goes away) finds it here.
PELMOR_XVFB_PID=$server
export PELMOR_XVFB_PID
unset WAYLAND_DISPLAY XAUTHORITY
# The command starts once the server answers a client.
tries=0
until xprop -root > /dev/null 2>&1; do
  tries=$((tries + 1))
  if [ $tries -gt 600 ] || ! kill -0 "$server" 2>/dev/null; then
    give_up "the X server on $DISPLAY does not answer:" "$dir/log"
  fi
  sleep 0.1
done
if [ $wm = yes ]; then
  if ! command -v openbox > /dev/null; then
    echo "xvfb.sh: no window manager: install openbox" >&2
    cleanup
    exit 1
  fi
  # Started again if it gives up (under load it once could not open a display that had
  # just come up).
  starts=0
  tries=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    # An ended child stays a zombie until waited for: its state tells.
    state=$([ -n "$manager" ] && ps -o stat= -p "$manager" 2>/dev/null)
    if [ -z "$state" ] || [ "${state#Z}" != "$state" ]; then
      [ -n "$manager" ] && wait "$manager" 2>/dev/null
      starts=$((starts + 1))
      if [ $starts -gt 5 ]; then
        give_up "the window manager did not start:" "$dir/wm.log"
      fi
      HOME="$dir" openbox --sm-disable > "$dir/wm.log" 2>&1 &
      manager=$!
    fi
    tries=$((tries + 1))
    if [ $tries -gt 600 ]; then
      give_up "the window manager did not start:" "$dir/wm.log"
    fi
    sleep 0.1
  done
fi
if [ $atspi = yes ]; then
  unset NO_AT_BRIDGE
  # The accessibility bus puts its socket under XDG_RUNTIME_DIR (or ~/.cache/at-spi): two
  # runs side by side sharing one would remove each other's socket as the first ends.
  mkdir -m 700 "$dir/run" "$dir/home" || give_up "cannot make a private runtime folder" /dev/null
  XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" dbus-run-session -- "$@"
else
  NO_AT_BRIDGE=1
  export NO_AT_BRIDGE
  "$@"
fi
status=$?
# A failed test may have lost its display: what the server said tells whether it did.
if [ $status -ne 0 ]; then
  if kill -0 "$server" 2>/dev/null; then echo "xvfb.sh: Xvfb on $DISPLAY is still running" >&2
  else echo "xvfb.sh: Xvfb on $DISPLAY has ended" >&2; fi
  cat "$dir/log" >&2
fi
cleanup
exit $status
