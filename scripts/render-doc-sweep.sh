#!/bin/bash
# Manual sweep (not part of the tests): draws every HTML file under /usr/share/doc (gzipped
# ones unpacked) with the sanitizer build's tavra-render, one process per file, and prints a
# line per file: exit status, seconds, bytes, path, and the first sanitizer line if any.
# Files over 1 MiB are skipped (minutes each under the sanitizers). Exit 124 is a timeout.
#   scripts/render-doc-sweep.sh [BUILD_DIR] [JOBS]    (default build/test, 2 jobs)
build=$(realpath "${1:-build/test}")
jobs=${2:-2}
work=$(mktemp -d /tmp/render-doc-sweep-XXXXXX)
# A copy of the program and its libraries, so that a rebuild during the sweep cannot pull
# them away under a running process.
mkdir -p "$work/lib" && cp "$build"/tests/tavra-render "$work/" && cp "$build"/lib*.so "$work/lib/" 2>/dev/null
export RENDER="$work/tavra-render" WORK="$work" LD_LIBRARY_PATH="$work/lib"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$(dirname "$(realpath "$0")")/../tests/support/leakcheck/lsan.supp
one() {
  local f="$1" out
  out="$WORK/$(echo "$f" | md5sum | cut -c1-12)"
  local src="$f"
  if [[ "$f" == *.gz ]]; then src="$out.html"; zcat "$f" > "$src"; fi
  local size; size=$(stat -c %s "$src")
  if [ "$size" -gt 1048576 ]; then echo "SKIP - $size $f"; return; fi
  local start; start=$(date +%s.%N)
  timeout 300 "$RENDER" "$src" "$out.png" > "$out.log" 2>&1
  local rc=$?
  printf "%d %.1f %d %s %s\n" $rc "$(echo "$(date +%s.%N) - $start" | bc)" "$size" "$f" \
    "$(grep -m1 -E 'ERROR|runtime error|SUMMARY' "$out.log")"
  rm -f "$out.png"
}
export -f one
find /usr/share/doc -type f \( -name '*.html' -o -name '*.htm' -o -name '*.xhtml' -o -name '*.html.gz' -o -name '*.htm.gz' \) |
  sort | xargs -d '\n' -n1 -P"$jobs" bash -c 'one "$0"'
rm -rf "$work"
