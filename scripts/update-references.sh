#!/bin/sh
# Redraws the committed reference pictures of rendered pages (tests/data/tavra/render/*.png,
# tests/data/gui/pages/*.png) with this tree's own renderer, stamped with the page each was
# drawn from. Look at every changed picture before committing, and commit them on their own.
#   scripts/update-references.sh [BUILD_DIR]     (default build/test, configured and built)
set -e
build=${1:-build/test}
cmake --build "$build" --target test_tavra_cairo test_gui_pagerefs_test tavra-render
cd "$build"
PELMOR_UPDATE_REFERENCES=1 ctest -R 'RenderReferences|PageReferences' --output-on-failure
