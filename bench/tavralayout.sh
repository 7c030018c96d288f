#!/usr/bin/env bash
# bench/tavralayout.sh [FILE...]   times parsing, styling, layout and freeing of large pages.
# Without arguments it uses the Node.js API reference (Debian's nodejs-doc, installed when
# missing): one 8 MB page of real documentation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
"$root/scripts/build-release.sh" >&2
if [ $# -eq 0 ]; then
  pelmor_install_packages nodejs-doc
  set -- /usr/share/doc/nodejs/api/all.html
fi
exec "$root/build/release/bench_tavralayout" "$@"
