#!/bin/sh
# xwindows_test.sh XWINDOWS XCHURN: the window tests' search on a display where another client
# makes and destroys a window as fast as the server takes it. A window that stays is found by
# every search and a window that went is reported gone by every search; --sync waits for a
# window that comes later; a title in UTF-8 and a class name are matched.
set -u
xwindows=$1
churn=$2
work=$(mktemp -d)
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# start_churn NAME: xchurn keeping a window titled NAME; sets kept to its id.
start_churn() {
  "$churn" "$1" > "$work/$1.out" 2> "$work/$1.err" &
  pids="$pids $!"
  _pid=$!
  _end=$(( $(date +%s) + 60 ))
  until grep -q '^ready ' "$work/$1.out"; do
    if ! kill -0 "$_pid" 2>/dev/null || [ "$(date +%s)" -ge $_end ]; then
      echo "FAIL: xchurn did not start: $(cat "$work/$1.err")"; exit 1
    fi
    sleep 0.1
  done
  kept=$(sed -n 's/^ready //p' "$work/$1.out")
}

name="xwindows-stays-$$"
start_churn "$name"

# How often xdotool's own search misses here is shown, not judged: it depends on the machine.
misses=0 i=0
while [ $i -lt 50 ]; do
  i=$((i + 1))
  [ "$(xdotool search --onlyvisible --name "^$name\$" 2>/dev/null)" = "$kept" ] || misses=$((misses + 1))
done
echo "xdotool search missed the window that stays $misses times in 50"

found=0 gone=0 i=0
while [ $i -lt 100 ]; do
  i=$((i + 1))
  ids=$("$xwindows" --onlyvisible --name "^$name\$"); rc=$?
  [ $rc -eq 0 ] && [ "$ids" = "$kept" ] && found=$((found + 1))
  ids=$("$xwindows" --onlyvisible --name "^$name-went\$"); rc=$?
  [ $rc -eq 1 ] && [ -z "$ids" ] && gone=$((gone + 1))
done
[ $found -eq 100 ] || fail "the window that stays was found $found times in 100"
[ $gone -eq 100 ] || fail "the window that went was reported gone $gone times in 100"
echo "xwindows: found $found/100, gone $gone/100"

# Titles are matched case-blind as extended patterns, in UTF-8; class names too (xchurn's).
greek="Προσθήκη αρχείων $$"
start_churn "$greek"
[ "$("$xwindows" --onlyvisible --name "^$greek\$")" = "$kept" ] || fail "a UTF-8 title was not matched"
[ "$("$xwindows" --name "^XWINDOWS-STAYS-[0-9]+\$")" != "" ] || fail "the pattern is not case-blind and extended"
"$xwindows" --classname '^xchurn$' | grep -qx "$kept" || fail "the class name was not matched"
"$xwindows" --classname '^xchur$' > /dev/null && fail "a class name matched a pattern it does not fit"

# --sync waits for a window that comes later, and gives up at its deadline.
( sleep 1; exec "$churn" "$name-later" > "$work/later.out" 2>&1 ) &
pids="$pids $!"
[ -n "$("$xwindows" --sync --onlyvisible --name "^$name-later\$")" ] ||
  fail "--sync did not wait for a window that came later"
"$xwindows" --sync --deadline 1 --name '^never shown$' > /dev/null; rc=$?
[ $rc -eq 1 ] || fail "--sync past its deadline gave status $rc, not 1"
"$xwindows" --frobnicate > /dev/null 2>&1; rc=$?
[ $rc -eq 3 ] || fail "a wrong option gave status $rc, not 3"

[ $failures -eq 0 ] || exit 1
echo "ok"
