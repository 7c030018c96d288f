#!/bin/sh
# The main window's list under Xvfb (run by ctest on a private Xvfb with a session bus, for
# AT-SPI), one part a run, each with a program of its own:
#  0. the list and the status strip, both drawn by the program, have roles, names and texts;
#  1. a row's hint says why its image cannot be trimmed, and tells apart two rows of the
#     same name (their folders);
#  2. the Menu key and Shift+F10 open the list's menu; a right click on a row opens it with
#     that row selected;
#  3. a selected row's white text lies on a dark savings bar, never on the pale one;
#  4. no hint shows over the list's menu or the trim dialog, nor over the list beside them;
#  5. the trim dialog's notes stand clear of its buttons, and read line by line as they show;
#     the dialog is 600 px wide and on the screen side to side, its groups and notes 560, the
#     groups' children 24 px in from their sides, the folder field 390 and Browse 90, the
#     buttons at the notes' right edge; with a larger desktop font in Bulgarian (the longest
#     captions of the program's languages) and a long file name, the same widths, the
#     captions and the name wrapping inside them;
#  6. in Greek the file dialogs' buttons are Greek too; the file chooser fits the screen;
#  7. a report that cannot be written: its error shows over the main window, the chooser gone,
#     and reads as it shows, its description and its copied text line by line;
#  8. in a small window the list shows its own scroll bars, and dragging either thumb
#     scrolls it (the header too, sideways);
#  9. a value set on the vertical bar through AT-SPI scrolls the rows with it;
# 10. after a click and a quick move the new row's hint shows below that row; after a key
#     scroll under a resting pointer the row now under it shows its hint.
# The parts: rows (0, 1, 3), menus (2), shadowed (4), trimdialog (5), bulgarian (5 in
# Bulgarian), greek (6), report (7), scrollbars (8, 9), hints (10).
# usage: list.sh PELMOR_GUI PART
set -u
HERE=$(dirname "$0")
. "$HERE/lib.sh"
begin_test "$1" a b
window() { main_window; }
has_window() { has_main_window; }
focus_main() { focus "$(main_window)"; }
PART=${2:?names the part to run}

# Shared by the parts.
read_list() { atspi read "tree table" "Disk images"; }
menu_shown() { snap; has '^menu item\|Remove All\|s?[a-z]*v'; }
menu_gone() { snap && ! has '^menu item\|Remove All\|s?[a-z]*v'; }
tooltip_window() {  # the program's tooltip window on screen, if any
  for id in $(xwindows --onlyvisible --classname '^pelmor-gui$'); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q TOOLTIP && { echo "$id"; return 0; }
  done
  return 1
}
no_tooltip() { ! tooltip_window > /dev/null; }
# The list's hint is the tooltip window that shows over a row.
hint_id=
find_hint() { hint_id=$(tooltip_window); }
hint_shown() { xwininfo -id "$hint_id" 2>/dev/null | grep -q 'Map State: IsViewable'; }
no_hint() { ! hint_shown; }
now_ms() { date +%s%3N; }
point() { xdotool mousemove "$1" "$2"; xdotool mousemove $(($1 + 2)) $(($2 + 1)); }
no_hint_within() {  # no_hint_within MS: none shows for that long
  end=$(( $(now_ms) + $1 ))
  while [ "$(now_ms)" -lt $end ]; do hint_shown && return 1; sleep 0.05; done
  return 0
}
# trim_layout FIELD BROWSE: when the trim dialog in $WORK/tree has the form's widths, whether
# its options' captions and the file name above the groups take one line or wrap
# ("one one", "wrapped one", ...); else what is wrong. FIELD and BROWSE: the widths the
# folder field and Browse must have (0: any, side by side inside the group). A group's line
# (1 or 2 px, as the theme draws it) lies between its edge and the 24 px of its children.
trim_layout() {
  awk -F'|' -v screen="$(xdotool getdisplaygeometry | cut -d' ' -f1)" -v field="$1" -v browse="$2" '
    function gap(v, lo, hi) { return v >= lo && v <= hi }
    $1 == "dialog" { inside = 1; split($4, d, ","); next }
    !inside { next }
    { split($4, b, ",") }
    $1 == "panel" && $2 != "" { groups++; gx[groups] = b[1]; gw[groups] = b[3] }
    $1 == "document frame" { nx = b[1]; nw = b[3]; ny = b[2] }
    $1 == "text" { tx = b[1]; ty = b[2]; tw = b[3] }
    $1 == "push button" { buttons++; bx[buttons] = b[1]; by[buttons] = b[2]; bw[buttons] = b[3] }
    $1 == "label" { if (name == "") name = b[4]; else if (caption == "" || b[4] < caption) caption = b[4] }
    $1 == "radio button" || $1 == "check box" {
      options++; ox[options] = b[1]; ow[options] = b[3]; oh[options] = b[4]
      if (b[4] > tallest) tallest = b[4]
      if (shortest == "" || b[4] < shortest) shortest = b[4]
    }
    END {
      if (!inside) { print "no dialog"; exit }
      if (d[3] != 600) { print "the dialog is " d[3] " px wide"; exit }
      if (d[1] < 0 || d[1] + d[3] > screen) { print "the dialog runs from x " d[1] " to " d[1] + d[3] " on a screen " screen " wide"; exit }
      if (groups != 2 || gw[1] != 560 || gw[2] != 560) { print groups " groups, " gw[1] " and " gw[2] " px wide"; exit }
      if (nw != 560 || nx != gx[1] || gx[2] != gx[1]) { print "the notes are " nw " px wide at x " nx ", the groups at " gx[1] " and " gx[2]; exit }
      right = gx[1] + 560
      for (i = 1; i <= options; i++)
        if (!gap(ox[i] - gx[1], 25, 26) || !gap(right - ox[i] - ow[i], 25, 26)) {
          print "an option stands " ox[i] - gx[1] " px in from the left and " right - ox[i] - ow[i] " from the right"; exit
        }
      if (options != 5) { print options " options"; exit }
      if (!gap(tx - gx[1], 45, 46) || (field && tw != field)) { print "the folder field is " tw " px wide, " tx - gx[1] " in"; exit }
      for (i = 1; i <= buttons; i++) {
        if (by[i] == ty) { found = 1; if ((browse && bw[i] != browse) || bx[i] < tx + tw || bx[i] + bw[i] > right - 25) {
          print "Browse is " bw[i] " px wide at x " bx[i] - gx[1] " in the group, the field ends at " tx + tw - gx[1]; exit } }
        if (by[i] > ny) { below++; if (bx[i] + bw[i] > last) last = bx[i] + bw[i] }
      }
      if (!found) { print "no Browse beside the folder field"; exit }
      if (below != 2 || last != nx + nw) { print below " buttons below the notes, ending at " last ", the notes at " nx + nw; exit }
      print (tallest > shortest * 3 / 2 ? "wrapped" : "one") " " (name > caption * 3 / 2 ? "wrapped" : "one")
    }' "$WORK/tree"
}
notes_clear() {  # once the dialog has followed its notes' height
  snap
  notes_bottom=$(awk -F'|' '$1 == "dialog" { inside = 1 } inside && $1 == "document frame" { split($4, b, ","); print b[2] + b[4] }' "$WORK/tree" | tail -1)
  buttons_top=$(awk -F'|' '$1 == "push button" && ($2 == "Trim" || $2 == "Cancel") { split($4, b, ","); print b[2] }' "$WORK/tree" | sort -n | head -1)
  [ -n "$notes_bottom" ] && [ -n "$buttons_top" ] && [ $((buttons_top - notes_bottom)) -ge 8 ]
}
laid_out() { snap && layout=$(trim_layout "$@") && [ "$layout" = "one one" ]; }
wrapped_layout() { snap && layout=$(trim_layout 0 0) && [ "$layout" = "wrapped wrapped" ]; }
chooser_shown() { [ -n "$(windows 'Save Report')" ]; }
box=
find_box() {
  for id in $(windows 'Tallowbrook Pellimor'); do
    [ "$(window_type "$id")" = DIALOG ] && { box=$id; return 0; }
  done
  return 1
}

# Two ext4 images of the same name whose free blocks hold old data, and a file that is no
# disk image.
make_images() {
  for d in a b; do
    mkdir -p "$WORK/$d"
    head -c 16M /dev/urandom > "$WORK/$d/disk.img"
    mkfs.ext4 -q -F -E nodiscard "$WORK/$d/disk.img" || fail "mkfs.ext4"
  done
  echo "just some text" > "$WORK/notes.img"
}
# start_three: the program with the three, once all are analysed (the notes file refused,
# the images ready to trim); the list's place on screen in list_x and list_y.
start_three() {
  make_images
  "$GUI" "$WORK/a/disk.img" "$WORK/b/disk.img" "$WORK/notes.img" > "$WORK/gui.log" 2>&1 &
  gui=$!
  wait_for 120 has_window || fail "no window: $(cat "$WORK/gui.log")"
  # All three analysed: the notes file is refused, the images can be trimmed.
  snap_until 60 '^menu item\|Trim\.\.\.\|s' || fail "nothing to trim: $(cat "$WORK/tree")"
  snap
  list_line=$(grep '^tree table|Disk images|' "$WORK/tree" | head -1)
  [ -n "$list_line" ] || fail "the list is not a named tree table: $(cat "$WORK/tree")"
  list_box=$(echo "$list_line" | cut -d'|' -f4)
  list_x=$(echo "$list_box" | cut -d, -f1)
  list_y=$(echo "$list_box" | cut -d, -f2)
}
# start_many: the program with thirty rows in a 640 x 320 window, once both bars show.
start_many() {
  mkdir -p "$WORK/many"
  for i in $(seq -w 1 30); do echo "row $i" > "$WORK/many/some-longer-name-$i.img"; done
  rm -f "$WORK/config/pelmor.ini"
  "$GUI" "$WORK"/many/*.img > "$WORK/gui3.log" 2>&1 &
  gui=$!
  wait_for 120 has_window || fail "no window with thirty rows: $(cat "$WORK/gui3.log")"
  xdotool windowsize "$(main_window)" 640 320
  bar() {  # bar v|h: "x y w h position" of the list's vertical or horizontal bar on screen
    atspi values "scroll bar" | tr ',' ' ' | awk -v k="$1" '(k == "v") == ($4 > $3) { print; exit }'
  }
  both_bars() { [ -n "$(bar v)" ] && [ -n "$(bar h)" ]; }
  wait_for 60 both_bars || fail "no two scroll bars in 640 x 320: $(atspi values 'scroll bar')"
}

part_rows() {
  start_three
  # 0. The list and the status strip are drawn by the program; AT-SPI reads their roles, names
  # and texts: a line a row, and the strip's legend.
  has '^status bar\|Status\|' || fail "the status strip is not a named status bar: $(cat "$WORK/tree")"
  read_list > "$WORK/list.txt" || fail "the list cannot be read"
  grep -q '^disk\.img, Raw, 16\.0 MB, .* MB, Ready to trim$' "$WORK/list.txt" || fail "list text: $(cat "$WORK/list.txt")"
  grep -q '^notes\.img, Not a disk image$' "$WORK/list.txt" || fail "list text: $(cat "$WORK/list.txt")"
  [ "$(grep -c 'disk\.img' "$WORK/list.txt")" -eq 2 ] || fail "list text: $(cat "$WORK/list.txt")"
  atspi read "status bar" "Status" > "$WORK/status.txt" || fail "the strip cannot be read"
  # The strip's parts are read apart, each on a line of its own.
  grep -Eqx '[0-9.]+ [KMGT]?B stays' "$WORK/status.txt" || fail "status text: $(cat "$WORK/status.txt")"
  grep -Eqx '[0-9.]+ [KMGT]?B can be freed' "$WORK/status.txt" || fail "status text: $(cat "$WORK/status.txt")"

  # 1. Hints: the pointer stops on each row (25 px apart); the hint shown for each (the list's
  #    description follows the hint on screen) is collected, and a tooltip is drawn.
  focus_main
  xdotool mousemove $((list_x + 60)) $((list_y + 250))
  import -window root "$WORK/before.png"
  atspi hover "tree table" "Disk images" $((list_x + 60)) $((list_y + 30)) \
    $((list_y + 100)) 25 30 > "$WORK/hints" || fail "cannot hover over the list"
  tip_drawn() {  # the last row's tooltip on screen
    import -window root "$WORK/tip.png" &&
      changed=$(compare -metric AE "$WORK/before.png" "$WORK/tip.png" null: 2>&1 | cut -d' ' -f1) &&
      [ "${changed:-0}" -gt 500 ]
  }
  wait_for 60 tip_drawn || fail "no tooltip drawn ($changed pixels changed)"
  grep -qx "$WORK/a/disk.img" "$WORK/hints" || fail "no hint with the first image's folder: $(cat "$WORK/hints")"
  grep -qx "$WORK/b/disk.img" "$WORK/hints" || fail "no hint with the second image's folder: $(cat "$WORK/hints")"
  # The refused file's hint is the reason, capitalised.
  grep -q "^[A-Z/].*notes\.img.* not a whole number of 512-byte sectors" "$WORK/hints" ||
    fail "no hint gives the reason: $(cat "$WORK/hints")"
  xdotool mousemove 0 0

  # 3. Every row selected, the list focused: no pale savings bar under white text.
  focus_main
  xdotool mousemove $((list_x + 60)) $((list_y + 200)) click 1
  key_to "$(main_window)" ctrl+a
  dark_bars() {  # a screenshot with the selected rows' dark savings bars
    import -window root "$WORK/selected.png" &&
      convert "$WORK/selected.png" -format %c histogram:info:- > "$WORK/colours" &&
      grep -qi '#2F5A3A' "$WORK/colours"
  }
  wait_for 60 dark_bars || fail "no dark savings bar under the selected rows"
  grep -qi '#CEEFC6' "$WORK/colours" && fail "the pale savings bar lies under a selected row's white text"
  stop_program $gui "$WORK/gui.log"
}

part_menus() {
  start_three
  # 2. The list's menu from the keyboard: its Remove All item shows (the main menu's is closed).
  for keys in Menu shift+F10; do
    focus_main
    xdotool mousemove $((list_x + 60)) $((list_y + 200)) click 1  # the list has the focus
    key_to "$(main_window)" Escape
    wait_for 60 menu_gone || fail "a menu is open before $keys"
    key_to "$(main_window)" $keys
    wait_for 60 menu_shown || fail "$keys opened no menu: $(cat "$WORK/tree")"
    key_to "$(main_window)" Escape
    wait_for 60 menu_gone ||
      fail "Escape did not close the menu after $keys"
  done

  # 2b. A right click on a row opens the menu from the press itself (a menu asked for later has
  #     no event to open from, and the toolkit opens nothing) and selects the row first: Show in
  #     Folder, enabled for exactly one selected row, is enabled.
  focus_main
  xdotool mousemove $((list_x + 60)) $((list_y + 200)) click 1  # below the rows: none selected
  key_to "$(main_window)" Menu
  wait_for 60 menu_shown || fail "Menu opened no menu: $(cat "$WORK/tree")"
  has '^menu item\|Show in Folder\|s[a-z]*v' && fail "a row is selected before the right click: $(cat "$WORK/tree")"
  key_to "$(main_window)" Escape
  wait_for 60 menu_gone || fail "Escape did not close the menu"
  xdotool mousemove $((list_x + 60)) $((list_y + 30)) click 3
  wait_for 60 menu_shown || fail "a right click on a row opened no menu: $(cat "$WORK/gui.log")"
  has '^menu item\|Show in Folder\|s[a-z]*v' || fail "the row under the pointer is not selected: $(cat "$WORK/tree")"
  key_to "$(main_window)" Escape
  wait_for 60 menu_gone || fail "Escape did not close the right click's menu"
  grep -q 'no trigger event' "$WORK/gui.log" && fail "a menu without its event: $(cat "$WORK/gui.log")"
  stop_program $gui "$WORK/gui.log"
}

part_shadowed() {
  start_three
  # 4. No hint while a menu or a modal window is open: the toolkit still asks the list for its
  #    hint where the pointer lies over the list's part of the screen, beside the menu or the
  #    dialog or over them. How long a hint takes to show over a row here and now (the
  #    toolkit's hover delay under this machine's load) bounds how long the test watches for
  #    one that must not come.
  key_to "$(main_window)" Escape
  row_y=$((list_y + 30))
  focus_main
  xdotool mousemove $((list_x + 60)) $((list_y + 250))
  wait_for 60 no_tooltip || fail "a tooltip stays with the pointer below the rows"
  started=$(now_ms)
  point $((list_x + 60)) $row_y
  wait_for 60 find_hint || fail "no hint over the first row"
  quiet=$(( 2 * ($(now_ms) - started) + 1000 ))
  xdotool click 1  # the first row alone selected and focused; the click ends the hint
  wait_for 60 no_hint || fail "the click left the hint on screen"
  key_to "$(main_window)" Menu
  wait_for 60 menu_shown || fail "Menu opened no menu: $(cat "$WORK/tree")"
  # The menu hangs below the first row from the list's left edge.
  point $((list_x + 300)) $row_y
  no_hint_within $quiet || fail "a hint over the list beside its open menu"
  point $((list_x + 60)) $((row_y + 50))
  no_hint_within $quiet || fail "a hint over the list's open menu"
  key_to "$(main_window)" Escape
  wait_for 60 menu_gone ||
    fail "Escape did not close the menu"
  point $((list_x + 60)) $row_y
  key_to "$(main_window)" F9
  snap_until 60 '^push button\|Trim\|s' || fail "no trim dialog: $(cat "$WORK/tree")"
  # The dialog is centred over the window: the list's name column shows to its left.
  point $((list_x + 60)) $row_y
  no_hint_within $quiet || fail "a hint over the list beside the trim dialog"
  point $((list_x + 200)) $row_y
  no_hint_within $quiet || fail "a hint over the trim dialog"
  stop_program $gui "$WORK/gui.log"
}

part_trimdialog() {
  start_three
  key_to "$(main_window)" F9
  wait_for 60 window_shown Trim || fail "no trim dialog"
  # 5. The trim dialog: its notes (its page view) end at least 8 px above its buttons.
  wait_for 60 notes_clear || {
    [ -n "$notes_bottom" ] && [ -n "$buttons_top" ] || fail "no notes or buttons: $(cat "$WORK/tree")"
    fail "the notes end at $notes_bottom, the buttons begin at $buttons_top"
  }
  # Its widths, once it has them (the notes fit first).
  wait_for 60 laid_out 390 90 || fail "the trim dialog's layout: $layout: $(cat "$WORK/tree")"
  # A screen reader reads the notes by name, line by line as they show: the sizes with their
  # arrow on one line, the gain on the next.
  atspi read "document frame" "Summary" > "$WORK/read" || fail "no notes named Summary: $(snap; cat "$WORK/tree")"
  sed -n 2p "$WORK/read" | grep -Eqx '[0-9.]+ [KMGT]?B → [0-9.]+ [KMGT]?B' || fail "the notes' sizes read: $(cat "$WORK/read")"
  sed -n 3p "$WORK/read" | grep -Eqx '(Frees [0-9.]+ [KMGT]?B|Copies [0-9.]+ [KMGT]?B smaller)' ||
    fail "the notes' gain reads: $(cat "$WORK/read")"
  key_to "$(windows Trim | head -1)" Escape
  wait_for 60 window_gone Trim || fail "the trim dialog stayed"
  stop_program $gui "$WORK/gui.log"
}

part_bulgarian() {
  make_images
  # 5, in Bulgarian (the longest captions of the program's languages) with a desktop font large
  #    enough that two of its options and a long file name are wider than the groups: they wrap
  #    inside them, and the dialog keeps its widths.
  mkdir -p "$WORK/long" "$WORK/xdg/gtk-3.0"
  ln "$WORK/a/disk.img" "$WORK/long/AnImageWhoseNameIsFarTooLongForOneLineOfTheTrimDialogAtAnyFontSize.img" ||
    fail "cannot link the image under a long name"
  printf '[Settings]\ngtk-font-name = DejaVu Sans 14\n' > "$WORK/xdg/gtk-3.0/settings.ini"
  printf '[General]\nLanguage=Bulgarian\n' > "$WORK/config/pelmor.ini"
  XDG_CONFIG_HOME="$WORK/xdg" "$GUI" "$WORK"/long/*.img > "$WORK/gui-bg.log" 2>&1 &
  gui=$!
  wait_for 120 has_window || fail "no Bulgarian window: $(cat "$WORK/gui-bg.log")"
  snap_until 60 '^menu item\|Смаляване\.\.\.\|s' || fail "nothing to trim in Bulgarian: $(cat "$WORK/tree")"
  key_to "$(main_window)" F9
  wait_for 60 wrapped_layout || fail "the Bulgarian trim dialog's layout: $layout: $(cat "$WORK/tree")"
  key_to "$(windows 'Смаляване' | head -1)" Escape
  wait_for 60 window_gone 'Смаляване' || fail "the Bulgarian trim dialog stayed"
  stop_program $gui "$WORK/gui-bg.log"
}

part_greek() {
  make_images
  # 6. Greek: Add Files and Save Report offer Greek buttons, not the toolkit's English ones.
  printf '[General]\nLanguage=Greek\n' > "$WORK/config/pelmor.ini"
  "$GUI" "$WORK/a/disk.img" > "$WORK/gui2.log" 2>&1 &
  gui=$!
  wait_for 120 has_window || fail "no Greek window: $(cat "$WORK/gui2.log")"
  key_to "$(main_window)" Insert
  wait_for 60 window_shown 'Προσθήκη αρχείων' || fail "no Add Files dialog"
  # The chooser fits the screen (1024x700): the toolkit's own size is taller.
  chooser=$(windows 'Προσθήκη αρχείων' | head -1)
  eval "$(xdotool getwindowgeometry --shell "$chooser")"
  [ "$WIDTH" -le 1024 ] && [ "$HEIGHT" -le 700 ] || fail "the file chooser is ${WIDTH}x$HEIGHT on a 1024x700 screen"
  snap_until 60 '^push button\|Προσθήκη αρχείων\|' || fail "the dialog's button is not Greek: $(cat "$WORK/tree")"
  has '^push button\|(_?Open|Άνοιγμα)\|' && fail "an untranslated Open button: $(cat "$WORK/tree")"
  has '^push button\|Άκυρο\|' || fail "no Greek Cancel button: $(cat "$WORK/tree")"
  key_to "$chooser" Escape
  wait_for 60 window_gone 'Προσθήκη αρχείων' || fail "the dialog stayed"
  stop_program $gui "$WORK/gui2.log"
}

part_report() {
  start_three
  # 7. Save Report into a folder that takes no file: the chooser is gone before the report is
  #    written, and the error box belongs to the main window.
  focus_main
  atspi do "menu item" "Save Report..." || fail "Save Report cannot be chosen"
  wait_for 60 chooser_shown || fail "no Save Report dialog"
  chooser=$(windows 'Save Report' | head -1)
  focus "$chooser"
  snap_until 60 '^text\|[^|]*\|[a-z]*f[a-z]*\|[^|]*\|report\.json$' || fail "no name field: $(cat "$WORK/tree")"
  key_to "$chooser" ctrl+a
  type_to "$chooser" "/proc/report.json"
  key_to "$chooser" Return
  wait_for 60 find_box || fail "no error box: $(cat "$WORK/gui.log")"
  chooser_shown && fail "the file chooser still shows under the error box"
  owner=$(xprop -id "$box" WM_TRANSIENT_FOR 2>/dev/null | sed -n 's/.*# *//p')
  [ "$((owner))" -eq "$(main_window)" ] || fail "the error box belongs to $owner, not the main window"
  snap_until 60 '^push button\|OK\|' || fail "no OK button: $(cat "$WORK/tree")"
  # Its message reads as it shows: the bold file name within its line.
  atspi read "document frame" "Message" > "$WORK/read" || fail "no message named Message: $(cat "$WORK/tree")"
  sed -n 2p "$WORK/read" | grep -qx 'The report could not be saved to /proc/report\.json\.' ||
    fail "the error box reads: $(cat "$WORK/read")"
  # Its description and what Ctrl+C copies keep the message's lines apart: the sentence, then
  # the reason on a line of its own.
  atspi describe dialog "Tallowbrook Pellimor" > "$WORK/description" || fail "no dialog to describe: $(cat "$WORK/tree")"
  sed -n 1p "$WORK/description" | grep -qx 'The report could not be saved to /proc/report\.json\.' ||
    fail "the error box's description: $(cat "$WORK/description")"
  reason=$(sed -n 2p "$WORK/description")
  [ -n "$reason" ] || fail "the error box's description has no second line: $(cat "$WORK/description")"
  copied_lines() {
    xclip -o -selection clipboard 2>/dev/null > "$WORK/copied" &&
      [ "$(sed -n 3p "$WORK/copied")" = 'The report could not be saved to /proc/report.json.' ] &&
      [ "$(sed -n 4p "$WORK/copied")" = "$reason" ]
  }
  key_to "$box" ctrl+c
  wait_for 60 copied_lines || fail "Ctrl+C copied: $(cat "$WORK/copied")"
  key_to "$box" Return
  box_gone() { none_shown DIALOG --name '^Tallowbrook Pellimor$'; }
  wait_for 60 box_gone || fail "the error box stayed"
  has_main_window || fail "the main window went with the error box"
  stop_program $gui "$WORK/gui.log"
}

part_scrollbars() {
  # 8. Thirty rows in a 640 x 320 window: the list's own bars show, a vertical one for the rows
  #    and a horizontal one for the columns. A dragged thumb moves the list: each bar's
  #    position (AT-SPI) is the list's offset written back; sideways the header moves along.
  start_many
  moved() { _b=$(bar "$1"); [ -n "$_b" ] && [ "$(echo "$_b" | cut -d' ' -f5)" -gt 0 ]; }
  set -- $(bar v)
  xdotool mousemove $(($1 + $3 / 2)) $(($2 + 8)) mousedown 1 mousemove $(($1 + $3 / 2)) $(($2 + $4 / 3)) mouseup 1
  wait_for 60 moved v || fail "the dragged vertical thumb moved no rows: $(bar v)"
  right_edge=$1
  snap
  list_box=$(grep '^tree table|Disk images|' "$WORK/tree" | head -1 | cut -d'|' -f4)
  list_x=$(echo "$list_box" | cut -d, -f1)
  list_y=$(echo "$list_box" | cut -d, -f2)
  header_shot() { import -window root -crop "$((right_edge - list_x))x20+$list_x+$list_y" +repage "$WORK/$1.png"; }
  header_shot header-before
  set -- $(bar h)
  xdotool mousemove $(($1 + 8)) $(($2 + $4 / 2)) mousedown 1 mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2)) mouseup 1
  wait_for 60 moved h || fail "the dragged horizontal thumb moved nothing: $(bar h)"
  header_moved() {
    header_shot header-after &&
      changed=$(compare -metric AE "$WORK/header-before.png" "$WORK/header-after.png" null: 2>&1 | cut -d' ' -f1) &&
      [ "${changed:-0}" -gt 50 ]
  }
  wait_for 60 header_moved || fail "the header stayed while the rows scrolled sideways ($changed pixels changed)"

  # 9. The vertical bar set through AT-SPI, as an assistive tool sets it: the rows go to the top
  #    with the bar.
  list_h=$(echo "$list_box" | cut -d, -f4)
  rows_shot() {  # the rows below the header, left of the vertical bar
    import -window root -crop "$((right_edge - list_x))x$((list_h - 60))+$list_x+$((list_y + 30))" +repage "$WORK/$1.png"
  }
  xdotool mousemove $((list_x + 60)) $((list_y + 5))  # over the header: no hint over the rows
  rows_shot rows-before
  set -- $(bar v)
  atspi set "scroll bar" $(($1 + $3 / 2)) $(($2 + $4 / 2)) 0 || fail "the vertical bar took no value: $(bar v)"
  at_top() { _b=$(bar v); [ -n "$_b" ] && [ "$(echo "$_b" | cut -d' ' -f5)" -eq 0 ]; }
  wait_for 60 at_top || fail "the vertical bar does not show the value set: $(bar v)"
  rows_moved() {
    rows_shot rows-after &&
      changed=$(compare -metric AE "$WORK/rows-before.png" "$WORK/rows-after.png" null: 2>&1 | cut -d' ' -f1) &&
      [ "${changed:-0}" -gt 500 ]
  }
  wait_for 60 rows_moved || fail "the bar went to the top, the rows stayed ($changed pixels changed)"
  stop_program $gui "$WORK/gui3.log"
}

part_hints() {
  start_many
  snap
  list_box=$(grep '^tree table|Disk images|' "$WORK/tree" | head -1 | cut -d'|' -f4)
  list_x=$(echo "$list_box" | cut -d, -f1)
  list_y=$(echo "$list_box" | cut -d, -f2)
  list_h=$(echo "$list_box" | cut -d, -f4)
  # 10. Hints (25-px rows below a 25-px header): a click on a row and a quick move four rows down
  #     show the lower row's hint just below that row, as resting there shows it, not below the
  #     clicked row; then, the pointer resting, Ctrl+Down three times brings the hint of the row
  #     now under it.
  hint_x=$((list_x + 60))
  y1=$((list_y + 25 + 12)); y2=$((y1 + 100))
  [ $((y2 + 12)) -lt $((list_y + list_h - 20)) ] || fail "no room for the hints' rows: $list_box"
  hint_is() {  # hint_is Y DESC: a hint shows below the row at Y, described as DESC (any but -DESC)
    hint_id=$(tooltip_window) && hint_shown &&
      desc=$(atspi describe "tree table" "Disk images") && [ -n "$desc" ] &&
      case $2 in -*) [ "$desc" != "${2#-}" ] ;; *) [ "$desc" = "$2" ] ;; esac &&
      top=$(xwininfo -id "$hint_id" | sed -n 's/^ *Absolute upper-left Y: *//p') &&
      [ "$top" -gt "$1" ] && [ "$top" -le $(($1 + 40)) ]
  }
  focus_main
  xdotool mousemove $hint_x $y2
  wait_for 60 hint_is $y2 - || fail "no hint below the row at $y2: top $top, '$desc'"
  d2=$desc t2=$top
  for try in 1 2 3; do
    # From the second row, its hint showing, up onto the first, a click, and on down.
    xdotool mousemove $hint_x $((y1 + 25))
    wait_for 60 hint_is $((y1 + 25)) "-$d2" || fail "try $try: no hint below the row at $((y1 + 25)): top $top, '$desc'"
    xdotool mousemove $hint_x $y1 click 1 mousemove $hint_x $y2
    wait_for 60 hint_is $y2 "$d2" ||
      fail "try $try: after a click at $y1 the hint of the row at $y2 ('$d2' at $t2) shows '$desc' at $top"
    [ "$top" -eq "$t2" ] || fail "try $try: the hint of the row at $y2 shows at $top, at rest at $t2"
  done
  xdotool mousemove $hint_x $y2
  wait_for 60 hint_is $y2 "$d2" || fail "no hint below the row at $y2 before the keys: top $top, '$desc'"
  key_to "$(main_window)" ctrl+Down ctrl+Down ctrl+Down
  wait_for 60 hint_is $y2 "-$d2" || fail "after Ctrl+Down the row under the pointer shows no hint: top $top, '$desc'"
  stop_program $gui "$WORK/gui3.log"
}

case $PART in
  rows|menus|shadowed|trimdialog|bulgarian|greek|report|scrollbars|hints) "part_$PART" ;;
  *) fail "no such part: $PART" ;;
esac
echo "PASS"
