// The native host container: URL resolution, the picture sources and their caches, the
// failure back-off, local files that are no regular files, fetching only through the hook,
// style-sheet import, fonts, list markers, background layers and text reaching the canvas.
#include "tavra/cairo/nativecontainer.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "tavra/cairo/canvas.h"
#include "tavra/cairo/pixbufpictures.h"
#include "tavra/css/fonts.h"
#include "tavra/document/document.h"
#include "tavra/host/recordingcanvas.h"
#include "tavra/images/stream.h"
#include "tests/tavra/cairo/cairotest.h"

namespace tavra {
namespace {

using cairotest::PixelAt;
using cairotest::Rgb;
using cairotest::TRgba;

// A folder of its own for each instance, removed with its contents when the instance goes out of
// scope, also after a failed assertion returns early from a test.
class TTempFolder {
 public:
  TTempFolder() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tavra-host-XXXXXX";
    if (mkdtemp(pattern)) Path = pattern;
  }
  ~TTempFolder() {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string operator/(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};

// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// the function returns. Binary mode keeps them unchanged.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A width x height PNG of one colour, written by cairo.
std::string PngBytes(int width, int height, double r, double g, double b) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  // Cairo hands over the PNG in pieces; the callback appends each to the string passed as closure.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(surface);
  return out;
}

// A 1 x 1 GIF of frames frames (black, white palette).
std::string GifBytes(int frames) {
  // The length is given because the bytes include zeros, at which construction from a plain
  // character pointer would stop.
  std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19);
  gif += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  // Each frame appends the same blocks, so the files for one and for three frames differ only in
  // how often these are repeated.
  for (int i = 0; i < frames; ++i) {
    gif += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
    gif += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
    gif += std::string("\x02\x02\x44\x01\x00", 5);
  }
  gif += ";";
  return gif;
}

// Escapes every byte, letters included, so that no byte of the picture can be read as URL syntax:
// 0x89 becomes %89.
std::string DataUri(const std::string& bytes) {
  std::string out = "data:image/png,";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

TEST(NativeContainerUrls, ResolveUrlTable) {
  TTavraRecordingCanvas canvas;
  TTavraNativeContainer host(&canvas);
  struct TCase {
    const char* Url;
    const char* Base;
    const char* Expected;
  } cases[] = {
      {"img/a.png", "https://example.org/docs/page.html", "https://example.org/docs/img/a.png"},
      {"../x.css", "http://example.org/a/b/c.html", "http://example.org/a/x.css"},
      {"img/a.png", "/home/user/pages", "/home/user/pages/img/a.png"},
      {"img/a.png", "/home/user/pages/", "/home/user/pages/img/a.png"},
      {"//cdn.example/x.png", "/home/user", "https://cdn.example/x.png"},
      {"C:\\pics\\a%20b.png", "/base", "C:\\pics\\a b.png"},
      {"/abs/a%20b.png", "/base", "/abs/a b.png"},
      {"100%.png", "", "100%.png"},
      {"a%2", "", "a%2"},
      {"a%20b.png", "", "a b.png"},
      {"mailto:someone", "/base", "/base/mailto:someone"},
      {"ftp://host/f", "/base", "ftp://host/f"},
      {"", "/base", "/base/"},
  };
  for (const auto& c : cases) EXPECT_EQ(host.ResolveUrl(c.Url, c.Base), c.Expected) << c.Url << " against " << c.Base;
  // An empty base argument falls back to the document's base URL.
  host.BaseUrl = "/srv/site";
  EXPECT_EQ(host.ResolveUrl("a.png", ""), "/srv/site/a.png");
  // Names starting with # or @ and data URLs are picture sources in themselves and are not joined
  // to the base. A lone # names no picture and is resolved like any relative URL.
  EXPECT_EQ(host.ResolveImageSource("#logo", "/x"), "#logo");
  EXPECT_EQ(host.ResolveImageSource("@ICON", "/x"), "@ICON");
  EXPECT_EQ(host.ResolveImageSource("#", "/x"), "/x/#");
  EXPECT_EQ(host.ResolveImageSource("data:,x", "/x"), "data:,x");
}

TEST(NativeContainerUrls, SchemesAndSniffing) {
  struct TSchemeCase {
    const char* Text;
    bool Http, Scheme;
  } schemes[] = {{"http://a", true, true},   {"http://", false, true}, {"https://", true, true}, {"HTTP://abc", false, true},
                 {"file:///x", false, true}, {"c:/x", false, false},    {"DATA:,x", false, false},
                 {"/a/b", false, false},     {"ab:", false, true}};
  for (const auto& c : schemes) {
    EXPECT_EQ(IsHttpUrl(c.Text), c.Http) << c.Text;
    EXPECT_EQ(IsSchemeUrl(c.Text), c.Scheme) << c.Text;
  }
  // The format comes from the first bytes alone. A byte order mark before <svg is skipped, and a
  // RIFF file is WebP only once all of WEBP is there: the 11-byte row ends one letter short and
  // stays unknown. Rows with zero bytes give their length, since the literal would otherwise end
  // at the first zero.
  struct TSniffCase {
    std::string Bytes;
    int32_t Format;
  } sniffs[] = {{"\x89PNG\r\n", sifPng},
                {"\xff\xd8\xff\xe0", sifJpeg},
                {std::string("BM\0\0", 4), sifBmp},
                {"GIF89a", sifGif},
                {"<svg ", sifSvg},
                {"<?xml", sifSvg},
                {"\xef\xbb\xbf<svg", sifSvg},
                {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), sifWebP},
                {std::string("RIFF\0\0\0\0WEB", 11), sifUnknown},
                {"<ht", sifUnknown},
                {"<html", sifUnknown}};
  for (const auto& c : sniffs) {
    TTavraMemoryStream stream(c.Bytes.data(), c.Bytes.size());
    stream.SetPosition(0);
    EXPECT_EQ(SniffImageFormat(&stream), c.Format) << c.Bytes;
    // Sniffing puts the stream back where it was, so a decoder can read the picture from its first
    // byte.
    EXPECT_EQ(stream.GetPosition(), 0);
  }
}

// Pictures on the real canvas.
class NativeContainerImages : public ::testing::Test {
 protected:
  // The canvas is declared before the host that is built with its address, so it is also destroyed
  // after the host.
  TTavraCairoCanvas canvas;
  TTavraNativeContainer host{&canvas};
  // The time in seconds that the host sees. Tests move it by hand, so no test has to wait for the
  // back-off.
  double now = 1000;
  TTempFolder dir;
  void SetUp() override {
    // The lambda reads the member at each call, so adding to it is enough to let time pass.
    host.Clock = [this] { return now; };
  }
  // Asks for the size only, which makes the host load the picture. The tests read a width of 0 as
  // not loaded.
  float WidthOf(const std::string& source, const std::string& base = "") {
    TTavraSizeF size;
    host.GetImageSize(source, base, size);
    return size.Width;
  }
};

// Each source form delivers a picture of another width, so the number alone tells which one came
// back: 7 from the file, 5 from the URL, 4 from the resource, 9 from the registered image and 6
// from the data URL.
TEST_F(NativeContainerImages, EachSourceFormLoadsAndIsDecodedOnce) {
  WriteFile(dir / "a.png", PngBytes(7, 3, 1, 0, 0));
  int fetches = 0;
  host.OnFetchUrl = [&](TTavraNativeContainer*, const std::string& url, std::string& bytes, bool& success) {
    ++fetches;
    if (url == "https://example.org/pics/b.png") {
      bytes = PngBytes(5, 2, 0, 1, 0);
      success = true;
    }
  };
  int resources = 0;
  host.OnLoadResource = [&](const std::string& name, std::string& bytes) {
    ++resources;
    // The name arrives without the @ that marks a resource in the source.
    if (name != "ICON_PNG") return false;
    bytes = PngBytes(4, 4, 0, 0, 1);
    return true;
  };
  // Registered under the plain name and asked for with a # before it.
  host.AddImage("logo", PngBytes(9, 9, 1, 1, 0));
  EXPECT_EQ(WidthOf("a.png", dir.Path), 7);
  EXPECT_EQ(WidthOf("pics/b.png", "https://example.org/index.html"), 5);
  EXPECT_EQ(WidthOf("@ICON_PNG"), 4);
  EXPECT_EQ(WidthOf("#logo"), 9);
  EXPECT_EQ(WidthOf(DataUri(PngBytes(6, 1, 1, 1, 1))), 6);
  EXPECT_FALSE(host.HasPendingImage("#logo"));
  // Every later request is a cache look-up.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WidthOf("pics/b.png", "https://example.org/index.html"), 5);
    EXPECT_EQ(WidthOf("@ICON_PNG"), 4);
  }
  // The first request and the three in the loop make four, yet each hook ran only once.
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(resources, 1);
  // A reload keeps what the host registered and decodes everything else anew.
  const TTavraImageHandle logo = host.LoadImage("#logo", "", false);
  host.ClearImageCaches();
  EXPECT_TRUE(host.IsCached("#logo"));
  EXPECT_FALSE(host.IsCached("https://example.org/pics/b.png"));
  // The same handle as before the reload, so a handle already given out for a registered picture
  // remains usable.
  EXPECT_EQ(host.LoadImage("#logo", "", false), logo);
  EXPECT_EQ(WidthOf("pics/b.png", "https://example.org/index.html"), 5);
  EXPECT_EQ(fetches, 2);
}

// The file on disk is logo.png. The part from ? or # on is dropped from a local path before the
// file is opened, whether the path is relative or absolute; a file that does not exist still gives
// nothing.
TEST_F(NativeContainerImages, LocalPicturesIgnoreQueryAndFragment) {
  WriteFile(dir / "logo.png", PngBytes(6, 2, 0, 0, 1));
  EXPECT_EQ(WidthOf("logo.png?v=3", dir.Path), 6);
  EXPECT_EQ(WidthOf("logo.png#top", dir.Path), 6);
  EXPECT_EQ(WidthOf(dir / "logo.png?x#y"), 6);
  EXPECT_EQ(WidthOf("missing.png?v=3", dir.Path), 0);
}

// The hook counts how often the host really tries. The failure at 1000 answers the request at
// 1004.9 without a new try; at 1005.1 the five seconds are over and the hook runs again.
TEST_F(NativeContainerImages, FailuresBackOffForFiveSeconds) {
  int resources = 0;
  host.OnLoadResource = [&](const std::string&, std::string&) {
    ++resources;
    return false;
  };
  EXPECT_EQ(host.LoadImage("@ICON_SVG_MISSING", "", false), 0u);
  now += 4.9;
  EXPECT_EQ(host.LoadImage("@ICON_SVG_MISSING", "", false), 0u);
  EXPECT_EQ(resources, 1);
  now += 0.2;  // 5.1 seconds after the failure (the second ask did not move it)
  EXPECT_EQ(host.LoadImage("@ICON_SVG_MISSING", "", false), 0u);
  EXPECT_EQ(resources, 2);
  // A reload forgets failures.
  host.ClearImageCaches();
  EXPECT_EQ(host.LoadImage("@ICON_SVG_MISSING", "", false), 0u);
  EXPECT_EQ(resources, 3);
  // Registering an image forgets them too.
  host.AddImage("x", "not a picture");
  // The clock has not moved since the last failure, so a fourth call can only come from AddImage
  // having dropped the failures, even though its bytes are no picture.
  EXPECT_EQ(host.LoadImage("@ICON_SVG_MISSING", "", false), 0u);
  EXPECT_EQ(resources, 4);
}

TEST_F(NativeContainerImages, NoNetworkAndNoFileUrlWithoutTheHook) {
  WriteFile(dir / "a.png", PngBytes(2, 2, 1, 0, 0));
  // The file exists, but a file: URL is never read from disk.
  for (const std::string& source :
       std::vector<std::string>{"http://example.org/a.png", "https://example.org/a.png", "file://" + dir / "a.png"})
    EXPECT_EQ(host.LoadImage(source, "", false), 0u) << source;
  std::vector<std::string> asked;
  // With a hook set, a file: URL goes to it like any other URL. Reporting success without bytes
  // still counts as a failure.
  host.OnFetchUrl = [&](TTavraNativeContainer*, const std::string& url, std::string&, bool& success) {
    asked.push_back(url);
    success = true;  // but nothing delivered: a failure
  };
  // The loop above left the file: URL marked as failed and the clock stands still, so without this
  // the host would answer from the back-off and not ask the hook.
  host.ClearImageCaches();
  EXPECT_EQ(host.LoadImage("file://" + dir / "a.png", "", false), 0u);
  EXPECT_EQ(asked, std::vector<std::string>{"file://" + dir / "a.png"});
}

// A page naming something that is not a regular file, or one too large, gets none at once:
// nothing blocks on a FIFO without a writer, nothing reads /dev/zero without end.
TEST_F(NativeContainerImages, LocalSourcesOnlyRegularFilesUpToTheCap) {
  // Four paths that exist but must not be read: a FIFO, a device, a folder and an oversized file.
  const std::string fifo = dir / "fifo", huge = dir / "huge.png", folder = dir / "folder";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  {
    // The block closes the stream, so the PNG is on disk before the file is extended.
    std::ofstream(huge, std::ios::binary) << PngBytes(1, 1, 0, 0, 0);
  }
  // Extends the file to 2^40 bytes, by a hole where the file system supports it. It still begins
  // with a complete PNG, so its size is the only reason to refuse it.
  ASSERT_EQ(truncate(huge.c_str(), int64_t(1) << 40), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), folder, huge}) {
    EXPECT_EQ(host.LoadImage(path, "", false), 0u) << path;
    EXPECT_TRUE(host.HasFailed(path)) << path;
    // The text starts out filled to show that a failed import empties it, while the base stays as
    // the caller set it.
    std::string text = "left over", base = "/";
    host.ImportCss(text, path, base);
    EXPECT_EQ(text, "") << path;
    EXPECT_EQ(base, "/") << path;
  }
  // Failed imports leave no entry behind.
  EXPECT_EQ(host.CssCacheCount(), 0u);
  // Font files are read the same way: the face fails, the family stays as written.
  auto document = TTavraDocument::CreateFromHtml("<p>x</p>", &host, "", "");
  ASSERT_TRUE(document);
  // The registry is filled by hand, so the faces reach CreateFont without a style sheet. All four
  // entries share the family Odd, and each has one unreadable source.
  document->FontFaces = std::make_unique<TTavraFontFaceRegistry>();
  for (const std::string& path : {fifo, std::string("/dev/zero"), folder, huge}) {
    auto entry = std::make_unique<TTavraFontFaceEntry>();
    entry->Family = "Odd";
    entry->Sources.push_back({path, ""});
    document->FontFaces->Entries.push_back(std::move(entry));
  }
  TTavraFontDescription description;
  description.Family = "'Odd', serif";
  description.Size = 16;
  description.Weight = 400;
  TTavraFontMetrics metrics{};
  const TTavraFontHandle font = host.CreateFont(description, document.get(), metrics);
  // A font still comes back, though none of the faces for Odd could be loaded.
  EXPECT_NE(font, 0u);
  for (const auto& entry : document->FontFaces->Entries) {
    // LoadTried tells a face that was attempted and failed from one never asked for, so this shows
    // that all four paths were reached.
    EXPECT_TRUE(entry->LoadTried);
    EXPECT_FALSE(entry->Loaded);
  }
  host.DeleteFont(font);
}

// A GIF of several frames goes to the animation cache and LoadImage returns its first frame. A GIF
// of one frame is an ordinary picture: it has no animation, sits in the picture cache and does not
// trigger OnAnimationLoaded.
TEST_F(NativeContainerImages, AnimationsAndStillGifs) {
  WriteFile(dir / "three.gif", GifBytes(3));
  WriteFile(dir / "one.gif", GifBytes(1));
  std::vector<std::string> loaded;
  host.OnAnimationLoaded = [&](TTavraNativeContainer*, const std::string& key, TTavraAnimatedImage*) {
    loaded.push_back(key);
  };
  const std::string three = dir / "three.gif", one = dir / "one.gif";
  const TTavraImageHandle frame0 = host.LoadImage(three, "", false);
  ASSERT_NE(frame0, 0u);
  TTavraAnimatedImage* animation = host.GetAnimation(three, "");
  ASSERT_NE(animation, nullptr);
  EXPECT_EQ(animation->FrameCount(), 3);
  EXPECT_EQ(animation->GetFrame(0).Image, frame0);
  EXPECT_TRUE(host.IsAnimationCached(three));
  // An animated picture is in one cache only, so code that asks IsCached alone does not see it.
  EXPECT_FALSE(host.IsCached(three));
  EXPECT_EQ(loaded, std::vector<std::string>{three});
  EXPECT_NE(host.LoadImage(one, "", false), 0u);
  EXPECT_EQ(host.GetAnimation(one, ""), nullptr);
  EXPECT_TRUE(host.IsCached(one));
  // An animation the host still shows waits in the retired list when a reload drops it.
  bool shown = true;
  // Stands in for a host that is still playing the animation; clearing the flag later ends the
  // use.
  host.OnAnimationInUse = [&](TTavraAnimatedImage* a) { return shown && a == animation; };
  host.ClearImageCaches();
  EXPECT_EQ(host.RetiredCount(), 1u);
  EXPECT_EQ(host.GetAnimation(three, ""), nullptr);
  // Frees only the retired animations that the hook reports as unused, so this first call leaves
  // the list as it is and the next one empties it.
  host.RetireAnimations(false);
  EXPECT_EQ(host.RetiredCount(), 1u);
  shown = false;
  host.RetireAnimations(false);
  EXPECT_EQ(host.RetiredCount(), 0u);
  // The hooks for playing: none without them, the host's cursor with them.
  EXPECT_EQ(host.StartAnimation(nullptr, animation), nullptr);
}

// A 24-bit BMP, rows stored bottom up unless topDown; pixels given top row first as RGB.
std::string BmpBytes(int width, int height, const std::vector<TRgba>& pixels, bool topDown = false) {
  // Rows are padded to a multiple of four bytes: two pixels take 6 bytes and are stored in 8,
  // three take 9 and are stored in 12.
  const int rowBytes = (width * 3 + 3) / 4 * 4;
  // Appends the low n bytes of v, lowest first: 54 in four bytes is 36 00 00 00.
  auto le = [](std::string& out, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string out = "BM";
  // The 54 is the number of bytes written before the first row. A 2 x 2 picture has 54 + 8 * 2 =
  // 70 bytes in all.
  le(out, 54 + rowBytes * height, 4);
  le(out, 0, 4);
  le(out, 54, 4);
  le(out, 40, 4);
  le(out, static_cast<uint32_t>(width), 4);
  // A negative height marks rows stored top down. The cast wraps it to its two's complement, so -2
  // is written as FE FF FF FF.
  le(out, static_cast<uint32_t>(topDown ? -height : height), 4);
  le(out, 1, 2);
  le(out, 24, 2);
  le(out, 0, 4);
  le(out, static_cast<uint32_t>(rowBytes * height), 4);
  le(out, 2835, 4);
  le(out, 2835, 4);
  le(out, 0, 4);
  le(out, 0, 4);
  for (int r = 0; r < height; ++r) {
    // Picks the source row for each stored row: with height 2 and bottom-up order, row 1 is
    // written first and row 0 last.
    const int y = topDown ? r : height - 1 - r;
    std::string row;
    for (int x = 0; x < width; ++x) {
      const TRgba& p = pixels[static_cast<size_t>(y * width + x)];
      // Each pixel is stored as blue, green, red, the reverse of the order in TRgba.
      row += static_cast<char>(p.B);
      row += static_cast<char>(p.G);
      row += static_cast<char>(p.R);
    }
    row.resize(static_cast<size_t>(rowBytes), '\0');
    out += row;
  }
  return out;
}

// JPEG and BMP files load through the platform's reader, whatever their names say; a
// header that declares more pixels than the canvas takes is refused before decoding.
TEST_F(NativeContainerImages, JpegAndBmpPicturesLoadByTheirContent) {
  // The iterators read the whole file. The JPEG is then saved under a .png name, so it loads only
  // if the content decides and not the extension.
  std::ifstream in(std::string(PELMOR_SOURCE_DIR) + "/tests/data/tavra/pictures/solid-16x8.jpg", std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened would give an empty string; stopping here keeps that apart
  // from a decoding failure.
  ASSERT_GT(jpeg.size(), 100u);
  WriteFile(dir / "photo.png", jpeg);
  const TRgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, grey{10, 20, 30, 255};
  // Four different colours show a flip in either direction, and unequal channels show a swap of
  // red and blue. Both files describe the same picture in opposite row orders.
  WriteFile(dir / "up.bmp", BmpBytes(2, 2, {red, green, blue, grey}));
  WriteFile(dir / "down.bmp", BmpBytes(2, 2, {red, green, blue, grey}, true));
  EXPECT_EQ(WidthOf(dir / "photo.png"), 16);
  TTavraSizeF size;
  host.GetImageSize(dir / "up.bmp", "", size);
  EXPECT_EQ(size.Width, 2);
  EXPECT_EQ(size.Height, 2);
  canvas.BeginBitmap(40, 20, Rgb(255, 255, 255));
  // Clip, border box and tile are one rectangle, so the picture fills exactly the area asked for.
  // The bitmaps are drawn at their own size of 2 x 2, which allows the zero tolerance below.
  auto draw = [&](const std::string& source, float x, float y, float w, float h) {
    TTavraBackgroundPaint layer;
    layer.ClipBox = layer.BorderBox = layer.TileRect = {x, y, w, h};
    layer.Repeat = 3;  // no-repeat
    host.DrawImage(0, layer, source, "", 0);
  };
  draw(dir / "photo.png", 0, 0, 16, 8);
  draw(dir / "up.bmp", 20, 0, 2, 2);
  draw(dir / "down.bmp", 30, 0, 2, 2);
  // The JPEG's colour within its compression's error.
  EXPECT_TRUE(cairotest::Near(PixelAt(canvas, 8, 4), TRgba{200, 30, 60, 255}, 6)) << PixelAt(canvas, 8, 4).R;
  // Both bitmaps have to come out the same way up, with red at the top left.
  for (int x : {20, 30}) {
    EXPECT_TRUE(cairotest::Near(PixelAt(canvas, x, 0), red, 0)) << x;
    EXPECT_TRUE(cairotest::Near(PixelAt(canvas, x + 1, 0), green, 0)) << x;
    EXPECT_TRUE(cairotest::Near(PixelAt(canvas, x, 1), blue, 0)) << x;
    EXPECT_TRUE(cairotest::Near(PixelAt(canvas, x + 1, 1), grey, 0)) << x;
  }
  canvas.EndBitmap();
}

TEST(PixbufPictures, HeadersAreReadAndOversizedPicturesRefused) {
  int32_t w = 0, h = 0;
  std::ifstream in(std::string(PELMOR_SOURCE_DIR) + "/tests/data/tavra/pictures/solid-16x8.jpg", std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(ReadJpegSize(jpeg, w, h));
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 8);
  // Twenty bytes end before the size can be read, so the reader reports failure instead of
  // guessing.
  EXPECT_FALSE(ReadJpegSize(jpeg.substr(0, 20), w, h));
  // Top down, so the stored height is -2; the reader has to report 2.
  const std::string bmp = BmpBytes(3, 2, std::vector<TRgba>(6, TRgba{1, 2, 3, 255}), true);
  ASSERT_TRUE(ReadBmpSize(bmp, w, h));
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_FALSE(ReadBmpSize(bmp.substr(0, 20), w, h));
  // 60000 x 60000 declared in the frame header (and 40000 x 40000 in a BMP): refused by the
  // header alone, so nothing of the size is ever allocated.
  TTavraCairoCanvas canvas;
  // Searches for the marker FF C0, starting after the two bytes that open the file. The position
  // is found and not fixed because the segments before it vary in length.
  size_t sof = 2;
  while (sof + 1 < jpeg.size() && !(uint8_t(jpeg[sof]) == 0xFF && uint8_t(jpeg[sof + 1]) == 0xC0)) ++sof;
  // Keeps the writes up to sof + 8 inside the string, also when the marker was not found.
  ASSERT_LT(sof + 9, jpeg.size());
  // Height and width are stored high byte first, at 5 and 7 bytes after the marker: EA 60 is
  // 60000.
  jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(0xEA);
  jpeg[sof + 6] = jpeg[sof + 8] = static_cast<char>(0x60);
  // The header reader still accepts the changed file and reports its size, so the refusal below
  // comes from the limit and not from a damaged header.
  ASSERT_TRUE(ReadJpegSize(jpeg, w, h));
  EXPECT_EQ(w, 60000);
  EXPECT_EQ(DecodePixbufPicture(&canvas, jpeg), 0u);
  std::string huge = bmp;
  // BMP numbers are stored low byte first, with the width at 18 and the height at 22: 40 9C is
  // 40000.
  huge[18] = huge[22] = static_cast<char>(0x40);
  huge[19] = huge[23] = static_cast<char>(0x9C);
  // The upper height bytes are FF from the negative height and have to be cleared; those of the
  // width are zero already.
  huge[24] = huge[25] = 0;
  EXPECT_EQ(DecodePixbufPicture(&canvas, huge), 0u);
  // The unchanged bitmap decodes, so the refusal above is due to the size alone.
  const TTavraImageHandle small = DecodePixbufPicture(&canvas, bmp);
  EXPECT_NE(small, 0u);
  canvas.DeleteImage(small);
  EXPECT_EQ(DecodePixbufPicture(&canvas, "not a picture"), 0u);
}

// The tile starts at x = 4, yet x = 1 is red: tiles are laid to the left of it as well, the
// nearest from -6 to 3. The row covers y from 7 to 16, so 6 and 17 stay white, and the clip box
// ends the row before x = 100.
TEST_F(NativeContainerImages, RepeatXTilesOneRowAcrossTheClipBox) {
  host.AddImage("red", PngBytes(10, 10, 1, 0, 0));
  canvas.BeginBitmap(120, 60, Rgb(255, 255, 255));
  TTavraBackgroundPaint layer;
  layer.ClipBox = {0, 0, 100, 50};
  layer.BorderBox = layer.ClipBox;
  layer.TileRect = {4, 7, 10, 10};
  layer.Repeat = 1;
  host.DrawImage(0, layer, "#red", "", 0);
  const TRgba red{255, 0, 0, 255}, white{255, 255, 255, 255};
  struct TProbe {
    int X, Y;
    TRgba Colour;
  } probes[] = {{1, 8, red},  {50, 7, red},    {99, 16, red},  {50, 6, white},
                {50, 17, white}, {100, 10, white}, {110, 10, white}};
  for (const auto& p : probes) EXPECT_TRUE(cairotest::Near(PixelAt(canvas, p.X, p.Y), p.Colour, 2)) << p.X << "," << p.Y;
  // Every state saved while drawing has been restored, so no clip remains for the next call.
  EXPECT_EQ(canvas.StateCount(), 0);
  canvas.EndBitmap();
}

// No repeat: the picture once at its tile, cut by the rounded clip box.
TEST_F(NativeContainerImages, RoundedClipCutsTheCorners) {
  host.AddImage("red", PngBytes(40, 40, 1, 0, 0));
  canvas.BeginBitmap(60, 60, Rgb(255, 255, 255));
  TTavraBackgroundPaint layer;
  layer.ClipBox = {10, 10, 40, 40};
  layer.BorderBox = layer.ClipBox;
  // The tile is larger than both the 40 x 40 picture and the clip box. Red at (48, 11) shows that
  // the picture was scaled to the tile, since at its own size it would end at 40.
  layer.TileRect = {0, 0, 60, 60};
  layer.Repeat = 3;
  // Only two opposite corners are rounded. The centre of pixel (11, 11) lies about 19 from the
  // corner circle's centre at (25, 25), beyond the radius of 15, and stays white; (48, 11) sits in
  // a square corner and is red.
  layer.Radii.TopLeftX = layer.Radii.TopLeftY = layer.Radii.BottomRightX = layer.Radii.BottomRightY = 15;
  host.DrawImage(0, layer, "#red", "", 0);
  const TRgba red{255, 0, 0, 255}, white{255, 255, 255, 255};
  struct TProbe {
    int X, Y;
    TRgba Colour;
  } probes[] = {{11, 11, white}, {48, 48, white}, {48, 11, red}, {11, 48, red},
                {30, 30, red},   {5, 30, white},  {30, 52, white}};
  for (const auto& p : probes) EXPECT_TRUE(cairotest::Near(PixelAt(canvas, p.X, p.Y), p.Colour, 2)) << p.X << "," << p.Y;
  EXPECT_EQ(canvas.StateCount(), 0);
  canvas.EndBitmap();
}

// The border box spans x from 10 to 49 and the clip from 10 to 39. The last blue pixel is
// therefore (39, 49), and (40, 30) stays white though it lies inside the border box.
TEST_F(NativeContainerImages, SolidFillCoversTheBorderBoxInsideTheClip) {
  canvas.BeginBitmap(100, 100, Rgb(255, 255, 255));
  TTavraBackgroundPaint layer;
  layer.BorderBox = {10, 20, 40, 30};
  layer.ClipBox = {10, 20, 30, 30};  // the clip cuts the right ten pixels
  host.DrawSolidFill(0, layer, Rgb(0, 0, 255));
  host.DrawSolidFill(0, layer, Rgb(255, 0, 0, 0));  // alpha 0 paints nothing
  const TRgba blue{0, 0, 255, 255}, white{255, 255, 255, 255};
  struct TProbe {
    int X, Y;
    TRgba Colour;
  } probes[] = {{10, 20, blue}, {39, 49, blue}, {40, 30, white}, {9, 30, white}, {20, 19, white}, {20, 50, white}};
  for (const auto& p : probes) EXPECT_TRUE(cairotest::Near(PixelAt(canvas, p.X, p.Y), p.Colour, 2)) << p.X << "," << p.Y;
  EXPECT_EQ(canvas.StateCount(), 0);
  canvas.EndBitmap();
}

TEST(NativeContainerCalls, ListMarkersAndText) {
  TTavraRecordingCanvas canvas;
  TTavraNativeContainer host(&canvas);
  TTavraListMarker marker;
  marker.Color = MakeWebColor(0, 0, 0, 255);
  marker.Pos = {3, 4, 10, 6};
  struct TCase {
    uint8_t Kind;
    TTavraFontHandle Font;
    // Kind 4 is drawn as text and needs a font: with handle 0 nothing may reach the canvas.
    const char* Expected;  // the start of the logged call, empty for none
  } cases[] = {{1, 0, "strokeellipse"}, {2, 0, "fillellipse"}, {3, 0, "fillrect"}, {4, 7, "text \"12.\""}, {4, 0, ""}};
  for (const auto& c : cases) {
    canvas.Log.clear();
    marker.MarkerType = c.Kind;
    marker.Font = c.Font;
    marker.Index = 12;
    host.DrawListMarker(0, marker);
    if (!*c.Expected) {
      EXPECT_TRUE(canvas.Log.empty()) << int(c.Kind);
      continue;
    }
    ASSERT_EQ(canvas.Log.size(), 1u) << int(c.Kind);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // beginning of the entry.
    EXPECT_EQ(canvas.Log[0].rfind(c.Expected, 0), 0u) << canvas.Log[0];
    // The shapes of kinds 1 to 3 are fitted into a square, so the 10 x 6 box becomes 6 x 6 at the
    // same corner. Text keeps the whole box.
    const char* box = c.Kind <= 3 ? "at 3 4 size 6 6" : "at 3 4 size 10 6";
    EXPECT_NE(canvas.Log[0].find(box), std::string::npos) << canvas.Log[0];
  }
  // Page text with broken UTF-8 reaches the canvas as valid UTF-8.
  canvas.Log.clear();
  // A stray byte and a sequence cut short give one replacement character each, while the three
  // bytes of an encoded surrogate give three. The literal is split after \xff and \x82 because the
  // b and c that follow are hex digits and would be read as part of the escape.
  host.DrawText(0, std::string("a\xff" "b\xe2\x82" "c\xed\xa0\x80", 9), 1, marker.Color, 0, 0, 10, 10);
  ASSERT_EQ(canvas.Log.size(), 1u);
  EXPECT_EQ(canvas.Log[0].rfind("text \"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", 0), 0u)
      << canvas.Log[0];
  EXPECT_EQ(ToValidUtf8("plain \xc3\xa9 text"), "plain \xc3\xa9 text");
  // Measuring replaces broken bytes as drawing does, so the width fits the text that is shown.
  EXPECT_EQ(host.TextWidth(std::string("\xff\xfe", 2), 1), host.TextWidth("\xef\xbf\xbd\xef\xbf\xbd", 1));
}

// Background layers and the state operations reach the canvas balanced: every save has its
// restore, gradients fill the tile inside the clip box, solid colour fills the border box.
TEST(NativeContainerCalls, LayersAndStateReachTheCanvas) {
  // The three boxes have different numbers, so each logged call shows which box it was given.
  TTavraRecordingCanvas canvas;
  TTavraNativeContainer host(&canvas);
  TTavraBackgroundPaint layer;
  layer.BorderBox = {1, 2, 30, 40};
  layer.ClipBox = {3, 4, 20, 25};
  layer.TileRect = {5, 6, 7, 8};
  TTavraLinearGradientLayer linear;
  TTavraRadialGradientLayer radial;
  TTavraConicGradientLayer conic;
  TTavraBorderRadii radii;
  TTavraBorders borders;
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::vector<std::string> Expected;
  } cases[] = {
      {"solid", [&] { host.DrawSolidFill(0, layer, MakeWebColor(1, 2, 3, 255)); },
       {"save", "clipbox at 3 4 size 20 25", "fillroundrect #010203 at 1 2 size 30 40", "restore"}},
      {"linear", [&] { host.DrawLinearGradient(0, layer, linear); },
       {"save", "clipbox at 3 4 size 20 25", "linear gradient at 5 6 size 7 8", "restore"}},
      {"radial", [&] { host.DrawRadialGradient(0, layer, radial); },
       {"save", "clipbox at 3 4 size 20 25", "radial gradient at 5 6 size 7 8", "restore"}},
      {"conic", [&] { host.DrawConicGradient(0, layer, conic); },
       {"save", "clipbox at 3 4 size 20 25", "conic gradient at 5 6 size 7 8", "restore"}},
      {"clip", [&] { host.SetClip(radii, 1, 1, 2, 2); host.DelClip(); }, {"save", "clipbox at 1 1 size 2 2", "restore"}},
      {"borders", [&] { host.DrawBorders(0, borders, true, 1, 2, 3, 4); }, {"borders at 1 2 size 3 4"}},
      {"opacity", [&] { host.PushOpacity(0.5f); host.PopOpacity(); }, {"opacity 0.5", "pop opacity"}},
      {"transparent", [&] { host.DrawSolidFill(0, layer, MakeWebColor(1, 2, 3, 0)); }, {}},
  };
  for (const auto& c : cases) {
    canvas.Log.clear();
    c.Call();
    // The whole log is compared, so a lost restore or an additional call fails as well as a wrong
    // box.
    EXPECT_EQ(canvas.Log, c.Expected) << c.Name;
  }
}

TEST(NativeContainerCalls, TransformText) {
  TTavraRecordingCanvas canvas;
  TTavraNativeContainer host(&canvas);
  // Kind 1 raises only the first character of each word and leaves the rest, so wORLD becomes
  // WORLD; a word opening with a bracket stays as it is. Kinds 2 and 3 change the whole text and
  // may alter its length, as the sharp s becomes SS. Kind 0 changes nothing, and broken UTF-8 is
  // replaced on the way.
  struct TCase {
    const char* Text;
    int32_t Kind;
    const char* Expected;
  } cases[] = {{"hello  wORLD", 1, "Hello  WORLD"},
               {"(hello) world", 1, "(hello) World"},
               {"\xc3\xa9t\xc3\xa9\tx\ny", 1, "\xc3\x89t\xc3\xa9\tX\nY"},
               {"stra\xc3\x9f" "e", 2, "STRASSE"},
               {"\xc3\x89T\xc3\x89", 3, "\xc3\xa9t\xc3\xa9"},
               {"keep", 0, "keep"},
               {"bad\xff", 2, "BAD\xef\xbf\xbd"}};
  for (const auto& c : cases) {
    std::string text = c.Text;
    host.TransformText(text, c.Kind);
    EXPECT_EQ(text, c.Expected) << c.Text;
  }
}

TEST(NativeContainerCalls, ImportCssCachesOnlySuccess) {
  TTavraRecordingCanvas canvas;
  TTavraNativeContainer host(&canvas);
  int fetches = 0;
  bool available = false;
  host.OnFetchUrl = [&](TTavraNativeContainer*, const std::string& url, std::string& bytes, bool& success) {
    ++fetches;
    // Returning without touching success is how the hook reports a failure.
    if (!available || url.rfind("https://example.org/css/site.css", 0) != 0) return;
    // Mixed line ends on purpose: the pair and the lone carriage return both become one line feed,
    // and a last line feed is added where there was none.
    bytes = "p{color:red}\r\nb{}\rq{}";
    success = true;
  };
  // The base goes in as the address to resolve against and comes out as the folder of the imported
  // sheet, but only on success. The failed import below leaves it unchanged, so the second call
  // can use it as it is.
  std::string text, base = "https://example.org/index.html";
  host.ImportCss(text, "css/site.css", base);
  EXPECT_EQ(text, "");
  host.ImportCss(text, "css/site.css", base);
  EXPECT_EQ(fetches, 2);  // a failure is asked again
  available = true;
  for (int i = 0; i < 2; ++i) {
    // Set again before each import, because the one before has replaced it with the sheet's own
    // folder.
    base = "https://example.org/index.html";
    host.ImportCss(text, "css/site.css?v=1#top", base);
    base = "https://example.org/index.html";
    host.ImportCss(text, "css/site.css", base);
    EXPECT_EQ(text, "p{color:red}\nb{}\nq{}\n");
    EXPECT_EQ(base, "https://example.org/css/");
  }
  // Two failed tries and one fetch for each of the two URLs; the second round of the loop is
  // answered from the cache.
  EXPECT_EQ(fetches, 4);  // the plain and the query URL once each
  // A local sheet: its folder is its base.
  TTempFolder dir;
  WriteFile(dir / "local.css", "a{}");
  base = dir.Path;
  host.ImportCss(text, "local.css", base);
  EXPECT_EQ(text, "a{}\n");
  EXPECT_EQ(base, dir.Path + "/");
  // A query or fragment names no part of a local file.
  WriteFile(dir / "theme.css", "t{}");
  base = dir.Path;
  host.ImportCss(text, "theme.css?2022.1", base);
  EXPECT_EQ(text, "t{}\n");
  EXPECT_EQ(base, dir.Path + "/");
  base = dir.Path;
  host.ImportCss(text, "theme.css#x", base);
  EXPECT_EQ(text, "t{}\n");
  host.ClearCssCache();
  EXPECT_EQ(host.CssCacheCount(), 0u);
}

TEST(NativeContainerCalls, MediaFeaturesFontsAndHooks) {
  TTavraRecordingCanvas canvas;
  TTavraNativeContainer host(&canvas);
  TTavraMediaFeatures media;
  // Nothing has been set on the host, so these are its defaults.
  host.GetMediaFeatures(media);
  EXPECT_EQ(media.MediaType, 3);
  EXPECT_EQ(media.Width, 1024);
  EXPECT_EQ(media.Height, 768);
  EXPECT_EQ(media.DeviceWidth, 1024);
  EXPECT_EQ(media.Color, 8);
  EXPECT_EQ(media.Resolution, 96);
  EXPECT_EQ(media.ColorScheme, 0);
  // The desktop's theme counts only under pcsAuto; an explicit light or dark scheme wins over the
  // opposite desktop setting.
  struct TSchemeCase {
    TTavraColorScheme Scheme;
    bool DesktopDark;
    uint8_t Expected;
  } schemes[] = {{TTavraColorScheme::pcsAuto, true, 1},
                 {TTavraColorScheme::pcsAuto, false, 0},
                 {TTavraColorScheme::pcsLight, true, 0},
                 {TTavraColorScheme::pcsDark, false, 1}};
  for (const auto& c : schemes) {
    host.ColorScheme = c.Scheme;
    host.IsSystemDarkTheme = [&] { return c.DesktopDark; };
    host.GetMediaFeatures(media);
    EXPECT_EQ(media.ColorScheme, c.Expected);
  }
  // A document without font faces: the family list reaches the canvas as written.
  canvas.Log.clear();
  TTavraFontDescription description;
  description.Family = "'My Face', serif";
  description.Size = 12;
  TTavraFontMetrics metrics{};
  auto document = TTavraDocument::CreateFromHtml("<p>x</p>", &host, "", "");
  host.DeleteFont(host.CreateFont(description, document.get(), metrics));
  EXPECT_NE(canvas.Text().find("font 2 \"'My Face', serif\" 12"), std::string::npos) << canvas.Text();
  // Hooks: caption, anchors, clicks.
  int captions = 0;
  host.OnCaptionChanged = [&](TTavraNativeContainer*) { ++captions; };
  host.SetCaption("Title");
  EXPECT_EQ(host.Caption, "Title");
  EXPECT_EQ(captions, 1);
  // Without a hook the click is reported as not handled; with one, the hook's own answer is
  // returned.
  EXPECT_FALSE(host.ElementClicked(nullptr));
  host.OnElementClick = [](TTavraNativeContainer*, TTavraElement*) { return true; };
  EXPECT_TRUE(host.ElementClicked(nullptr));
  std::string anchor;
  host.OnAnchorClick = [&](TTavraNativeContainer*, TTavraElement*, const std::string& url) { anchor = url; };
  host.AnchorClicked("#part", nullptr);
  EXPECT_EQ(anchor, "#part");
  TTavraPosition viewport;
  // Only the width is set, so the height keeps its default of 768.
  host.ViewportWidth = 300;
  host.GetViewport(viewport);
  EXPECT_EQ(viewport.Width, 300);
  EXPECT_EQ(viewport.Height, 768);
}

// What form controls need of the host: its canvas, the caret's blink state and the
// system clipboard through the host's hooks (none without them).
TEST(NativeContainerCalls, FormControlServices) {
  TTavraRecordingCanvas canvas;
  TTavraNativeContainer host(&canvas);
  // Called through the base class, so the test covers the virtual functions and not just the
  // container's own members.
  TTavraContainer& base = host;
  EXPECT_EQ(base.GetNativeCanvas(), &canvas);
  EXPECT_FALSE(base.IsCaretShown());
  host.CaretVisible = true;
  EXPECT_TRUE(base.IsCaretShown());
  // Without hooks the text is dropped and nothing is kept in the container, so reading gives an
  // empty string.
  base.SetClipboardText("lost");
  EXPECT_EQ(base.GetClipboardText(), "");
  std::string clipboard;
  host.OnSetClipboardText = [&](const std::string& text) { clipboard = text; };
  // The added mark proves that reading asks the hook and does not return a copy kept from the last
  // write.
  host.OnGetClipboardText = [&] { return clipboard + "!"; };
  base.SetClipboardText("kept");
  EXPECT_EQ(clipboard, "kept");
  EXPECT_EQ(base.GetClipboardText(), "kept!");
}

}  // namespace
}  // namespace tavra
