/*
 * Gives a laid-out page its pictures, fonts, text, imported sheets and painting by turning the
 * engine's requests into calls on one canvas. A picture source is resolved to a key, looked up in
 * the animation and image caches, and otherwise read from registered bytes, a host hook, a data
 * URI or a file, then decoded into a canvas handle. The container deletes these handles through
 * the canvas, so the canvas has to outlive it. Animations that the host reports as in use are set
 * aside when dropped and freed on a later pass. Fetching, resources, clicks and animation timing
 * are left to optional hooks, and most drawing calls do nothing without a canvas.
 */
#include "tavra/cairo/nativecontainer.h"

#include <cairo.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "tavra/base/unicode.h"
#include "tavra/base/url.h"
#include "tavra/cairo/canvas.h"
#include "tavra/cairo/pixbufpictures.h"
#include "tavra/css/borders.h"
#include "tavra/css/fonts.h"
#include "tavra/document/document.h"
#include "tavra/images/apng.h"
#include "tavra/images/frames.h"
#include "tavra/images/gif.h"
#include "tavra/images/webp.h"
#include "tavra/images/webpanim.h"

namespace tavra {

namespace {

// The control points of a quarter ellipse drawn as one cubic curve lie this far from the
// corner, as a fraction of the radius.
constexpr float kBezierCircle = 0.5522848f;

// The result is -1 for a character that is no hex digit, so callers test for >= 0 before they
// combine two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Looks at the container format, not at the number of frames: a one-frame file can pass here and
// is sorted out in LoadAnimationFromStream.
bool IsAnimatedStream(TTavraStream* stream) {
  return IsGifStream(stream) || IsApngStream(stream) || IsAnimatedWebPStream(stream);
}

// Does no bounds check, so at + 3 must lie inside bytes. The casts to uint8_t keep a byte of 0x80
// or more from being sign-extended over the others. Bytes 00 00 01 2C give 300.
uint32_t ReadBe32(std::string_view bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// The reading state handed to cairo as its closure. It views the bytes without owning them, so
// they must stay alive until decoding ends.
struct TPngSource {
  std::string_view Bytes;
  size_t Pos = 0;
};

// Cairo asks for exact lengths, so a request for more than is left is an error and not a short
// read. Pos never passes the end, which keeps the unsigned subtraction from wrapping.
cairo_status_t ReadPngSource(void* closure, unsigned char* data, unsigned int length) {
  auto* source = static_cast<TPngSource*>(closure);
  if (source->Bytes.size() - source->Pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, source->Bytes.data() + source->Pos, length);
  source->Pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// Decodes with cairo, repaints the result into an ARGB32 surface and passes those pixels to the
// canvas. A result of 0 means failure, and both surfaces are destroyed on each path that created
// them.
TTavraImageHandle DecodePng(TTavraCanvas* canvas, std::string_view bytes) {
  // The header's size is checked first: the decoder allocates what it declares.
  constexpr size_t kHeaderBytes = 24, kWidthAt = 16, kHeightAt = 20;
  // A PNG starts with an 8-byte signature, then the IHDR chunk's length and type of 4 bytes each,
  // so the width is at 16 and the height at 20, ending at byte 24.
  if (bytes.size() < kHeaderBytes) return 0;
  const uint32_t width = ReadBe32(bytes, kWidthAt), height = ReadBe32(bytes, kHeightAt);
  int64_t size = 0;
  // The values are compared with INT32_MAX before the casts, since a larger unsigned number would
  // turn negative and reach CanvasPixelBytes as a wrong size.
  if (width > INT32_MAX || height > INT32_MAX ||
      !CanvasPixelBytes(static_cast<int32_t>(width), static_cast<int32_t>(height), size))
    return 0;
  TPngSource source{bytes, 0};
  cairo_surface_t* decoded = cairo_image_surface_create_from_png_stream(ReadPngSource, &source);
  // On failure cairo returns a surface in an error state and not null, so the status is what
  // tells, and the surface is still destroyed.
  if (cairo_surface_status(decoded) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(decoded);
    return 0;
  }
  const int w = cairo_image_surface_get_width(decoded), h = cairo_image_surface_get_height(decoded);
  // Every canvas picture is premultiplied ARGB: pictures without alpha come as other formats.
  cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  TTavraImageHandle image = 0;
  if (cairo_surface_status(argb) == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, decoded, 0, 0);
    // SOURCE replaces the target's pixels, alpha included, instead of blending over them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo requires a flush before the pixels are read directly. The data pointer belongs to argb
    // and is valid only until argb is destroyed below.
    cairo_surface_flush(argb);
    image = canvas->CreateImage(w, h, cairo_image_surface_get_data(argb), cairo_image_surface_get_stride(argb));
  }
  cairo_surface_destroy(argb);
  cairo_surface_destroy(decoded);
  return image;
}

// The text as lines joined again with line feeds (each line ends with one).
std::string JoinLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      // A last line without a line end still gets a line feed, as the others do.
      out.append(text.substr(i));
      out.push_back('\n');
      break;
    }
    out.append(text.substr(i, end - i));
    out.push_back('\n');
    // A carriage return followed by a line feed counts as one break, so "a\r\nb" gives "a\nb\n"
    // with no empty line between. A lone "\r" or "\n" moves on by one.
    i = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return out;
}

// A fetched sheet's base: the URL with its path cut after the last "/", without query
// and fragment ("." for a path without "/").
std::string FolderOfUrl(const std::string& url) {
  const TTavraUrl parsed = ParseUrl(url);
  // The cut keeps the slash: a path "/css/main.css" leaves "/css/".
  const size_t slash = parsed.Path.rfind('/');
  const std::string path = slash == std::string::npos ? "." : parsed.Path.substr(0, slash + 1);
  return BuildUrl(parsed.Scheme, parsed.Authority, path, "", "").Text;
}

// Keeps the final slash. A bare file name gives an empty folder, which ResolveUrl later takes as a
// reason to fall back on the container's BaseUrl.
std::string FolderOfFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// GLib's case functions need valid UTF-8, so the text is repaired first. The result can differ in
// length from the input, and the GLib buffer is freed after it has been copied.
std::string CaseMapped(std::string_view text, bool upper) {
  const std::string valid = ToValidUtf8(text);
  gchar* mapped = upper ? g_utf8_strup(valid.data(), static_cast<gssize>(valid.size()))
                        : g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = mapped ? mapped : valid;
  g_free(mapped);
  return out;
}

// Folds ASCII letters only and compares other bytes exactly. This is also why differing byte
// lengths can rule out a match at once.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  return true;
}

// The result is a view into the given text and lives no longer than it does. Text of nothing but
// white space gives an empty view.
std::string_view Trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n\f");
  return text.substr(start, end - start + 1);
}

}  // namespace

// Tells the format from the first bytes and puts the stream back where it was, so callers can
// decode from the same position. Fewer than 4 bytes are unknown, and the zeroed buffer keeps the
// comparisons defined for input of 4 to 11 bytes.
int32_t SniffImageFormat(TTavraStream* stream) {
  if (!stream) return sifUnknown;
  const int64_t position = stream->GetPosition();
  uint8_t b[12] = {};
  const int64_t n = stream->Read(b, sizeof b);
  stream->SetPosition(position);
  if (n < 4) return sifUnknown;
  if (b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return sifPng;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return sifJpeg;
  if (b[0] == 'B' && b[1] == 'M') return sifBmp;
  if (std::memcmp(b, "GIF8", 4) == 0) return sifGif;
  // Text that opens with an XML declaration counts as SVG too, without a look at its root element.
  if (b[0] == '<' && (std::memcmp(b + 1, "svg", 3) == 0 || std::memcmp(b + 1, "?xm", 3) == 0)) return sifSvg;
  // A UTF-8 byte order mark followed by "<" is taken as SVG as well.
  if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF && b[3] == '<') return sifSvg;
  // A RIFF file holds its length in bytes 4 to 7, so the "WEBP" tag sits at 8 and needs the full
  // 12 bytes.
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) return sifWebP;
  return sifUnknown;
}

// A "%" without two hex digits after it is copied as it stands: "a%20b" gives "a b", while "a%2"
// stays "a%2". A "+" isn't turned into a space.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool IsHttpUrl(std::string_view text) {
  return text.size() > 7 && (StartsWith(text, "http://") || StartsWith(text, "https://"));
}

// Decides between the fetch hook and the disk. One letter before the colon doesn't count as a
// scheme, so that a drive such as "c:" is left to the file path, and data URIs have their own
// branch.
bool IsSchemeUrl(std::string_view text) {
  const TTavraUrl url = ParseUrl(text);
  return url.Scheme.size() >= 2 && !SameNameIgnoringCase(url.Scheme, "data");
}

// Decodes and encodes again character by character, so what comes out is the decoder's reading of
// the bytes. Positions count from 1, hence the loop up to and including size.
std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto size = static_cast<int64_t>(text.size());
  for (int64_t pos = 1; pos <= size;) {
    const int64_t start = pos;
    const int32_t c = Utf8Decode(text, pos);
    // A decoder that made no progress would otherwise loop here forever.
    if (pos == start) break;
    AppendUtf8(out, c);
  }
  return out;
}

// The fallback for pictures the canvas didn't load itself. It goes by the sniffed bytes and not by
// a file name or a declared type.
TTavraImageHandle DecodeStillPicture(TTavraCanvas* canvas, std::string_view bytes) {
  if (!canvas || bytes.size() < 4) return 0;
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  switch (SniffImageFormat(&stream)) {
    case sifPng:
      return DecodePng(canvas, bytes);
    case sifWebP: {
      int32_t width = 0, height = 0;
      uint8_t* pixels = nullptr;
      if (!DecodeWebPPremultiplied(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()),
                                   width, height, pixels))
        return 0;
      const TTavraImageHandle image =
          pixels && width > 0 && height > 0 ? canvas->CreateImage(width, height, pixels, int64_t(width) * 4) : 0;
      // The decoder's buffer is released whether or not an image was made from it. The row length
      // above is widened to 64 bits before the multiplication by 4.
      FreeWebPPixels(pixels);
      return image;
    }
    case sifJpeg:
    case sifBmp:
      return DecodePixbufPicture(canvas, bytes);
    default:
      return 0;  // a still GIF goes the animation way
  }
}

// A local file's URL without its query and fragment ("theme.css?2022.1", "font.eot?#iefix"):
// what names the file on disk.
std::string WithoutQueryAndFragment(const std::string& url) {
  const size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

bool ReadLocalFile(const std::string& path, std::string& bytes, int64_t maxBytes) {
  return ReadLocalPicture(path, bytes, maxBytes);
}

// ---- construction ----

TTavraNativeContainer::TTavraNativeContainer(TTavraCanvas* canvas) : canvas_(canvas) { RegisterNativeInlineSvg(); }

// Nothing may use an animation past this point: forcing skips the question of whether the host
// still shows it. Frames are deleted through the canvas, so the canvas must still exist here.
TTavraNativeContainer::~TTavraNativeContainer() {
  RetireAnimations(true);
  for (auto& [key, animation] : animations_) FreeAnimationFrames(animation.get());
  animations_.clear();
  if (canvas_)
    for (auto& [key, image] : images_) canvas_->DeleteImage(image);
  images_.clear();
}

// Time in seconds, used to space out retries of failed pictures. Without a Clock hook it is the
// steady clock, which changes to the wall time don't move.
double TTavraNativeContainer::Now() const {
  if (Clock) return Clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- URLs ----

std::string TTavraNativeContainer::ResolveImageSource(const std::string& source, const std::string& baseUrl) const {
  // Registered pictures ("#name"), resources ("@name") and data URIs serve as their own cache
  // keys. The rest gets the resolved address, so two pages that name one picture differently share
  // an entry.
  if (source.size() >= 2 && (source[0] == '#' || source[0] == '@')) return source;
  if (source.size() > 5 && StartsWith(source, "data:")) return source;
  return ResolveUrl(source, baseUrl);
}

// The rules run from most to least specific: a full URL, an http base, a "//" address, a rooted or
// drive path, and last a path joined to the base. Their order matters, because "//host/a" also
// begins with "/" and would otherwise be taken for a local path.
std::string TTavraNativeContainer::ResolveUrl(const std::string& url, const std::string& baseUrl) const {
  size_t scanned = 0;
  while (scanned < url.size()) {
    const char c = url[scanned];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits, "+", "-" and "." may stand in a scheme but not at its start.
    if (!(letter || (scanned > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) break;
    ++scanned;
  }
  // Only "://" makes the URL absolute here, so "c:/a.png" isn't caught and reaches the drive test
  // below. When scanned equals the length, the comparison is with an empty rest and fails.
  if (scanned > 0 && url.compare(scanned, 3, "://") == 0) return url;
  const std::string& base = baseUrl.empty() ? BaseUrl : baseUrl;
  // Nothing is percent-decoded on this way, since the result is still a URL. The local branches
  // below decode because theirs is a file name.
  if (IsHttpUrl(base)) return CombineUrl(ParseUrl(base), ParseUrl(url)).Text;
  if (StartsWith(url, "//")) return "https:" + url;
  if (StartsWith(url, "/") || StartsWith(url, "\\") || (url.size() >= 2 && url[1] == ':')) return PercentDecode(url);
  if (base.empty()) return PercentDecode(url);
  std::string out = base;
  // The base is a folder even if it lacks its slash: "/site/pages" with "img/a%20b.png" gives
  // "/site/pages/img/a b.png".
  if (out.back() != '/' && out.back() != '\\') out.push_back('/');
  return out + PercentDecode(url);
}

// ---- pictures ----

bool TTavraNativeContainer::LookUpCachedImage(const std::string& key, TTavraImageHandle& image) const {
  // Animations are asked first and stand for their first frame. One without frames falls through
  // to the still pictures.
  const auto animation = animations_.find(key);
  if (animation != animations_.end() && animation->second->FrameCount() > 0) {
    image = animation->second->GetFrame(0).Image;
    return true;
  }
  const auto cached = images_.find(key);
  if (cached == images_.end()) return false;
  image = cached->second;
  return true;
}

// The one way from a source to a handle, shared by measuring and drawing, so a picture is decoded
// once and both see the same result. It returns 0 on failure and lets no exception out.
TTavraImageHandle TTavraNativeContainer::LoadImageSource(const std::string& source, const std::string& baseUrl) {
  const std::string key = ResolveImageSource(source, baseUrl);
  TTavraImageHandle image = 0;
  if (LookUpCachedImage(key, image)) return image;
  const auto failed = failures_.find(key);
  // A source that failed shortly before isn't tried again, so repeated layout and drawing don't
  // repeat a slow fetch. The absolute difference also lets the wait end if the clock has jumped
  // far back.
  if (failed != failures_.end() && std::fabs(Now() - failed->second) < kImageRetrySeconds) return 0;
  try {
    if (key.size() >= 2 && key[0] == '#') {
      image = LoadRegisteredImage(key);
    } else if (key.size() >= 2 && key[0] == '@') {
      image = LoadResourceImage(key.substr(1));
    } else if (key.size() > 5 && StartsWith(key, "data:")) {
      std::string bytes;
      if (DecodeDataUri(key, bytes)) {
        TTavraMemoryStream stream(bytes.data(), bytes.size());
        image = DecodeImageStream(&stream, key);
      }
    } else if (IsSchemeUrl(key)) {
      image = LoadFetchedImage(key);
    } else {
      // The query is cut before decoding, so that an encoded "%3F" remains part of the file's
      // name. The key keeps the query: "a.png?1" and "a.png?2" are one file but two cache entries.
      image = LoadLocalImage(ResolveUrl(WithoutQueryAndFragment(source), baseUrl), key);
    }
  } catch (...) {
    image = 0;  // a decoder or a hook that raised: a failure like any other
  }
  if (image) {
    failures_.erase(key);
    // The first frame of a cached animation belongs to that animation. Storing it in images_ too
    // would have the same handle deleted twice.
    if (!animations_.count(key)) images_[key] = image;
  } else {
    failures_[key] = Now();
  }
  return image;
}

// The registered bytes are taken out of pending_ before decoding and are gone afterwards, even if
// decoding fails. Later requests live on the decoded entry in the caches.
TTavraImageHandle TTavraNativeContainer::LoadRegisteredImage(const std::string& key) {
  const auto pending = pending_.find(key);
  if (pending == pending_.end()) return 0;
  const std::string bytes = std::move(pending->second);
  pending_.erase(pending);
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  return DecodeImageStream(&stream, key);
}

TTavraImageHandle TTavraNativeContainer::LoadResourceImage(const std::string& name) {
  std::string bytes;
  if (!OnLoadResource || !OnLoadResource(name, bytes)) return 0;
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  // No key: a resource animation gives its first frame only.
  return DecodeImageStream(&stream, std::string());
}

// The hook has to finish before it returns, as bytes and success are read right after the call. An
// empty answer counts as a failure even when success was set.
bool TTavraNativeContainer::Fetch(const std::string& url, std::string& bytes) {
  bytes.clear();
  if (!OnFetchUrl) return false;
  bool success = false;
  OnFetchUrl(this, url, bytes, success);
  return success && !bytes.empty();
}

TTavraImageHandle TTavraNativeContainer::LoadFetchedImage(const std::string& key) {
  std::string bytes;
  if (!Fetch(key, bytes)) return 0;
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  return DecodeImageStream(&stream, key);
}

// The path names the file on disk and the key names the cache entry. They differ when the source
// had a query or fragment.
TTavraImageHandle TTavraNativeContainer::LoadLocalImage(const std::string& path, const std::string& key) {
  std::string bytes;
  if (!ReadLocalPicture(path, bytes) || bytes.empty()) return 0;
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  TTavraImageHandle image = 0;
  if (IsAnimatedStream(&stream)) {
    // The return value isn't needed: a file with a single frame reports false but still gives its
    // frame in image.
    LoadAnimationFromStream(&stream, key, image);
    stream.SetPosition(0);
  }
  if (!image) image = DecodeImageStream(&stream, key);
  return image;
}

// Tries SVG, then animation, then the canvas's own loader, then the decoders here, and takes the
// first that gives a handle. The stream is read from its start whatever its position was.
TTavraImageHandle TTavraNativeContainer::DecodeImageStream(TTavraStream* stream, const std::string& key) {
  if (!canvas_ || !stream || stream->GetSize() <= 0) return 0;
  stream->SetPosition(0);
  const int64_t size = stream->GetSize();
  // The limit is tested before the buffer is allocated, so an oversized stream costs no memory.
  if (size > kMaxPictureFileBytes) return 0;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (stream->Read(bytes.data(), size) != size) return 0;
  stream->SetPosition(0);
  if (SniffImageFormat(stream) == sifSvg) return canvas_->LoadSvgData(bytes.data(), size);
  TTavraImageHandle image = 0;
  if (IsAnimatedStream(stream)) {
    LoadAnimationFromStream(stream, key, image);
    if (image) return image;
  }
  stream->SetPosition(0);
  image = canvas_->LoadImageStream(bytes);
  if (!image) image = DecodeStillPicture(canvas_, bytes);
  return image;
}

// True means that the animation is now cached under key. False has two cases: image holds a lone
// first frame that the caller must keep, or it is 0 and nothing was loaded.
bool TTavraNativeContainer::LoadAnimationFromStream(TTavraStream* stream, const std::string& key,
                                                    TTavraImageHandle& image) {
  image = 0;
  if (!canvas_ || !stream) return false;
  const int64_t position = stream->GetPosition();
  std::unique_ptr<TTavraAnimatedImage> animation = canvas_->LoadAnimation(stream);
  if (!animation) {
    // The position is put back so that another decoder can try the same stream.
    stream->SetPosition(position);
    return false;
  }
  if (animation->FrameCount() > 1 && !key.empty()) {
    // The plain pointer is taken before the move empties animation, and it stays valid because
    // moving a unique_ptr doesn't move the object.
    TTavraAnimatedImage* stored = animation.get();
    // An older animation under this key must go through the release path first. Assigning over it
    // would destroy the object without deleting its frames on the canvas.
    RemoveCachedAnimation(key);
    animations_[key] = std::move(animation);
    image = stored->GetFrame(0).Image;
    if (OnAnimationLoaded) OnAnimationLoaded(this, key, stored);
    return true;
  }
  if (animation->FrameCount() > 0) image = animation->GetFrame(0).Image;
  // Starts at 1 because frame 0 passes to the caller. The frame list is then cleared so the dying
  // object no longer holds a handle that lives on.
  for (int32_t i = 1; i < animation->FrameCount(); ++i) canvas_->DeleteImage(animation->GetFrame(i).Image);
  animation->ClearFrames();
  return false;
}

// Destroying an animation object isn't what frees its pictures on this container's paths, so this
// comes before the object is let go. It accepts null.
void TTavraNativeContainer::FreeAnimationFrames(TTavraAnimatedImage* animation) {
  if (!animation) return;
  if (canvas_)
    for (int32_t i = 0; i < animation->FrameCount(); ++i) canvas_->DeleteImage(animation->GetFrame(i).Image);
  animation->ClearFrames();
}

void TTavraNativeContainer::RemoveCachedAnimation(const std::string& key) {
  const auto found = animations_.find(key);
  if (found == animations_.end()) return;
  // The host may still hold a pointer to this animation. Moving the owner into retired_ keeps that
  // pointer good, while the key is freed for a new picture.
  if (OnAnimationInUse && OnAnimationInUse(found->second.get())) {
    retired_.push_back(std::move(found->second));
  } else {
    FreeAnimationFrames(found->second.get());
  }
  animations_.erase(found);
}

// Frees set-aside animations that the host no longer uses, or the whole list when forced. Without
// an OnAnimationInUse hook none counts as in use.
void TTavraNativeContainer::RetireAnimations(bool force) {
  // Runs from the end, so an erase shifts only elements already visited. The test before the
  // decrement stops the unsigned index at 0.
  for (size_t i = retired_.size(); i-- > 0;) {
    if (force || !OnAnimationInUse || !OnAnimationInUse(retired_[i].get())) {
      FreeAnimationFrames(retired_[i].get());
      retired_.erase(retired_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Copies the bytes and leaves decoding to the first request for "#name". A picture of the same
// name is dropped first.
void TTavraNativeContainer::AddImage(const std::string& name, std::string_view bytes) {
  const std::string key = "#" + name;
  RemoveImage(name);
  pending_[key] = std::string(bytes);
  // The list is emptied as a whole, so other sources that failed lately are tried again at once
  // too.
  failures_.clear();
}

// A name can be held as an animation, a decoded picture or bytes not yet decoded, so the three
// stores are cleared in turn. Handles the page took earlier under this name are no longer valid.
void TTavraNativeContainer::RemoveImage(const std::string& name) {
  const std::string key = "#" + name;
  RetireAnimations(false);
  RemoveCachedAnimation(key);
  const auto cached = images_.find(key);
  if (cached != images_.end()) {
    if (canvas_) canvas_->DeleteImage(cached->second);
    images_.erase(cached);
  }
  pending_.erase(key);
}

void TTavraNativeContainer::ClearImageCaches() {
  failures_.clear();
  for (auto it = images_.begin(); it != images_.end();) {
    // Registered pictures stay: their source bytes were given up on decoding, so they couldn't be
    // loaded again.
    if (StartsWith(it->first, "#")) {
      ++it;
      continue;
    }
    if (canvas_) canvas_->DeleteImage(it->second);
    it = images_.erase(it);
  }
  // The keys are gathered first because RemoveCachedAnimation erases from the map, which would
  // break the loop over it.
  std::vector<std::string> keys;
  for (const auto& [key, animation] : animations_)
    if (!StartsWith(key, "#")) keys.push_back(key);
  for (const auto& key : keys) RemoveCachedAnimation(key);
  RetireAnimations(false);
}

// Loads at once and ignores the last argument. The handle stays the container's own.
TTavraImageHandle TTavraNativeContainer::LoadImage(const std::string& source, const std::string& baseUrl, bool) {
  return LoadImageSource(source, baseUrl);
}

// Loads the picture if it isn't cached yet. The size stays at its default when that fails, so
// callers don't see a stale value.
void TTavraNativeContainer::GetImageSize(const std::string& source, const std::string& baseUrl, TTavraSizeF& size) {
  size = TTavraSizeF();
  const TTavraImageHandle image = LoadImageSource(source, baseUrl);
  if (image && canvas_) canvas_->GetImageSize(image, size.Width, size.Height);
}

void TTavraNativeContainer::GetImageSizeAndRatio(const std::string& source, const std::string& baseUrl,
                                                 TTavraSizeF& size, bool& ratioOnly, float& ratio) {
  size = TTavraSizeF();
  ratioOnly = false;
  ratio = 0;
  const TTavraImageHandle image = LoadImageSource(source, baseUrl);
  if (!image || !canvas_) return;
  canvas_->GetImageSize(image, size.Width, size.Height);
  ratioOnly = canvas_->GetImageAspectRatio(image, ratio);
}

// Looks in the cache without loading, so it gives null for a still picture or one not requested
// before. The pointer is the container's and lasts until the entry is removed, or longer while the
// host reports it in use.
TTavraAnimatedImage* TTavraNativeContainer::GetAnimation(const std::string& source, const std::string& baseUrl) {
  const auto found = animations_.find(ResolveImageSource(source, baseUrl));
  return found == animations_.end() ? nullptr : found->second.get();
}

TTavraAnimationCursor* TTavraNativeContainer::StartAnimation(TTavraElement* owner, TTavraAnimatedImage* animation) {
  if (!animation || !OnStartAnimation) return nullptr;
  return OnStartAnimation(this, owner, animation);
}

void TTavraNativeContainer::StopAnimation(TTavraAnimationCursor* cursor) {
  if (cursor && OnStopAnimation) OnStopAnimation(this, cursor);
}

// Doesn't test canvas_ and leaves the clip in force, so callers check the canvas and save the
// state before, and restore it after.
void TTavraNativeContainer::ClipLayer(const TTavraBackgroundPaint& layer) {
  const TTavraPosition& box = layer.ClipBox;
  canvas_->ClipBox(layer.Radii, box.X, box.Y, box.Width, box.Height);
}

void TTavraNativeContainer::DrawImage(TTavraDeviceContext, const TTavraBackgroundPaint& layer,
                                      const std::string& source, const std::string& baseUrl,
                                      TTavraImageHandle image) {
  if (!canvas_) return;
  if (!image) image = LoadImageSource(source, baseUrl);
  if (!image) return;
  const TTavraPosition& tile = layer.TileRect;
  // Written as a negated comparison so that a NaN size is turned away along with zero and negative
  // ones.
  if (!(tile.Width > 0) || !(tile.Height > 0)) return;
  const bool tileX = layer.Repeat == kBackgroundRepeatRepeat || layer.Repeat == kBackgroundRepeatRepeatX;
  const bool tileY = layer.Repeat == kBackgroundRepeatRepeat || layer.Repeat == kBackgroundRepeatRepeatY;
  canvas_->SaveState();
  try {
    ClipLayer(layer);
    const TTavraBorderRadii& r = layer.Radii;
    if (r.HasRadius()) {
      const TTavraPosition& b = layer.ClipBox;
      // The control points lie 1 - 0.5522848 of the radius from the corner: with a radius of 10
      // that is about 4.48, which bends the curve close to a quarter ellipse.
      const float k = 1 - kBezierCircle, right = b.Right(), bottom = b.Bottom();
      canvas_->BeginPath();
      canvas_->MoveTo(b.X + r.TopLeftX, b.Y);
      canvas_->LineTo(right - r.TopRightX, b.Y);
      canvas_->CurveTo(right - r.TopRightX * k, b.Y, right, b.Y + r.TopRightY * k, right, b.Y + r.TopRightY);
      canvas_->LineTo(right, bottom - r.BottomRightY);
      canvas_->CurveTo(right, bottom - r.BottomRightY * k, right - r.BottomRightX * k, bottom, right - r.BottomRightX,
                       bottom);
      canvas_->LineTo(b.X + r.BottomLeftX, bottom);
      canvas_->CurveTo(b.X + r.BottomLeftX * k, bottom, b.X, bottom - r.BottomLeftY * k, b.X, bottom - r.BottomLeftY);
      canvas_->LineTo(b.X, b.Y + r.TopLeftY);
      canvas_->CurveTo(b.X, b.Y + r.TopLeftY * k, b.X + r.TopLeftX * k, b.Y, b.X + r.TopLeftX, b.Y);
      canvas_->ClosePath();
      canvas_->ClipPath(0);
    }
    if (tileX || tileY) {
      // The area to cover is the clip box, narrowed to one tile on an axis that doesn't repeat.
      // With repeat-y and a tile at x 40, 50 wide, it spans 40 to 90 across and the box's full
      // height.
      TTavraPosition area = layer.ClipBox;
      if (!tileX) {
        area.X = tile.X;
        area.Width = tile.Width;
      }
      if (!tileY) {
        area.Y = tile.Y;
        area.Height = tile.Height;
      }
      canvas_->DrawImageTiled(image, tile.X, tile.Y, tile.Width, tile.Height, area.X, area.Y, area.Width,
                              area.Height);
    } else {
      canvas_->DrawImage(image, tile.X, tile.Y, tile.Width, tile.Height);
    }
  } catch (...) {
    // The saved state has to be undone before the exception goes on, or this clip would stay on
    // for what is drawn next.
    canvas_->RestoreState();
    throw;
  }
  canvas_->RestoreState();
}

// ---- fonts and text ----

TTavraFontHandle TTavraNativeContainer::CreateFont(const TTavraFontDescription& description, TTavraDocument* document,
                                                   TTavraFontMetrics& metrics) {
  if (!canvas_) return 0;
  // Works on a copy whose family list may be rewritten: names that match a loaded font face are
  // replaced by the family name inside the font file. Other names keep their place, so the
  // fallback order holds.
  TTavraFontDescription copy = description;
  if (document && document->FontFaces && !document->FontFaces->Entries.empty()) {
    std::vector<std::string> names;
    std::string_view rest = description.Family;
    for (;;) {
      const size_t comma = rest.find(',');
      // With no comma left, the count is npos and the part is the rest of the list.
      std::string_view part = Trimmed(rest.substr(0, comma));
      if (part.size() > 1 && (part[0] == '"' || part[0] == '\''))
        part = part.substr(1, part.size() >= 2 ? part.size() - 2 : 0);
      if (!part.empty()) names.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    bool changed = false;
    for (std::string& name : names) {
      TTavraFontFaceEntry* loaded = nullptr;
      // Each failed load marks its entry, so this ends after at most one try per entry.
      for (;;) {
        TTavraFontFaceEntry* best = nullptr;
        int64_t bestScore = 0;
        for (const auto& entry : document->FontFaces->Entries) {
          if (!SameNameIgnoringCase(entry->Family, name)) continue;
          if (entry->LoadTried && !entry->Loaded) continue;
          if (entry->Loaded && entry->LoadedFamilyName.empty()) continue;
          // The lowest score wins. For weight 700 upright, an upright 400 face scores 300 and an
          // italic 700 face 10000, so slant outweighs weight differences of the usual range. On a
          // tie the earlier entry is kept.
          const int64_t score = std::abs(int64_t(entry->Weight) - description.Weight) +
                                (entry->Italic != (description.Style == kFontStyleItalic) ? 10000 : 0);
          if (!best || score < bestScore) {
            best = entry.get();
            bestScore = score;
          }
        }
        if (!best) break;
        // A face is loaded when a text first asks for it. After a failure the search runs again
        // and picks the next best entry of that family.
        if (best->Loaded || LoadFontFace(*best)) {
          loaded = best;
          break;
        }
      }
      if (loaded) {
        name = loaded->LoadedFamilyName;
        changed = true;
      }
    }
    if (changed) {
      std::string joined;
      for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        // A name with a space is quoted again, since the quotes were taken off when the list was
        // split.
        joined += name.find(' ') != std::string::npos ? "\"" + name + "\"" : name;
      }
      copy.Family = joined;
    }
  }
  return canvas_->CreateFont(copy, metrics);
}

// Tries the entry's sources in order and stops at the first the canvas accepts. It uses canvas_
// unchecked, which holds because CreateFont returns early without one.
bool TTavraNativeContainer::LoadFontFace(TTavraFontFaceEntry& entry) {
  // Set before the work starts, since CreateFont relies on it to pass over a face that failed.
  entry.LoadTried = true;
  for (const auto& source : entry.Sources) {
    // A source without a declared format gets its chance; one declared as something other than
    // "truetype" is skipped unread.
    if (!source.Format.empty() && source.Format != "truetype") continue;
    const std::string url = ResolveUrl(source.Url, entry.BaseUrl);
    std::string bytes;
    bool ok = false;
    try {
      if (IsSchemeUrl(url)) ok = Fetch(url, bytes);
      else ok = ReadLocalFile(ResolveUrl(WithoutQueryAndFragment(source.Url), entry.BaseUrl), bytes) && !bytes.empty();
    } catch (...) {
      // An exception from the hook or the reader counts against this source alone, and the loop
      // goes on to the next.
      ok = false;
    }
    if (!ok) continue;
    uint64_t handle = 0;
    if (canvas_->LoadFontData(bytes.data(), static_cast<int64_t>(bytes.size()), handle)) {
      entry.Loaded = true;
      entry.FontData = handle;
      // The name comes from the file and not from the page's rule, because it is what CreateFont
      // puts into the family list.
      entry.LoadedFamilyName =
          ReadFontFamilyName(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
      return true;
    }
  }
  return false;
}

void TTavraNativeContainer::DeleteFont(TTavraFontHandle font) {
  if (canvas_) canvas_->ReleaseFont(font);
}

void TTavraNativeContainer::UnloadFontData(uint64_t handle) {
  if (canvas_) canvas_->UnloadFontData(handle);
}

float TTavraNativeContainer::TextWidth(std::string_view text, TTavraFontHandle font) {
  if (!canvas_) return 0;
  // The same repair as in DrawText, so the width measured is that of the text drawn.
  const std::string valid = ToValidUtf8(text);
  return canvas_->MeasureText(valid, font);
}

void TTavraNativeContainer::DrawText(TTavraDeviceContext, std::string_view text, TTavraFontHandle font,
                                     TTavraWebColor color, float x, float y, float width, float height) {
  if (canvas_) canvas_->DrawText(ToValidUtf8(text), font, color, x, y, width, height);
}

// Without a canvas it assumes 96 pixels and 72 points to the inch: 12 points are 16 pixels.
float TTavraNativeContainer::PtToPx(float points) { return canvas_ ? canvas_->PtToPx(points) : points * 96 / 72; }

void TTavraNativeContainer::DrawListMarker(TTavraDeviceContext, const TTavraListMarker& marker) {
  if (!canvas_) return;
  const TTavraPosition& p = marker.Pos;
  // The shorter side is used both ways, so the marker stays round or square and sits at the box's
  // top left.
  const float size = std::min(p.Width, p.Height);
  switch (marker.MarkerType) {
    case kListCircle:
      canvas_->StrokeEllipse(marker.Color, p.X, p.Y, size, size, 1);
      break;
    case kListDisc:
      canvas_->FillEllipse(marker.Color, p.X, p.Y, size, size);
      break;
    case kListSquare:
      canvas_->FillRect(marker.Color, p.X, p.Y, size, size);
      break;
    default:
      // Other marker types are written as a number and a dot, such as "3.", and need a font.
      if (marker.Font)
        canvas_->DrawText(std::to_string(marker.Index) + ".", marker.Font, marker.Color, p.X, p.Y, p.Width, p.Height);
      break;
  }
}

// ---- backgrounds and borders ----

void TTavraNativeContainer::DrawSolidFill(TTavraDeviceContext, const TTavraBackgroundPaint& layer,
                                          TTavraWebColor color) {
  if (!canvas_ || color.Alpha == 0) return;
  canvas_->SaveState();
  ClipLayer(layer);
  // The fill spans the border box while the clip box decides what shows, so the rounded corners
  // keep their place when the two differ.
  const TTavraPosition& b = layer.BorderBox;
  canvas_->FillRoundRect(layer.Radii, color, b.X, b.Y, b.Width, b.Height);
  canvas_->RestoreState();
}

void TTavraNativeContainer::DrawLinearGradient(TTavraDeviceContext, const TTavraBackgroundPaint& layer,
                                               const TTavraLinearGradientLayer& gradient) {
  if (!canvas_) return;
  canvas_->SaveState();
  ClipLayer(layer);
  // The gradient is laid out over the tile's rectangle, not the clip box, so its colors keep their
  // positions when the clip is smaller.
  const TTavraPosition& t = layer.TileRect;
  canvas_->FillLinearGradient(layer.Radii, gradient, t.X, t.Y, t.Width, t.Height);
  canvas_->RestoreState();
}

void TTavraNativeContainer::DrawRadialGradient(TTavraDeviceContext, const TTavraBackgroundPaint& layer,
                                               const TTavraRadialGradientLayer& gradient) {
  if (!canvas_) return;
  canvas_->SaveState();
  ClipLayer(layer);
  const TTavraPosition& t = layer.TileRect;
  canvas_->FillRadialGradient(layer.Radii, gradient, t.X, t.Y, t.Width, t.Height);
  canvas_->RestoreState();
}

void TTavraNativeContainer::DrawConicGradient(TTavraDeviceContext, const TTavraBackgroundPaint& layer,
                                              const TTavraConicGradientLayer& gradient) {
  if (!canvas_) return;
  canvas_->SaveState();
  ClipLayer(layer);
  const TTavraPosition& t = layer.TileRect;
  canvas_->FillConicGradient(layer.Radii, gradient, t.X, t.Y, t.Width, t.Height);
  canvas_->RestoreState();
}

void TTavraNativeContainer::DrawBorders(TTavraDeviceContext, const TTavraBorders& borders, bool flag, float x, float y,
                                        float width, float height) {
  if (canvas_) canvas_->DrawBorders(borders, flag, x, y, width, height);
}

// ---- the page and its host ----

void TTavraNativeContainer::SetCaption(const std::string& text) {
  // Stored before the hook runs, so the hook can read the new caption from the container.
  Caption = text;
  if (OnCaptionChanged) OnCaptionChanged(this);
}

void TTavraNativeContainer::AnchorClicked(const std::string& url, TTavraElement* element) {
  if (OnAnchorClick) OnAnchorClick(this, element, url);
}

bool TTavraNativeContainer::ElementClicked(TTavraElement* element) {
  // Without a hook the click is reported as not handled.
  return OnElementClick ? OnElementClick(this, element) : false;
}

// Changes the text in place for upper case, lower case and capitalize, and leaves it untouched for
// other kinds.
void TTavraNativeContainer::TransformText(std::string& text, int32_t kind) {
  if (kind == kTextTransformUppercase || kind == kTextTransformLowercase) {
    text = CaseMapped(text, kind == kTextTransformUppercase);
    return;
  }
  if (kind != kTextTransformCapitalize) return;
  const std::string valid = ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  bool wordStart = true;
  const auto size = static_cast<int64_t>(valid.size());
  for (int64_t pos = 1; pos <= size;) {
    const int64_t start = pos;
    const int32_t c = Utf8Decode(valid, pos);
    if (pos == start) break;
    // Positions count from 1, so the character's bytes begin at start - 1. The view points into
    // valid, which must not change during the loop.
    const std::string_view bytes(valid.data() + start - 1, static_cast<size_t>(pos - start));
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      out.append(bytes);
      wordStart = true;
      continue;
    }
    // Only white space starts a new word, so "hello wide-world" becomes "Hello Wide-world".
    // Mapping can lengthen a character, as "ß" gives "SS", which is why the output is built apart.
    if (wordStart && c > 32) out += CaseMapped(bytes, true);
    else out.append(bytes);
    wordStart = false;
  }
  text = std::move(out);
}

// baseUrl goes in as the folder of the importing sheet and comes out as that of the imported one,
// against which its own addresses are resolved. On failure the text is empty and baseUrl keeps its
// value.
void TTavraNativeContainer::ImportCss(std::string& text, const std::string& url, std::string& baseUrl) {
  text.clear();
  const std::string resolved = ResolveUrl(url, baseUrl);
  const auto cached = cssCache_.find(resolved);
  if (cached != cssCache_.end()) {
    text = cached->second.Text;
    // The folder is cached with the text because a hit skips the code that works it out.
    baseUrl = cached->second.BaseUrl;
    return;
  }
  std::string bytes;
  try {
    if (IsSchemeUrl(resolved)) {
      if (!OnFetchUrl) return;
      if (!Fetch(resolved, bytes)) return;
      text = JoinLines(bytes);
      baseUrl = FolderOfUrl(resolved);
    } else {
      const std::string path = ResolveUrl(WithoutQueryAndFragment(url), baseUrl);
      if (!ReadLocalFile(path, bytes)) return;
      text = JoinLines(bytes);
      baseUrl = FolderOfFile(path);
    }
  } catch (...) {
    text.clear();
    return;
  }
  // An empty result isn't kept, so a sheet that couldn't be read is tried again at the next
  // import. By now baseUrl holds the new folder.
  if (!text.empty()) cssCache_[resolved] = {text, baseUrl};
}

// ---- state ----

void TTavraNativeContainer::PushOpacity(float alpha) {
  if (canvas_) canvas_->PushOpacity(alpha);
}
void TTavraNativeContainer::PopOpacity() {
  if (canvas_) canvas_->PopOpacity();
}
void TTavraNativeContainer::SetClip(const TTavraBorderRadii& radii, float x, float y, float width, float height) {
  if (!canvas_) return;
  // Saves the state so that DelClip can take the clip off again. The two must be paired and nested
  // with SaveState and RestoreState, which work on the same canvas states.
  canvas_->SaveState();
  canvas_->ClipBox(radii, x, y, width, height);
}
void TTavraNativeContainer::DelClip() {
  if (canvas_) canvas_->RestoreState();
}
void TTavraNativeContainer::SaveState() {
  if (canvas_) canvas_->SaveState();
}
void TTavraNativeContainer::RestoreState() {
  if (canvas_) canvas_->RestoreState();
}
void TTavraNativeContainer::ApplyTransform(float a, float b, float c, float d, float e, float f) {
  if (canvas_) canvas_->Transform(a, b, c, d, e, f);
}
bool TTavraNativeContainer::SupportsTransform() { return canvas_ && canvas_->SupportsTransform(); }

void TTavraNativeContainer::GetViewport(TTavraPosition& position) {
  position = TTavraPosition();
  position.Width = ViewportWidth;
  position.Height = ViewportHeight;
}

void TTavraNativeContainer::GetMediaFeatures(TTavraMediaFeatures& media) {
  // Cleared first, so features not set below don't keep values from an earlier call.
  media.Clear();
  media.MediaType = MediaType;
  // The viewport stands in for the device too, so media queries on either size give the same
  // answer.
  media.Width = media.DeviceWidth = ViewportWidth;
  media.Height = media.DeviceHeight = ViewportHeight;
  media.Color = 8;
  media.ColorIndex = 0;
  media.Monochrome = 0;
  media.Resolution = 96;
  switch (ColorScheme) {
    case TTavraColorScheme::pcsLight:
      media.ColorScheme = 0;
      break;
    case TTavraColorScheme::pcsDark:
      media.ColorScheme = 1;
      break;
    default:
      // Neither light nor dark was chosen, so the host is asked. Without the hook the page is
      // light.
      media.ColorScheme = IsSystemDarkTheme && IsSystemDarkTheme() ? 1 : 0;
      break;
  }
}

void TTavraNativeContainer::GetLanguage(std::string& language, std::string& culture) {
  // A fixed answer: English with no culture, whatever the system's settings are.
  language = "en";
  culture.clear();
}

void TTavraNativeContainer::FillRect(TTavraDeviceContext, TTavraWebColor color, float x, float y, float width,
                                     float height) {
  if (canvas_) canvas_->FillRect(color, x, y, width, height);
}

void TTavraNativeContainer::DrawLine(TTavraDeviceContext, TTavraWebColor color, uint8_t style, float x1, float y1,
                                     float x2, float y2, float lineWidth) {
  if (canvas_) canvas_->DrawLine(color, style, x1, y1, x2, y2, lineWidth);
}

}  // namespace tavra
