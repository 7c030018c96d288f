#!/usr/bin/env bash
# ./run.sh ARGS...   builds the release program if needed and runs build/release/pelmor ARGS.
# ./run.sh           shows what the tool does on a small sample disk made on the spot.
# ./run.sh --gui [IMAGE|FOLDER...]  starts the desktop program build/release/pelmor-gui.
set -euo pipefail
# The arguments name files relative to the caller's folder, so this script stays there;
# the build script changes to the checkout in its own process.
root=$(cd "$(dirname "$0")" && pwd)
# Build messages go to standard error so that standard output is the program's alone.
"$root/scripts/build-release.sh" >&2
pelmor="$root/build/release/pelmor"

if [ "${1:-}" = "--gui" ]; then
  shift
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: the desktop program needs a display (DISPLAY or WAYLAND_DISPLAY is not set)" >&2
    exit 1
  fi
  exec "$root/build/release/pelmor-gui" "$@"
fi

if [ $# -gt 0 ]; then
  exec "$pelmor" "$@"
fi

# The sample: a 64 MiB raw disk first filled with random bytes (the "old data" a guest
# leaves in its free space), then formatted as ext4 holding a few files. mkfs must not
# discard, or it would punch the old data out itself.
sample=$(mktemp -d "${TMPDIR:-/tmp}/pelmor-sample.XXXXXX")
trap 'rm -rf "$sample"' EXIT
mkdir "$sample/files"
head -c 6M /dev/urandom > "$sample/files/photos.bin"
head -c 2M /dev/urandom > "$sample/files/music.bin"
printf 'Tallowbrook Pellimor sample file\n' > "$sample/files/readme.txt"
head -c 64M /dev/urandom > "$sample/disk.img"
mkfs.ext4 -q -F -E nodiscard -L sample -d "$sample/files" "$sample/disk.img" >/dev/null

cd "$sample"
echo "A sample disk: $sample/disk.img (64 MiB raw, ext4 with 8 MiB of files,"
echo "free space full of old random data)."
echo
echo "\$ pelmor analyse disk.img"
"$pelmor" analyse disk.img
echo
echo "\$ pelmor trim disk.img trimmed.qcow2"
"$pelmor" trim disk.img trimmed.qcow2
echo
echo "Sizes on disk:"
du -h --apparent-size disk.img trimmed.qcow2 | sed 's/^/  apparent /'
du -h disk.img trimmed.qcow2 | sed 's/^/  on disk  /'
