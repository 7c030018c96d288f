#pragma once
// Longhand property readers: for every property that is not a shorthand, which value reader
// runs and what is stored (keyword indexes, lengths, colours, numbers, texts, grid lines
// and track lists). A value a reader refuses stores nothing and leaves an earlier value of
// the property in place. Internal properties that shorthands fill (the -x/-y corner radii,
// background-position-x/-y, the base URLs) get no reader: declared directly they store
// nothing.
#include <cstdint>

#include "tavra/css/style.h"

namespace tavra {

// Grid track lists stop growing at this many lengths, however many repeat()s they hold.
constexpr int32_t kMaxGridTracks = 1000;

// Registers every longhand reader with RegisterPropertyReader. Registering replaces, so a
// second call leaves the same table.
void RegisterLonghandReaders();

// Clamps into the 32-bit range first, then rounds to the nearest integer (numbers reach
// here as large as 1e30).
int32_t RoundToInt32(double number);

}  // namespace tavra
