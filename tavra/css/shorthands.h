#pragma once
// Shorthand properties: a shorthand is never stored under its own id. Its reader splits the
// value and stores the longhands it sets, each with the next order and the declaration's
// importance; refusal is all or nothing, except text-decoration, text-emphasis and
// grid-column/grid-row, which store what they read as they go. The shorthand table lists
// each shorthand's longhands in order for inherit. Background values are lists with one
// entry per comma-separated layer.
#include <cstdint>

#include "tavra/css/style.h"

namespace tavra {

// Registers the shorthand table (RegisterShorthand) and every shorthand reader
// (RegisterPropertyReader). Registering replaces, so a second call leaves the same tables.
void RegisterShorthandReaders();

}  // namespace tavra
