// A picture cairo cannot draw stays inside its own box: the page around it and the pictures
// after it are drawn, and the bitmap can still be written.
#include <gtest/gtest.h>

#include <cairo.h>

#include <sstream>
#include <string>

#include "tavra/cairo/canvas.h"
#include "tavra/cairo/nativecontainer.h"
#include "tavra/cairo/pagerender.h"
#include "tavra/document/document.h"
#include "tests/tavra/cairo/cairotest.h"

namespace tavra {
namespace {

using cairotest::Near;
using cairotest::PixelAt;
using cairotest::TRgba;

// Pictures whose drawing leaves a cairo context in an error state.
const char* const kFaultyPictures[] = {
    // A pattern tile a millionth of a pixel wide.
    "<svg width=200 height=40><defs><pattern id=p width=0.000001 height=0.000001 patternUnits=userSpaceOnUse>"
    "<rect width=0.0000005 height=0.0000005 fill=red /></pattern></defs><rect width=200 height=40 fill=url(#p) /></svg>",
    // A stroke as wide as a float allows round a circle as large.
    "<svg width=200 height=40><circle cx=50 cy=20 r=1e38 stroke=red stroke-width=1e38 fill=none /></svg>",
    // The same as a picture of an img element.
    "<img width=200 height=40 src=\"data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' width='200' "
    "height='40'><circle cx='50' cy='20' r='1e38' stroke='red' stroke-width='1e38' fill='none'/></svg>\">",
};

TEST(PictureFaults, APictureThatFailsLeavesThePageDrawn) {
  for (const char* picture : kFaultyPictures) {
    SCOPED_TRACE(picture);
    const std::string html = std::string(
                                 "<html><body style=\"margin:0;background:#fff\">"
                                 "<div style=\"height:20px;background:rgb(0,0,255)\"></div>") +
                             "<div style=\"height:40px\">" + picture +
                             "</div>"
                             "<div style=\"height:20px;background:rgb(0,128,0)\"></div>"
                             "<svg width=50 height=20 style=\"display:block\"><rect width=50 height=20 "
                             "fill=\"rgb(255,0,255)\"/></svg></body></html>";
    TTavraCairoCanvas canvas;
    TTavraNativeContainer host(&canvas);
    host.ViewportWidth = 300;
    host.ViewportHeight = 100;
    TTavraRenderedPage page = RenderPageToBitmap(html, host, canvas, 300, 100, 4096);
    ASSERT_TRUE(page.Rendered);
    ASSERT_NE(canvas.BitmapSurface(), nullptr);
    EXPECT_EQ(cairo_surface_status(canvas.BitmapSurface()), CAIRO_STATUS_SUCCESS);
    ASSERT_NE(canvas.Context(), nullptr);
    EXPECT_EQ(cairo_status(canvas.Context()), CAIRO_STATUS_SUCCESS);
    // What comes before, the picture's box left blank, what comes after, and the next picture.
    EXPECT_TRUE(Near(PixelAt(canvas, 10, 10), TRgba{0, 0, 255, 255}, 0));
    EXPECT_TRUE(Near(PixelAt(canvas, 250, 40), TRgba{255, 255, 255, 255}, 0));
    EXPECT_TRUE(Near(PixelAt(canvas, 10, 70), TRgba{0, 128, 0, 255}, 0));
    EXPECT_TRUE(Near(PixelAt(canvas, 10, 90), TRgba{255, 0, 255, 255}, 0));
    // And the bitmap is written out.
    std::ostringstream png;
    canvas.SaveBitmapPng(png);
    EXPECT_GT(png.str().size(), 8u);
    canvas.EndBitmap();
  }
}

}  // namespace
}  // namespace tavra
