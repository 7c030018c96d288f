#!/bin/sh
# The desktop program end to end under Xvfb (run by ctest on a private Xvfb with a session
# bus, for AT-SPI), one part a run: forward (1, 2), trims (3), closing (4-6):
#  1. a second start forwards its image, named relative to its own folder, to the first
#     window and ends; the first ignores SIGXFSZ, so a write past a file-size limit fails
#     and is cleaned up instead of killing the program;
#  2. the menus read through AT-SPI; the About page is read and Escape closes it; Save Report writes what
#     the console's --json writes for the same images (raw, qcow2 and VHDX; ext4, NTFS and
#     a GPT disk);
#  3. F9 opens the trim dialog (its widgets read through AT-SPI) and Enter trims every
#     listed image into the stored folder; then the dialog's Replace trims them in place;
#     copies and replaced images pass their checkers (e2fsck, qemu-img check, ntfsfix,
#     sfdisk) and our own analysis;
#  4. the trim dialog's note of a folder in the way is read, and goes once the folder is
#     removed and the dialog is active again; Escape in the trim dialog while its folder
#     field has the focus closes it and nothing else; closing the window during a trim: Escape on the question keeps trimming; "Stop
#     and Exit" leaves no output and the image untouched;
#  5. so does a second Ctrl+Q while the question shows;
#  6. Enter in the folder field trims; a trim that ends while the question shows takes the
#     question away, and the window closes as asked with the copy written.
# The trims of 4-6 are held (PELMOR_GUI_TEST_HOLD) at their first report of writing until
# the test lets them go, so the test never races the work it watches.
# usage: endtoend.sh PELMOR_GUI PELMOR PART
set -u
CONSOLE=$2
HERE=$(dirname "$0")
. "$HERE/lib.sh"
begin_test "$1" out images

# An ext4 volume whose free blocks hold old data: something to trim.
dirty() {
  head -c "$2" /dev/urandom > "$1"
  mkfs.ext4 -q -F -E nodiscard "$1" || fail "mkfs.ext4 $1"
}
PART=${3:?names the part to run}

# make_six: six images to trim, and what they take on disk before.
make_six() {
  dirty "$WORK/images/a.img" 48M
  dirty "$WORK/images/b.img" 32M
  # The same in qcow2 and VHDX containers.
  dirty "$WORK/raw" 32M
  qemu-img convert -f raw -O qcow2 "$WORK/raw" "$WORK/images/c.qcow2" || fail "qemu-img qcow2"
  dirty "$WORK/raw" 32M
  qemu-img convert -f raw -O vhdx "$WORK/raw" "$WORK/images/d.vhdx" || fail "qemu-img vhdx"
  # An NTFS volume over old data (a quick format leaves it).
  head -c 32M /dev/urandom > "$WORK/images/e.img"
  mkntfs -F -Q -q "$WORK/images/e.img" > /dev/null 2>&1 || fail "mkntfs (ntfs-3g)"
  # A GPT disk with one ext4 partition at 1 MiB.
  head -c 40M /dev/urandom > "$WORK/images/f.img"
  printf 'label: gpt\nstart=2048, size=65536, type=L\n' | sfdisk -q "$WORK/images/f.img" || fail "sfdisk"
  dirty "$WORK/raw" 32M
  dd if="$WORK/raw" of="$WORK/images/f.img" bs=1M seek=1 conv=notrunc status=none || fail "dd"
  rm -f "$WORK/raw"
  for f in a.img b.img c.qcow2 d.vhdx e.img f.img; do echo "$f $(du -k "$WORK/images/$f" | cut -f1)"; done > "$WORK/usage"
  sfdisk -d "$WORK/images/f.img" | grep -v '^device:' | sed 's/^[^ ]*f\.img1 //' > "$WORK/gpt"
  SHOWN="a.img c.qcow2 d.vhdx e.img f.img"  # on the first start's command line; b.img is forwarded
}

printf '[Trim]\nReplace=0\nOutputFolder=%s\nVerify=1\n' "$WORK/out" > "$WORK/config/pelmor.ini"

window() { main_window; }
has_window() { has_main_window; }
# The widgets as AT-SPI reports them (snap, into $WORK/tree): "role|name|flags|box|text",
# flags s(ensitive) c(hecked) f(ocused) v(isible).
need() { has "$1" || fail "$2: $(cat "$WORK/tree")"; }

# start_first IMAGE...: the first start, once its window shows.
start_first() {
  "$GUI" "$@" > "$WORK/gui1.log" 2>&1 &
  first=$!
  # A first start that ends without a window fails at once, saying whether the display answers.
  shown_or_ended() { has_window || ! kill -0 $first 2>/dev/null; }
  wait_for 120 shown_or_ended && has_window ||
    fail "no window: $(cat "$WORK/gui1.log") (display $DISPLAY: $(xdotool getdisplaygeometry 2>&1))"
}

part_forward() {
  make_six
  set --
  for f in $SHOWN; do set -- "$@" "$WORK/images/$f"; done
  start_first "$@"

  # 1. A second start forwards and ends at once with status 0.
  (cd "$WORK/images" && timeout 20 "$GUI" b.img) > "$WORK/gui2.log" 2>&1 || fail "second start: $(cat "$WORK/gui2.log")"
  [ "$(windows 'Tallowbrook Pellimor' | wc -l)" -eq 1 ] || fail "a second window opened"
  kill -0 $first 2>/dev/null || fail "the first window ended"
  # Past a file-size limit a write fails and the trim is cleaned up: SIGXFSZ is ignored.
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$first/status")
  [ $(( 0x$ignored >> 24 & 1 )) -eq 1 ] || fail "SIGXFSZ is not ignored (SigIgn $ignored)"

  # 2. The menus through AT-SPI: every action, enabled as an idle list with images allows.
  # Stop is disabled once the analyses have ended.
  snap_until 120 '^menu item\|Stop\|[^s|]*\|' || fail "the analyses did not end: $(cat "$WORK/tree")"
  need '^menu item\|Save Report\.\.\.\|s' "no enabled Save Report in the menus"
  for item in "Add Files..." "Add Folder..." "Exit" "Trim..." "Remove All" "User Manual" "Website" "About"; do
    need "^menu item\|$(echo "$item" | sed 's/\./\\./g')\|s" "no enabled menu item $item"
  done
  need '^menu\|Language\|' "no Language menu"
  need '^radio menu item\|English\|[a-z]*c' "English is not the language ticked"
  # The About box: a dialog of its own, which Escape closes.
  atspi do "menu item" "About" || fail "About cannot be chosen"
  wait_for 60 window_shown About || fail "no About box"
  about=$(first_window About)
  # Its page is read by a screen reader: the name and the version on lines of their own.
  atspi read "document frame" "About" > "$WORK/read" || fail "the About page is not readable: $(snap; cat "$WORK/tree")"
  sed -n 2p "$WORK/read" | grep -qx 'Tallowbrook Pellimor' || fail "the About page reads: $(cat "$WORK/read")"
  sed -n 3p "$WORK/read" | grep -q '^Version ' || fail "the About page reads: $(cat "$WORK/read")"
  key_to "$about" Escape
  wait_for 60 window_gone About || fail "Escape did not close the About box"
  # Save Report (through its menu item and the file dialog) writes the console's report. The
  # analyses may still run: then the report is saved again a little later.
  compare_reports() {
    /usr/bin/python3 - "$WORK/report.json" "$WORK/console.json" <<'PY'
import json, sys
gui, console = (json.load(open(name)) for name in sys.argv[1:3])
for report in (gui, console):
    report.pop('generated', None)
    report['images'].sort(key=lambda image: image['file'])
if any(image.get('status') != 'ready' for image in gui['images']):
    sys.exit(2)  # still analysing
if gui != console:
    print(json.dumps(gui, indent=1, sort_keys=True), json.dumps(console, indent=1, sort_keys=True))
    sys.exit(1)
PY
  }
  "$CONSOLE" batch --json - "$@" "$WORK/images/b.img" > "$WORK/console.json" 2>/dev/null || fail "console batch"
  saved=no
  for attempt in 1 2 3 4 5; do
    rm -f "$WORK/report.json"
    atspi do "menu item" "Save Report..." || fail "Save Report cannot be chosen"
    wait_for 60 window_shown 'Save Report' || fail "no Save Report dialog"
    chooser=$(first_window 'Save Report')
    focus "$chooser"
    # The name field offers "report.json" and has the focus.
    snap_until 60 '^text\|[^|]*\|[a-z]*f[a-z]*\|[^|]*\|report\.json$' || fail "no name field: $(cat "$WORK/tree")"
    key_to "$chooser" ctrl+a
    type_to "$chooser" "$WORK/report.json"
    key_to "$chooser" Return
    wait_for 60 test -s "$WORK/report.json" || fail "no report written"
    compare_reports > "$WORK/compare.log"
    case $? in
      0) saved=yes; break ;;
      2) snap_until 120 '^menu item\|Stop\|[^s|]*\|' || fail "the analyses did not end: $(cat "$WORK/tree")" ;;
      *) fail "the saved report differs from the console's: $(cat "$WORK/compare.log")" ;;
    esac
  done
  [ $saved = yes ] || fail "the analyses did not end: $(cat "$WORK/report.json")"
  grep -q '"fileSystem" : "ntfs"' "$WORK/report.json" || fail "the NTFS volume is not recognised"
  grep -q '"partitioning" : "gpt"' "$WORK/report.json" || fail "the GPT disk is not recognised"
  stop_program $first "$WORK/gui1.log"
}

part_trims() {
  make_six
  set --
  for f in $SHOWN b.img; do set -- "$@" "$WORK/images/$f"; done
  start_first "$@"
  snap_until 120 '^menu item\|Stop\|[^s|]*\|' || fail "the analyses did not end: $(cat "$WORK/tree")"

  # 3. Trim everything (no row selected: every image that can be trimmed).
  # The widest saving gets the whole green bar under its Savings cell.
  savings_bar() {  # once the list has drawn its rows anew
    import -window root "$WORK/list.png" && convert "$WORK/list.png" -format %c histogram:info:- | grep -qi '#CEEFC6'
  }
  wait_for 60 savings_bar || fail "no savings bar in the list"
  key_to "$(window)" F9
  # The trim dialog's widgets: copies into the stored folder, verified, Trim ready.
  snap_until 60 '^dialog\|Trim\|' || fail "no trim dialog: $(cat "$WORK/tree")"
  snap_until 60 '^push button\|Trim\|s' || fail "no enabled Trim button: $(cat "$WORK/tree")"
  need '^radio button\|Save copies to\|[a-z]*c' "copies are not chosen"
  need '^radio button\|Replace each original once verified\|[^c|]*\|' "replacing is chosen"
  need "^text\\|[^|]*\\|s[^|]*\\|[^|]*\\|$WORK/out\$" "the folder is not the stored one"
  need '^check box\|Verify each output against its original\|s?c' "verifying is not ticked"
  need '^push button\|Cancel\|s' "no Cancel button"
  trim=$(first_window Trim)
  focus "$trim"
  snap_until 60 '^push button\|Trim\|s[a-z]*f' || fail "Trim has not the focus: $(cat "$WORK/tree")"
  key_to "$trim" Return
  for f in a.img b.img c.qcow2 d.vhdx e.img f.img; do
    wait_for 120 test -f "$WORK/out/$f" || fail "no copy of $f: $(ls -A "$WORK/out")"
  done
  wait_for 60 sh -c "! ls -A '$WORK/out' | grep -q pelmor" || fail "work files left: $(ls -A "$WORK/out")"
  snap_until 60 '^menu item\|Stop\|[^s|]*\|' || fail "the trims did not end: $(cat "$WORK/tree")"
  # check_trimmed DIR: the six trimmed images in DIR pass their checkers and our analysis,
  # are smaller on disk than before, and the GPT is the one written at the start.
  check_trimmed() {
    for f in a.img b.img c.qcow2 d.vhdx e.img f.img; do
      "$CONSOLE" analyse "$1/$f" > /dev/null || fail "analyse $1/$f"
      [ "$(du -k "$1/$f" | cut -f1)" -lt "$(grep "^$f " "$WORK/usage" | cut -d' ' -f2)" ] || fail "$1/$f not smaller"
    done
    for f in a b; do
      e2fsck -fn "$1/$f.img" > "$WORK/fsck.log" 2>&1 || fail "e2fsck $1/$f: $(cat "$WORK/fsck.log")"
    done
    for f in c.qcow2 d.vhdx; do
      qemu-img check "$1/$f" > "$WORK/check.log" 2>&1 || fail "qemu-img check $1/$f: $(cat "$WORK/check.log")"
      qemu-img convert -O raw "$1/$f" "$WORK/raw" || fail "qemu-img convert $1/$f"
      e2fsck -fn "$WORK/raw" > "$WORK/fsck.log" 2>&1 || fail "e2fsck in $1/$f: $(cat "$WORK/fsck.log")"
    done
    ntfsfix -n "$1/e.img" > "$WORK/check.log" 2>&1 || fail "ntfsfix $1/e.img: $(cat "$WORK/check.log")"
    sfdisk -V "$1/f.img" > "$WORK/check.log" 2>&1 || fail "sfdisk $1/f.img: $(cat "$WORK/check.log")"
    [ "$(sfdisk -d "$1/f.img" | grep -v '^device:' | sed 's/^[^ ]*f\.img1 //')" = "$(cat "$WORK/gpt")" ] ||
      fail "the GPT of $1/f.img changed"
    dd if="$1/f.img" of="$WORK/raw" bs=1M skip=1 count=32 status=none
    e2fsck -fn "$WORK/raw" > "$WORK/fsck.log" 2>&1 || fail "e2fsck in $1/f.img: $(cat "$WORK/fsck.log")"
    rm -f "$WORK/raw"
  }
  check_trimmed "$WORK/out"

  # An in-place trim of every image: "Replace each original" chosen in the dialog.
  key_to "$(window)" F9
  snap_until 60 '^radio button\|Replace each original once verified\|s' || fail "no trim dialog: $(cat "$WORK/tree")"
  atspi do "radio button" "Replace each original once verified" || fail "no Replace option"
  snap_until 60 '^radio button\|Replace each original once verified\|s?c' || fail "Replace not chosen: $(cat "$WORK/tree")"
  need '^text\|[^|]*\|[^s|]*\|' "the folder stays editable when replacing"
  snap_until 60 '^push button\|Trim\|s' || fail "no enabled Trim button: $(cat "$WORK/tree")"
  atspi do "push button" "Trim" || fail "Trim cannot be pressed"
  replaced() {
    for f in a.img b.img c.qcow2 d.vhdx e.img f.img; do
      [ "$(du -k "$WORK/images/$f" | cut -f1)" -lt "$(grep "^$f " "$WORK/usage" | cut -d' ' -f2)" ] || return 1
    done
    ! ls -A "$WORK/images" | grep -q pelmor
  }
  wait_for 120 replaced || fail "not every image was replaced: $(ls -lsA "$WORK/images")"
  snap_until 60 '^menu item\|Stop\|[^s|]*\|' || fail "the trims did not end: $(cat "$WORK/tree")"
  check_trimmed "$WORK/images"
  stop_program $first "$WORK/gui1.log"
}

part_closing() {
  # 4. Closing during a trim: Ctrl+Q and Escape keep trimming; Ctrl+Q, then Enter on "Stop and Exit".
  printf '[Trim]\nReplace=0\nOutputFolder=%s\nVerify=1\n' "$WORK/out" > "$WORK/config/pelmor.ini"
  dirty "$WORK/images/big.img" 48M
  before=$(md5sum < "$WORK/images/big.img")
  HOLD=$WORK/hold
  mkfifo "$HOLD" || fail "mkfifo"
  trim_window() { first_window Trim; }
  # open_trim_dialog: once the image can be trimmed, F9 and the dialog focused
  open_trim_dialog() {
    snap_until 60 '^menu item\|Trim\.\.\.\|s' || fail "the image cannot be trimmed: $(cat "$WORK/tree")"
    key_to "$(window)" F9
    dialog=$(xwindows --sync --deadline 120 --onlyvisible --name '^Trim$' | head -1)
    [ -n "$dialog" ] || fail "no trim dialog"
    focus "$dialog"
  }
  # click_folder_field: a click in the trim dialog's folder field, until it has the focus
  click_folder_field() {
    snap_until 60 '^text\|' || fail "no folder field: $(cat "$WORK/tree")"
    # shellcheck disable=SC2046
    xdotool mousemove $(grep -E '^text\|' "$WORK/tree" | head -1 | cut -d'|' -f4 |
      awk -F, '{ print int($1 + $3 / 2), int($2 + $4 / 2) }') click 1
    snap_until 60 '^text\|[^|]*\|[a-z]*f' || fail "the folder field has not the focus: $(cat "$WORK/tree")"
  }
  # start_trim [field]: Trim in the dialog (Enter on Trim, or in the folder field), then until
  # the trim waits at its hold
  start_trim() {
    open_trim_dialog
    if [ "${1:-}" = field ]; then
      click_folder_field
    else
      snap_until 60 '^push button\|Trim\|s[a-z]*f' || fail "Trim has not the focus: $(cat "$WORK/tree")"
    fi
    key_to "$dialog" Return
    timeout 120 cat "$HOLD" > /dev/null || fail "the trim did not reach its hold"
    ls -A "$WORK/out" | grep -q pelmor || fail "no work files of the held trim: $(ls -A "$WORK/out")"
  }
  release_trim() { timeout 60 sh -c ": > '$HOLD'" || fail "the held trim did not wait for its release"; }
  question() { dialog_window 'Tallowbrook Pellimor'; }
  two_windows() { [ "$(windows 'Tallowbrook Pellimor' | wc -l)" -ge 2 ]; }
  one_window() { [ "$(windows 'Tallowbrook Pellimor' | wc -l)" -eq 1 ]; }
  PELMOR_GUI_TEST_HOLD=$HOLD "$GUI" "$WORK/images/big.img" > "$WORK/gui3.log" 2>&1 &
  third=$!
  wait_for 120 has_window || fail "no window for the close test"
  # A folder by the copy's name is in the way: the notes say so to a screen reader and Trim
  # is dimmed. Once it is removed and the person comes back to the dialog (from the main
  # window), the note is gone and Trim enabled.
  mkdir "$WORK/out/big.img"
  open_trim_dialog
  snap_until 60 '^push button\|Trim\|[^s|]*\|' || fail "Trim is enabled with a folder in the way: $(cat "$WORK/tree")"
  notes_say() { atspi read "document frame" "Summary" > "$WORK/read" && grep -q "$1" "$WORK/read"; }
  wait_for 60 notes_say 'in the way of a copy (big.img)' || fail "the notes read: $(cat "$WORK/read")"
  # Read line by line as they show: the sizes with their arrow on one line, the gain on the next.
  sed -n 2p "$WORK/read" | grep -Eqx '[0-9.]+ [KMGT]?B → [0-9.]+ [KMGT]?B' || fail "the notes' sizes read: $(cat "$WORK/read")"
  sed -n 3p "$WORK/read" | grep -Eqx 'Copies [0-9.]+ [KMGT]?B smaller' || fail "the notes' gain reads: $(cat "$WORK/read")"
  snap
  need '^text\|Save copies to\|' "the folder field is not named by its label"
  rmdir "$WORK/out/big.img"
  focus "$(window)"
  focus "$dialog"
  snap_until 60 '^push button\|Trim\|s' || fail "Trim stays dimmed once the folder is gone: $(cat "$WORK/tree")"
  notes_say 'in the way' && fail "the note stays: $(cat "$WORK/read")"
  # Escape while the folder field has the focus closes the dialog, and only the dialog.
  click_folder_field
  key_to "$dialog" Escape
  wait_for 60 window_gone Trim ||
    fail "Escape did not close the trim dialog"
  kill -0 $third 2>/dev/null || fail "Escape in the folder field ended the program: $(cat "$WORK/gui3.log")"
  [ -z "$(ls -A "$WORK/out")" ] || fail "Escape started something: $(ls -A "$WORK/out")"
  # The trim, held while the window is closed.
  start_trim
  snap
  need '^menu item\|Stop\|s' "Stop is not enabled during a trim"
  need '^menu item\|Trim\.\.\.\|[^s|]*\|' "Trim is enabled during a trim"
  key_to "$(window)" ctrl+q
  wait_for 60 two_windows || fail "no question before closing during a trim"
  key_to "$(question)" Escape
  wait_for 60 one_window || fail "Escape did not answer the question"
  kill -0 $third 2>/dev/null || fail "Escape (Keep Trimming) closed the window"
  ls -A "$WORK/out" | grep -q pelmor || fail "the held trim is gone after Keep Trimming"
  key_to "$(window)" ctrl+q
  wait_for 60 two_windows || fail "no question the second time"
  key_to "$(question)" Return
  wait_for 60 main_window_gone || fail "Stop and Exit did not close the window"
  release_trim
  wait_for 60 sh -c "! kill -0 $third 2>/dev/null" || fail "the program did not end"
  wait $third || fail "exit status after Stop and Exit: $(cat "$WORK/gui3.log")"
  [ -z "$(ls -A "$WORK/out")" ] || fail "output left behind: $(ls -A "$WORK/out")"
  [ -z "$(ls -A "$WORK/images" | grep -v '\.img$')" ] || fail "work files left: $(ls -A "$WORK/images")"
  [ "$(md5sum < "$WORK/images/big.img")" = "$before" ] || fail "the image changed"

  # 5. A second Ctrl+Q while the question shows stops the trim as well, and ends.
  PELMOR_GUI_TEST_HOLD=$HOLD "$GUI" "$WORK/images/big.img" > "$WORK/gui4.log" 2>&1 &
  fourth=$!
  wait_for 120 has_window || fail "no window for the second Ctrl+Q"
  start_trim
  key_to "$(window)" ctrl+q
  wait_for 60 two_windows || fail "no question before the second Ctrl+Q"
  key_to "$(question)" ctrl+q
  wait_for 60 main_window_gone || fail "a second Ctrl+Q did not close the window"
  release_trim
  wait_for 60 sh -c "! kill -0 $fourth 2>/dev/null" || fail "the program did not end after the second Ctrl+Q"
  wait $fourth || fail "exit status after the second Ctrl+Q: $(cat "$WORK/gui4.log")"
  [ -z "$(ls -A "$WORK/out")" ] || fail "output left behind after the second Ctrl+Q: $(ls -A "$WORK/out")"
  [ -z "$(ls -A "$WORK/images" | grep -v '\.img$')" ] || fail "work files left: $(ls -A "$WORK/images")"
  [ "$(md5sum < "$WORK/images/big.img")" = "$before" ] || fail "the image changed (second Ctrl+Q)"

  # 6. The trim ends while the question shows: the question goes and the window closes as
  #    asked, the copy written. (Enter in the folder field presses Trim.)
  PELMOR_GUI_TEST_HOLD=$HOLD "$GUI" "$WORK/images/big.img" > "$WORK/gui5.log" 2>&1 &
  fifth=$!
  wait_for 120 has_window || fail "no window for the trim ending under the question"
  start_trim field
  key_to "$(window)" ctrl+q
  wait_for 60 two_windows || fail "no question while the trim is held"
  release_trim
  wait_for 120 sh -c "! kill -0 $fifth 2>/dev/null" ||
    fail "the question stayed after the trim ended: $(ls -A "$WORK/out")"
  wait $fifth || fail "exit status after the trim ended under the question: $(cat "$WORK/gui5.log")"
  [ -f "$WORK/out/big.img" ] || fail "no copy after the trim ended under the question: $(ls -A "$WORK/out")"
  [ -z "$(ls -A "$WORK/out" | grep pelmor)" ] || fail "work files left: $(ls -A "$WORK/out")"
  [ "$(md5sum < "$WORK/images/big.img")" = "$before" ] || fail "the original changed (copy mode)"
}

case $PART in
  forward|trims|closing) "part_$PART" ;;
  *) fail "no such part: $PART" ;;
esac
echo "PASS"
