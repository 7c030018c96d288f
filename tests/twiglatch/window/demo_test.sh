#!/bin/sh
# twig-demo under Xvfb: screenshots at scale 1 and 2 and in the dark theme against the
# references in data/ (a few pixels of text rendering may differ), then mouse clicks with
# Shift and Ctrl, a check-box press, a key and a typed search, read back from the demo's
# report lines, and a drag from one tree into a second one. Run under Xvfb with a screen
# of at least 1300 x 820.
# TWIG_UPDATE_REFERENCES=1 writes new references instead of comparing.
set -u
demo=$1
data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

start() {  # start [env...] [-- demo arguments]: runs the demo, waits for its window, focuses it
  envs=""
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs="$envs $1"; shift; done
  [ $# -gt 0 ] && shift
  env $envs "$demo" --report "$@" >"$work/report.txt" 2>"$work/stderr.txt" &
  pid=$!
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^twig-demo$' | head -1)
  if [ -z "$wid" ]; then
    echo "the demo window did not appear"; cat "$work/stderr.txt"; exit 1
  fi
  xdotool windowfocus --sync "$wid"
  tries=0
  until grep -q '^ready$' "$work/report.txt"; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ]; then echo "the demo never painted"; exit 1; fi
    sleep 0.1
  done
  sleep 0.3
}

stop() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# Pixels differing by more than 2% in some channel may make up at most 0.4% of the picture.
shot() {  # shot NAME WIDTH HEIGHT
  import -window root -crop "$2x$3+0+0" +repage "$work/$1.png"
  if [ "${TWIG_UPDATE_REFERENCES:-0}" = 1 ]; then
    cp "$work/$1.png" "$data/$1.png"
    return
  fi
  differing=$(compare -metric AE -fuzz 2% "$data/$1.png" "$work/$1.png" null: 2>&1)
  allowed=$(( $2 * $3 / 250 ))
  case "$differing" in
    *[!0-9]*|'') echo "$1: cannot compare: $differing"; fail=1 ;;
    *) if [ "$differing" -gt "$allowed" ]; then
         echo "$1: $differing pixels differ (at most $allowed allowed)"; cp "$work/$1.png" "/tmp/twig-demo-$1.png"; fail=1
       fi ;;
  esac
}

start GDK_SCALE=1
shot light-1x 640 400
stop
start GDK_SCALE=2
shot light-2x 1280 800
stop
start GDK_SCALE=1 GTK_THEME=Adwaita:dark
shot dark-1x 640 400
stop

# Input: rows are 22 px below a 25 px header; row k's middle is at 36 + 22 k. Row 9 is
# Item 000001, row 10 Item 000002. Labels start right of the check box and icon.
row() { echo $((36 + 22 * $1)); }
start GDK_SCALE=1
xdotool mousemove --window "$wid" 150 "$(row 10)" click 1 sleep 0.3
xdotool mousemove --window "$wid" 150 "$(row 12)" keydown shift click 1 keyup shift sleep 0.3
xdotool mousemove --window "$wid" 150 "$(row 11)" keydown ctrl click 1 keyup ctrl sleep 0.3
xdotool mousemove --window "$wid" 30 "$(row 10)" click 1 sleep 0.3
xdotool key Down sleep 0.3
xdotool type --delay 50 Row sleep 0.3
# Item 000003 dragged onto the lower half of Item 000006 lands after it: Down then
# focuses Item 000007.
xdotool mousemove --window "$wid" 150 "$(row 11)" click 1 sleep 0.3
# The drag runs through the toolkit: moves after it started reach it only once it holds the
# pointer, so the pointer rests, and moves again, over the target before the release.
xdotool mousemove --window "$wid" 150 "$(row 11)" mousedown 1 sleep 0.1 \
  mousemove --window "$wid" 150 "$(( $(row 12) + 2 ))" sleep 0.4 \
  mousemove --window "$wid" 200 "$(( $(row 14) + 6 ))" sleep 0.4 \
  mousemove --window "$wid" 201 "$(( $(row 14) + 7 ))" sleep 0.5 mouseup 1 sleep 0.5
xdotool key Down sleep 0.3
# A rubber band from Item 000008 (row 16, now unselected) down to row 18 selects three rows.
# The pointer is released as soon as it reaches row 18: held there, near the bottom edge, it
# would start the tree's auto-scroll once the delay passed, and a slow machine reaches that
# before the release is handled.
xdotool mousemove --window "$wid" 200 "$(row 16)" mousedown 1 sleep 0.1 \
  mousemove --window "$wid" 200 "$(( $(row 17) ))" sleep 0.05 \
  mousemove --window "$wid" 200 "$(row 18)" mouseup 1
sleep 0.5
stop
# Releasing Shift or Ctrl reports again: repeated lines count once.
grep -v '^ready$' "$work/report.txt" | uniq >"$work/steps.txt"
expect() {  # expect N TEXT: the Nth reported state
  got=$(sed -n "$1p" "$work/steps.txt")
  if [ "$got" != "$2" ]; then
    echo "report line $1: got '$got', expected '$2'"; fail=1
  fi
}
expect 1 "focus=Item 000002 column=0 selected=Item 000002 search=- checked=0"
expect 2 "focus=Item 000004 column=0 selected=Item 000002,Item 000003,Item 000004 search=- checked=0"
expect 3 "focus=Item 000003 column=0 selected=Item 000002,Item 000004 search=- checked=0"
expect 4 "focus=Item 000003 column=0 selected=Item 000002,Item 000004 search=- checked=1"
expect 5 "focus=Item 000004 column=0 selected=Item 000004 search=- checked=1"
if ! grep -q "^focus=Row 0.0 column=0 selected=Row 0.0 search=Row checked=1$" "$work/steps.txt"; then
  echo "typing Row did not find Row 0.0"; fail=1
fi
if ! grep -q "^focus=Item 000007 column=0 selected=Item 000007 " "$work/steps.txt"; then
  echo "after the drag Down did not reach Item 000007"; fail=1
fi
last=$(tail -n 1 "$work/steps.txt")
case "$last" in
  "focus=Item 000008 column=0 selected=Item 000008,Item 000009,Item 000010 "*) ;;
  *) echo "after the rubber band: '$last'"; fail=1 ;;
esac
[ $fail = 0 ] || { echo "--- report"; cat "$work/report.txt"; }

# A header click sorts by that column: the first click on the sorted column turns it
# descending (Item 000199 on top), the second ascending again (Item 000000 on top).
start GDK_SCALE=1 -- 200
sorted_top() {  # sorted_top EXPECTED: clicks the header, then the first row, and reads the focus
  xdotool mousemove --window "$wid" 60 12 click 1 sleep 0.4 mousemove --window "$wid" 150 "$(row 0)" click 1 sleep 0.4
  got=$(tail -n 1 "$work/report.txt")
  case "$got" in
    "focus=$1 "*) ;;
    *) echo "after a header click the first row is not $1: '$got'"; fail=1 ;;
  esac
}
sorted_top "Item 000199"
sorted_top "Item 000000"
stop

# Two trees: Item 000001 (row 9 of the left tree, selected) dragged past the label in the
# lower half of the right tree's second row lands there as a copy after Entry 000001.
start GDK_SCALE=1 -- 200 --two
xdotool mousemove --window "$wid" 150 "$(row 9)" mousedown 1 sleep 0.1 \
  mousemove --window "$wid" 160 "$(( $(row 9) + 6 ))" sleep 0.4 mousemove --window "$wid" 400 150 sleep 0.1 \
  mousemove --window "$wid" 850 "$(( $(row 1) + 6 ))" sleep 0.4 \
  mousemove --window "$wid" 852 "$(( $(row 1) + 7 ))" sleep 0.5 mouseup 1 sleep 0.5
stop
if ! grep -q "^rows=Entry 000000,Entry 000001,Item 000001,Entry 000002,Entry 000003," "$work/report.txt"; then
  echo "the drag between the trees did not copy Item 000001 after Entry 000001"; cat "$work/report.txt"; fail=1
fi
exit $fail
