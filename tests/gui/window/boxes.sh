#!/bin/sh
# The message box window under Xvfb (run by ctest on a private Xvfb with a session bus):
# the program shows test boxes one after another (PELMOR_GUI_TEST_BOX) and prints what
# each returned. The boxes' buttons, Enter, Escape, access keys, validation and Ctrl+C are
# driven with xdotool; their widgets, caption and message are read through AT-SPI; the
# copied text is read back with xclip.
# usage: boxes.sh PELMOR_GUI
set -u
GUI=$1
HERE=$(dirname "$0")
WORK=$(mktemp -d)
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
export PELMOR_CONFIG_DIR="$WORK/config"
fail() { echo "FAIL: $*"; exit 1; }
# wait_for, and snap: the widgets into $WORK/tree (one AT-SPI pass); the helpers below read that
. "$HERE/lib.sh"
tree() { cat "$WORK/tree"; }
# line ROLE NAME: the widget's line of the last snap, without its indent
line() { sed 's/^ *//' "$WORK/tree" | grep -F "$1|$2|" | head -1; }
has_line() { [ -n "$(line "$1" "$2")" ]; }
snap_has() { snap; has_line "$@"; }
flags() { line "$1" "$2" | cut -d'|' -f3; }
centre() {  # centre ROLE NAME: "x y" of the widget's middle on the screen
  line "$1" "$2" | cut -d'|' -f4 | awk -F, '{ print int($1 + $3 / 2), int($2 + $4 / 2) }'
}
box_window() { first_window "$1"; }
has_box() { [ -n "$(box_window "$1")" ]; }
clipboard() { xclip -o -selection clipboard 2>/dev/null; }

# One program run shows the boxes in this order; each answer is a line of its output.
PELMOR_GUI_TEST_BOX=question,question,question,info,dense,input,input "$GUI" > "$WORK/result" 2> "$WORK/log" &
pid=$!
answered=0
# next TITLE BUTTON: waits for the next box, shown with this button, and focuses it
next() {
  wait_for 60 has_box "$1" || fail "no box '$1' after $answered answers: $(cat "$WORK/log")"
  wait_for 60 snap_has "push button" "$2" || fail "the box's widgets are not readable: $(tree)"
  box=$(box_window "$1")
  focus "$box"
}
answers() { [ "$(wc -l < "$WORK/result")" -ge "$1" ]; }
# answer EXPECTED: the box closed and returned this
answer() {
  answered=$((answered + 1))
  wait_for 60 answers $answered || fail "the box did not close (waiting for: $1)"
  got=$(sed -n "${answered}p" "$WORK/result")
  [ "$got" = "$1" ] || fail "box $answered returned '$got', expected '$1'"
}

T="Tallowbrook Pellimor"

# 1. A question: two buttons, the first (default, focused) on the right; Ctrl+C copies the
#    caption, a blank line, the message, a blank line and the buttons from left to right;
#    Escape answers the second.
next "$T" "Stop and Exit"
has_line "push button" "Keep Trimming" || fail "no Keep Trimming button: $(tree)"
stop_x=$(centre "push button" "Stop and Exit" | cut -d' ' -f1)
keep_x=$(centre "push button" "Keep Trimming" | cut -d' ' -f1)
[ "$keep_x" -lt "$stop_x" ] || fail "Keep Trimming ($keep_x) is not left of Stop and Exit ($stop_x)"
snap_until 60 '^ *push button\|Stop and Exit\|[a-z]*f' || fail "the default button has no focus: $(tree)"
# A screen reader names the box by its caption and reads its message, in the box and in its
# page.
atspi read dialog "$T" > "$WORK/read" || fail "no dialog named '$T': $(tree)"
[ "$(head -1 "$WORK/read")" = "A trim is still running. Stop it and exit?" ] ||
  fail "the box's description is '$(head -1 "$WORK/read")'"
atspi read "document frame" "Message" > "$WORK/read" || fail "no readable message view: $(tree)"
[ "$(sed 1d "$WORK/read")" = "A trim is still running. Stop it and exit?" ] ||
  fail "the message view reads '$(sed 1d "$WORK/read")'"
key_to "$box" ctrl+c
expected=$(printf '%s\n\n%s\n\n%s' "$T" "A trim is still running. Stop it and exit?" "[Keep Trimming]  [Stop and Exit]")
wait_for 60 sh -c "[ \"\$(xclip -o -selection clipboard 2>/dev/null)\" = '$expected' ]" ||
  fail "copied '$(clipboard)', expected '$expected'"
key_to "$box" Escape
answer "button=1 option=-1 checked=0 values="

# 2. Enter presses the default button.
next "$T" "Stop and Exit"
key_to "$box" Return
answer "button=0 option=-1 checked=0 values="

# 3. A mouse click on the other button.
next "$T" "Keep Trimming"
# shellcheck disable=SC2046
xdotool mousemove $(centre "push button" "Keep Trimming") click 1
answer "button=1 option=-1 checked=0 values="

# 4. One button: Escape presses it; a message's markup characters arrive as text. With a
#    word of the message selected (a double click), Ctrl+C copies that word alone.
next "$T" "OK"
[ "$(tree | grep -c '^ *push button|')" -eq 1 ] || fail "not one button: $(tree)"
key_to "$box" ctrl+c
case "$(clipboard)" in *"Please restart the app <now>."*"[OK]"*) ;; *) fail "copied '$(clipboard)'";; esac
view=$(line "document frame" "Message" | cut -d'|' -f4)
[ -n "$view" ] || fail "no message view: $(tree)"
xdotool mousemove $(( $(echo "$view" | cut -d, -f1) + 60 )) $(( $(echo "$view" | cut -d, -f2) + 14 ))
xdotool click --repeat 2 --delay 80 1
key_to "$box" ctrl+c
wait_for 60 sh -c "[ \"\$(xclip -o -selection clipboard 2>/dev/null)\" = Please ]" ||
  fail "copied '$(clipboard)', not the selected word"
key_to "$box" Escape
answer "button=0 option=-1 checked=0 values="

# 5. The screen's resolution doubles while a box shows: the message is laid out again for
#    it, and its view grows with its text.
next "$T" "OK"
height() { line "document frame" "Message" | cut -d'|' -f4 | cut -d, -f4; }
before=$(height)
[ -n "$before" ] || fail "no message view: $(tree)"
kill -USR1 $pid
grown() { snap; [ "$(height)" -ge $((before * 3 / 2)) ]; }
wait_for 60 grown || fail "the message view stayed $(height) px high (was $before)"
key_to "$box" Escape
answer "button=0 option=-1 checked=0 values="

# 6. Options, a labelled edit and a check box: read through AT-SPI; the focused edit copies
#    its own selection; an empty value is refused (the box stays, with the error); access
#    keys choose the option and tick the box; Enter in the edit presses OK.
next "Box Test" "OK"
has_line "push button" "Cancel" || fail "no Cancel button: $(tree)"
case "$(flags "radio button" "Keep")" in *c*) ;; *) fail "the first option is not checked: $(tree)";; esac
case "$(flags "radio button" "Drop")" in *c*) fail "the second option is checked";; esac
has_line "label" "File name:" || fail "no label: $(tree)"
case "$(flags "check box" "Verify")" in *c*) fail "the check box is ticked";; "") fail "no check box: $(tree)";; esac
entry=$(sed 's/^ *//' "$WORK/tree" | grep '^text|' | head -1)
[ "$(echo "$entry" | cut -d'|' -f5)" = "old" ] || fail "the edit holds '$entry'"
snap_until 60 '^ *text\|[^|]*\|[a-z]*f' || fail "the edit has no focus: $(tree)"
key_to "$box" ctrl+a ctrl+c
wait_for 60 sh -c "[ \"\$(xclip -o -selection clipboard 2>/dev/null)\" = old ]" ||
  fail "the edit's selection was not copied: '$(clipboard)'"
key_to "$box" BackSpace Return
# The refusal shows as the error in the box's text (Ctrl+C with nothing selected in the edit
# copies the box's text); once it shows, the press has been handled and the box stayed.
error_copied() {
  key_to "$box" ctrl+c
  xclip -o -selection clipboard 2>/dev/null | grep -q 'A name is needed.'
}
wait_for 60 error_copied || fail "no error shown: '$(clipboard)'"
answers 6 && fail "an empty value closed the box: $(cat "$WORK/result")"
has_box "Box Test" || fail "the box closed on an empty value"
type_to "$box" "new.img"
key_to "$box" alt+d alt+v
snap_until 60 'radio button\|Drop\|[a-z]*c' || fail "Alt+D did not choose Drop: $(tree)"
snap_until 60 'check box\|Verify\|[a-z]*c' || fail "Alt+V did not tick the box: $(tree)"
key_to "$box" alt+n  # the label's access key: back to the edit, where Enter means OK
snap_until 60 '^ *text\|[^|]*\|[a-z]*f' || fail "Alt+N did not focus the edit: $(tree)"
key_to "$box" Return
answer "button=0 option=1 checked=1 values=[new.img]"

# 7. Escape cancels an input box without validation: the values it was opened with.
next "Box Test" "Cancel"
key_to "$box" ctrl+a BackSpace Escape
answer "button=1 option=0 checked=0 values=[old]"
wait_for 60 sh -c "! kill -0 $pid 2>/dev/null" || fail "the program did not end after its boxes"
wait $pid || fail "exit status: $(cat "$WORK/log")"
echo "PASS"
