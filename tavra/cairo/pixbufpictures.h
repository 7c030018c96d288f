#pragma once
// JPEG and BMP pictures, read from memory by the platform's image library (gdk-pixbuf). The
// size the file's header declares is checked against the canvas cap before anything is
// decoded, as the other decoders do.
#include <cstdint>
#include <string_view>

#include "tavra/host/canvas.h"

namespace tavra {

// The width and height a JPEG (from its first frame header) or BMP header declares; false
// when the header is cut short or malformed.
bool ReadJpegSize(std::string_view bytes, int32_t& width, int32_t& height);
bool ReadBmpSize(std::string_view bytes, int32_t& width, int32_t& height);

// A JPEG or BMP picture as a canvas image (premultiplied); 0 when it cannot be read or
// declares more pixels than the canvas takes.
TTavraImageHandle DecodePixbufPicture(TTavraCanvas* canvas, std::string_view bytes);

}  // namespace tavra
