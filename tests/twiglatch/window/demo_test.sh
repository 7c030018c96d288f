#!/bin/sh
# twig-demo under Xvfb: screenshots at scale 1 and 2 and in the dark theme against the
# references in data/ (a few pixels of text rendering may differ), then mouse clicks with
# Shift and Ctrl, a check-box press, a key and a typed search, a drag, header sorting and
# the menu key, read back from the demo's report lines, and a drag from one tree into a
# second one. Run under Xvfb with a screen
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
  # xwindows, not xdotool search: a window going elsewhere during the walk reads as none there.
  wid=$("${PELMOR_XWINDOWS:?names the xwindows program; CTest sets it}" --sync --onlyvisible --name '^twig-demo$' | head -1)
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

# Every step waits for the line the demo reports for it, never on time alone.
# mark: the number of report lines so far; seen MARK PATTERN: a line after MARK matches.
mark() { wc -l <"$work/report.txt"; }
seen() { tail -n +"$(( $1 + 1 ))" "$work/report.txt" | grep -q -- "$2"; }
await() {  # await MARK PATTERN WHAT: waits up to a minute for the demo to report PATTERN
  waited=0
  until seen "$1" "$2"; do
    waited=$((waited + 1))
    if [ $waited -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "$3: no line '$2' came"; fail=1; return 1
    fi
    sleep 0.1
  done
}
# nudge MARK X Y: the drag has started but takes the pointer a little later; the pointer
# moves by a pixel back and forth until the drag reports the row under it.
nudge() {
  waited=0
  until seen "$1" "^over="; do
    waited=$((waited + 1))
    if [ $waited -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "the drag never reported a place"; fail=1; return 1
    fi
    xdotool mousemove --window "$wid" "$(( $2 + waited % 2 ))" "$3"
    sleep 0.1
  done
}
step() {  # step PATTERN WHAT XDOTOOL-ARGS...: runs xdotool and waits for PATTERN
  pattern=$1 what=$2
  shift 2
  m=$(mark)
  xdotool "$@"
  await "$m" "$pattern" "$what"
}

# Input: rows are 22 px below a 25 px header; row k's middle is at 36 + 22 k. Row 9 is
# Item 000001, row 10 Item 000002. Labels start right of the check box and icon.
row() { echo $((36 + 22 * $1)); }
start GDK_SCALE=1
step "^focus=Item 000002 column=0 selected=Item 000002 search=- checked=0$" "a click" \
  mousemove --window "$wid" 150 "$(row 10)" click 1
step "^focus=Item 000004 column=0 selected=Item 000002,Item 000003,Item 000004 search=- checked=0$" "a Shift click" \
  mousemove --window "$wid" 150 "$(row 12)" keydown shift click 1 keyup shift
step "^focus=Item 000003 column=0 selected=Item 000002,Item 000004 search=- checked=0$" "a Ctrl click" \
  mousemove --window "$wid" 150 "$(row 11)" keydown ctrl click 1 keyup ctrl
step "^focus=Item 000003 column=0 selected=Item 000002,Item 000004 search=- checked=1$" "a check-box click" \
  mousemove --window "$wid" 30 "$(row 10)" click 1
step "^focus=Item 000004 column=0 selected=Item 000004 search=- checked=1$" "the Down key" key Down
step "^focus=Row 0.0 column=0 selected=Row 0.0 search=Row checked=1$" "typing Row" type --delay 50 Row
# Item 000003 dragged onto the lower half of Item 000006 lands after it: Down then
# focuses Item 000007.
step "^focus=Item 000003 column=0 selected=Item 000003 " "a click on Item 000003" \
  mousemove --window "$wid" 150 "$(row 11)" click 1
# The drag runs through the toolkit and reports where it is: once it holds the pointer it
# reports the row under it (nudge), and only then is the pointer moved to the target.
m=$(mark)
xdotool mousemove --window "$wid" 150 "$(row 11)" mousedown 1 mousemove --window "$wid" 150 "$(( $(row 12) + 2 ))"
await "$m" "^drag-start$" "a press moved past the threshold" && nudge "$m" 150 "$(( $(row 12) + 2 ))"
step "^over=Item 000006 below$" "the drag over Item 000006" mousemove --window "$wid" 200 "$(( $(row 14) + 6 ))"
step "^drag-end target=main$" "the drop" mouseup 1
step "^focus=Item 000007 column=0 selected=Item 000007 " "after the drag Down" key Down
# A rubber band from Item 000008 (row 16, now unselected) down to row 18 selects three rows.
# The pointer is released as soon as it reaches row 18: held there, near the bottom edge, it
# would start the tree's auto-scroll once the delay passed.
step "^focus=Item 000008 column=0 selected=Item 000008,Item 000009,Item 000010 " "the rubber band" \
  mousemove --window "$wid" 200 "$(row 16)" mousedown 1 mousemove --window "$wid" 200 "$(row 17)" \
  mousemove --window "$wid" 200 "$(row 18)" mouseup 1
stop
[ $fail = 0 ] || { echo "--- report"; cat "$work/report.txt"; }

# A header click sorts by that column: the first click on the sorted column turns it
# descending (Item 000199 on top), the second ascending again (Item 000000 on top). The
# Kind column sorts documents before folders (Item 000001 on top). Shift+F10 then opens the
# focused row's menu.
start GDK_SCALE=1 -- 200
sorted_top() {  # sorted_top X EXPECTED: clicks the header at X, then the first row
  m=$(mark)
  xdotool mousemove --window "$wid" "$1" 12 click 1 mousemove --window "$wid" 150 "$(row 0)" click 1
  await "$m" "^focus=$2 " "after a header click the first row is $2"
}
sorted_top 60 "Item 000199"
sorted_top 60 "Item 000000"
sorted_top 400 "Item 000001"
step "^menu=Item 000001$" "Shift+F10" key shift+F10
xdotool key Escape
stop
[ $fail = 0 ] || { echo "--- report"; cat "$work/report.txt"; }

# Two trees: Item 000001 (row 9 of the left tree, selected) dragged past the label in the
# lower half of the right tree's second row lands there as a copy after Entry 000001.
start GDK_SCALE=1 -- 200 --two
m=$(mark)
xdotool mousemove --window "$wid" 150 "$(row 9)" mousedown 1 mousemove --window "$wid" 160 "$(( $(row 9) + 6 ))"
await "$m" "^drag-start$" "a press moved past the threshold" && nudge "$m" 160 "$(( $(row 9) + 6 ))"
step "^over-second=Entry 000001 below$" "the drag over the second tree" \
  mousemove --window "$wid" 400 150 mousemove --window "$wid" 850 "$(( $(row 1) + 6 ))"
step "^drag-end target=second$" "the drop on the second tree" mouseup 1
stop
if ! grep -q "^rows=Entry 000000,Entry 000001,Item 000001,Entry 000002,Entry 000003," "$work/report.txt"; then
  echo "the drag between the trees did not copy Item 000001 after Entry 000001"; cat "$work/report.txt"; fail=1
fi
exit $fail
