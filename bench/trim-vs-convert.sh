#!/usr/bin/env bash
# Times our trim (analysis + rebuild + read-back verification) against `qemu-img convert`
# on an 8 GiB GPT disk holding ext4 with about 1.5 GiB of live files and pseudo-random
# bytes in its free space, into qcow2 and VHDX; then times the analysis of a nearly empty
# 2 TiB disk and its peak memory. Not part of ./test.sh.
#
# Fixtures are built once and kept in $PELMOR_BENCH_DIR (default /tmp/pelmor-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir="${PELMOR_BENCH_DIR:-/tmp/pelmor-bench}"
mkdir -p "$dir"

for tool in qemu-img mkfs.ext4 sfdisk /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMOR_TESTS=OFF >/dev/null
cmake --build build/bench --target bench_trimbench -j 4 >/dev/null
bench="$root/build/bench/bench_trimbench"

allocated() { echo $(( $(stat -c %b "$1") * $(stat -c %B "$1") )); }
seconds() { date +%s.%N; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

disk="$dir/disk8g.raw"
if [ ! -f "$dir/.disk8g-done" ]; then
  echo "Building the 8 GiB fixture in $dir (once)..." >&2
  # openssl is cut off by the readers below it (SIGPIPE); that is how they stop it.
  set +o pipefail
  rm -f "$disk" "$dir"/disk8g.qcow2 "$dir"/disk8g.vhdx
  truncate -s 8G "$disk"
  printf 'label: gpt\nstart=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' | sfdisk -q "$disk"
  # The partition's sectors, from sfdisk's own table.
  read -r pstart psize < <(sfdisk -d "$disk" | awk -F'[=,]' '/start=/ { gsub(/ /, ""); print $2, $4 }')
  # Pseudo-random bytes over the whole partition first, so free space is not zero.
  openssl enc -aes-128-ctr -nosalt -pass pass:pelmor -in /dev/zero 2>/dev/null |
    dd of="$disk" bs=4M seek=$((pstart * 512)) count=$((psize * 512)) \
       iflag=fullblock,count_bytes oflag=seek_bytes conv=notrunc status=none
  files="$dir/files"
  rm -rf "$files"; mkdir -p "$files/small" "$files/mid"
  rnd() { openssl enc -aes-128-ctr -nosalt -pass "pass:$1" -in /dev/zero 2>/dev/null | head -c "$2"; }
  rnd big 536870912 > "$files/big.bin"
  for i in $(seq 1 8); do rnd "mid$i" 67108864 > "$files/mid/$i.bin"; done
  for i in $(seq 1 400); do rnd "s$i" 1048576 > "$files/small/$i.bin"; done
  for i in $(seq 1 1600); do rnd "t$i" 65536 > "$files/small/t$i.bin"; done
  mkfs.ext4 -q -F -b 4096 -E nodiscard,offset=$((pstart * 512)) -d "$files" "$disk" $((psize / 8))
  rm -rf "$files"
  qemu-img convert -f raw -O qcow2 "$disk" "$dir/disk8g.qcow2"
  qemu-img convert -f raw -O vhdx "$disk" "$dir/disk8g.vhdx"
  set -o pipefail
  touch "$dir/.disk8g-done"
fi

big="$dir/disk2t.raw"
if [ ! -f "$dir/.disk2t-done" ]; then
  echo "Building the 2 TiB fixture (once)..." >&2
  rm -f "$big"
  truncate -s 2T "$big"
  printf 'label: gpt\nstart=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' | sfdisk -q "$big"
  read -r pstart psize < <(sfdisk -d "$big" | awk -F'[=,]' '/start=/ { gsub(/ /, ""); print $2, $4 }')
  mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=1,lazy_journal_init=1,offset=$((pstart * 512)) \
    "$big" $((psize / 8))
  touch "$dir/.disk2t-done"
fi

sync
used=$("$bench" --analyse-only "$disk" | awk -F= '/^used_bytes=/ { print $2 }')
echo "Source: 8 GiB GPT disk, ext4 with $(mib "$used") in use (files and metadata)"
printf '%-6s %-14s %10s %14s\n' format tool seconds allocated
for fmt in qcow2 vhdx; do
  src="$dir/disk8g.$fmt"
  out="$dir/out-convert.$fmt"; rm -f "$out"
  t0=$(seconds); qemu-img convert -f "$fmt" -O "$fmt" "$src" "$out"; t1=$(seconds)
  qtime=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  qsize=$(allocated "$out"); rm -f "$out"

  out="$dir/out-trim.$fmt"; rm -f "$out"
  t0=$(seconds); "$bench" "$src" "$out" > "$dir/trim-$fmt.log"; t1=$(seconds)
  ttime=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  tsize=$(allocated "$out"); rm -f "$out"

  printf '%-6s %-14s %10s %14s\n' "$fmt" "qemu-img" "$qtime" "$(mib "$qsize")"
  printf '%-6s %-14s %10s %14s   (%s)\n' "$fmt" "pelmor trim" "$ttime" "$(mib "$tsize")" \
    "$(grep -E '^(analyse|rebuild|finish_verify)_seconds' "$dir/trim-$fmt.log" | tr '\n' ' ')"
  awk -v q="$qtime" -v t="$ttime" -v qs="$qsize" -v ts="$tsize" -v u="$used" 'BEGIN {
    printf "%-6s time trim/convert %.2f   size trim/convert %.3f   size trim/in-use %.3f\n",
      "", t / q, ts / qs, ts / u }'
done

echo
echo "Analysis of a nearly empty 2 TiB disk (GPT + ext4):"
/usr/bin/time -v "$bench" --analyse-only "$big" 2> "$dir/time2t.log" | grep -E '^(analyse_seconds|virtual_size|used_bytes)'
grep -E 'Elapsed|Maximum resident' "$dir/time2t.log"

# Empty huge qcow2 images: the cost should follow the data an image holds, not its
# virtual size. Time and peak memory of the analysis and of a verified trim into qcow2.
echo
echo "Empty huge qcow2 images (analysis, and trim into qcow2 with verification):"
printf '%-28s %-8s %10s %14s\n' image step seconds "peak memory"
huge() {  # name size cluster
  local img="$dir/$1.qcow2"
  [ -f "$img" ] || qemu-img create -q -f qcow2 -o cluster_size="$3" "$img" "$2"
  local out="$dir/out-$1.qcow2"; rm -f "$out"
  for step in analyse trim; do
    local args=(--analyse-only "$img")
    [ "$step" = trim ] && args=("$img" "$out")
    /usr/bin/time -v "$bench" "${args[@]}" > "$dir/huge-$1-$step.log" 2> "$dir/huge-$1-$step.time" ||
      { echo "$1 $step failed:" >&2; tail -n 3 "$dir/huge-$1-$step.log" "$dir/huge-$1-$step.time" >&2; }
    local secs rss
    secs=$(awk -F': ' '/Elapsed/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' "$dir/huge-$1-$step.time")
    rss=$(awk -F': ' '/Maximum resident/ { print $2 * 1024 }' "$dir/huge-$1-$step.time")
    printf '%-28s %-8s %10s %14s\n' "$2 ($3 clusters)" "$step" "$secs" "$(mib "${rss:-0}")"
    rm -f "$out"
  done
}
huge empty64t 64T 64K
huge empty256t 256T 32K

# An empty split VMDK of 8192 pieces (16 TiB) copied to a split VMDK: the cost should be
# one sync a written piece and a few for the folders, each source piece locked once per
# open, and not grow with per-piece syncs of every rename.
echo
echo "Copy of an empty 8192-piece split VMDK (analysis, rebuild and verification):"
cmake --build build/bench --target pelmor -j 4 >/dev/null
pelmor="$root/build/bench/pelmor"
split="$dir/split8192/e.vmdk"
if [ ! -f "$split" ]; then
  mkdir -p "$dir/split8192"
  qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse "$split" 16T
fi
out="$dir/split8192-out"
rm -rf "$out"; mkdir -p "$out"
# Every piece is open at once.
ulimit -n 20000
start=$(seconds)
"$pelmor" trim "$split" "$out/o.vmdk" > "$dir/split8192.log" 2>&1 ||
  { echo "split copy failed:" >&2; tail -n 3 "$dir/split8192.log" >&2; }
end=$(seconds)
awk -v a="$start" -v b="$end" 'BEGIN { printf "%-28s %10.2f s\n", "pelmor trim", b - a }'
if command -v strace >/dev/null; then
  rm -rf "$out"; mkdir -p "$out"
  strace -f -c -o "$dir/split8192.strace" -e trace=fsync,fdatasync,flock \
    "$pelmor" trim "$split" "$out/o.vmdk" > /dev/null 2>&1 || true
  awk '$NF == "fsync" || $NF == "fdatasync" || $NF == "flock" { printf "%-28s %10s calls\n", $NF, $4 }' \
    "$dir/split8192.strace"
fi
rm -rf "$out"
