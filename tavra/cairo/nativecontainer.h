#pragma once
// The host container of a document shown by this program: it resolves URLs, loads and
// caches pictures (registered "#name" streams, "@name" program resources, data URIs,
// fetched URLs and local files), imports style sheets, loads @font-face files, and draws
// through a canvas. Fetching anything with a scheme goes through OnFetchUrl only: without
// the hook there is no network and no file: URL. Local files are read only when they are
// regular files of at most 64 MiB, and opening them never waits. Nothing here raises for
// what a page contains; everything runs on one thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/host/canvas.h"
#include "tavra/host/container.h"
#include "tavra/host/paintrecords.h"

namespace tavra {

struct TTavraFontFaceEntry;

// A failed key is not loaded again for this many seconds.
constexpr double kImageRetrySeconds = 5;
// Style sheets and font files read from disk: at most this many bytes.
constexpr int64_t kMaxLocalSheetBytes = kMaxPictureFileBytes;

// Sniffed picture formats.
enum : int32_t { sifUnknown = 0, sifPng = 1, sifJpeg = 2, sifBmp = 3, sifGif = 4, sifSvg = 5, sifWebP = 6 };

// The format from the first bytes at the stream's position (which is kept).
int32_t SniffImageFormat(TTavraStream* stream);
// "%" and two hex digits become the byte; any other "%" stays.
std::string PercentDecode(std::string_view text);
bool IsHttpUrl(std::string_view text);
// A scheme of two or more characters other than "data".
bool IsSchemeUrl(std::string_view text);
// Valid UTF-8 of text: each malformed sequence becomes U+FFFD. Valid text comes back unchanged.
std::string ToValidUtf8(std::string_view text);
// Decodes a still picture held in memory into a canvas image (0 when no decoder takes it).
// The one place that turns bytes into a canvas picture.
TTavraImageHandle DecodeStillPicture(TTavraCanvas* canvas, std::string_view bytes);
// Reads a local text file (a regular file of at most maxBytes, opened without waiting).
bool ReadLocalFile(const std::string& path, std::string& bytes, int64_t maxBytes = kMaxLocalSheetBytes);

// Lets inline svg elements draw through a native container's canvas (every native
// container registers it).
void RegisterNativeInlineSvg();

struct TTavraCssCacheEntry {
  std::string Text;
  std::string BaseUrl;
};

class TTavraNativeContainer : public TTavraContainer {
 public:
  // (sender, URL, bytes, success): the host fills bytes with what the URL holds.
  using TFetchUrlEvent = std::function<void(TTavraNativeContainer* sender, const std::string& url, std::string& bytes,
                                            bool& success)>;

  explicit TTavraNativeContainer(TTavraCanvas* canvas);
  ~TTavraNativeContainer() override;

  // Pictures.
  TTavraImageHandle LoadImage(const std::string& source, const std::string& baseUrl, bool flag) override;
  void GetImageSize(const std::string& source, const std::string& baseUrl, TTavraSizeF& size) override;
  void GetImageSizeAndRatio(const std::string& source, const std::string& baseUrl, TTavraSizeF& size,
                            bool& ratioOnly, float& ratio) override;
  void DrawImage(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer, const std::string& source,
                 const std::string& baseUrl, TTavraImageHandle image) override;
  TTavraAnimatedImage* GetAnimation(const std::string& source, const std::string& baseUrl) override;
  TTavraAnimationCursor* StartAnimation(TTavraElement* owner, TTavraAnimatedImage* animation) override;
  void StopAnimation(TTavraAnimationCursor* cursor) override;

  // Fonts and text.
  TTavraFontHandle CreateFont(const TTavraFontDescription& description, TTavraDocument* document,
                              TTavraFontMetrics& metrics) override;
  void DeleteFont(TTavraFontHandle font) override;
  void UnloadFontData(uint64_t handle) override;
  float TextWidth(std::string_view text, TTavraFontHandle font) override;
  void DrawText(TTavraDeviceContext dc, std::string_view text, TTavraFontHandle font, TTavraWebColor color, float x,
                float y, float width, float height) override;
  float PtToPx(float points) override;
  float GetDefaultFontSize() override { return DefaultFontSize; }
  void GetDefaultFontName(std::string& name) override { name = DefaultFontName; }
  void DrawListMarker(TTavraDeviceContext dc, const TTavraListMarker& marker) override;

  // Backgrounds and borders.
  void DrawSolidFill(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer, TTavraWebColor color) override;
  void DrawLinearGradient(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer,
                          const TTavraLinearGradientLayer& gradient) override;
  void DrawRadialGradient(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer,
                          const TTavraRadialGradientLayer& gradient) override;
  void DrawConicGradient(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer,
                         const TTavraConicGradientLayer& gradient) override;
  void DrawBorders(TTavraDeviceContext dc, const TTavraBorders& borders, bool flag, float x, float y, float width,
                   float height) override;

  // The page and its host.
  void SetCaption(const std::string& text) override;
  void SetBaseUrl(const std::string& url) override { BaseUrl = url; }
  void HandleLink(TTavraDocument*, TTavraElement*) override {}
  void AnchorClicked(const std::string& url, TTavraElement* element) override;
  bool ElementClicked(TTavraElement* element) override;
  void ElementMouseEvent(TTavraElement*, int32_t) override {}
  void SetCursor(const std::string& name) override { CursorName = name; }
  void TransformText(std::string& text, int32_t kind) override;
  void ImportCss(std::string& text, const std::string& url, std::string& baseUrl) override;

  // State forwarded to the canvas.
  void PushOpacity(float alpha) override;
  void PopOpacity() override;
  void SetClip(const TTavraBorderRadii& radii, float x, float y, float width, float height) override;
  void DelClip() override;
  void SaveState() override;
  void RestoreState() override;
  void ApplyTransform(float a, float b, float c, float d, float e, float f) override;
  bool SupportsTransform() override;
  void GetViewport(TTavraPosition& position) override;
  void GetMediaFeatures(TTavraMediaFeatures& media) override;
  void GetLanguage(std::string& language, std::string& culture) override;
  TTavraElement* CreateElement(const std::string& tagName, const TTavraAttributeMap& attributes,
                               TTavraDocument* document) override {
    return OnCreateElement ? OnCreateElement(tagName, attributes, document) : nullptr;
  }
  void FillRect(TTavraDeviceContext dc, TTavraWebColor color, float x, float y, float width, float height) override;
  void DrawLine(TTavraDeviceContext dc, TTavraWebColor color, uint8_t style, float x1, float y1, float x2, float y2,
                float lineWidth) override;
  TTavraCanvas* GetNativeCanvas() override { return canvas_; }
  bool IsCaretShown() override { return CaretVisible; }
  std::string GetClipboardText() override { return OnGetClipboardText ? OnGetClipboardText() : std::string(); }
  void SetClipboardText(const std::string& text) override {
    if (OnSetClipboardText) OnSetClipboardText(text);
  }

  // For the host.
  void AddImage(const std::string& name, std::string_view bytes);
  void RemoveImage(const std::string& name);
  // Before a page is loaded anew: forgets failures and every picture not registered by the host.
  void ClearImageCaches();
  // Frees the retired animations the host no longer shows (all of them with force).
  void RetireAnimations(bool force);
  void ClearCssCache() { cssCache_.clear(); }

  // Helpers, public for the host and the tests.
  std::string ResolveImageSource(const std::string& source, const std::string& baseUrl) const;
  std::string ResolveUrl(const std::string& url, const std::string& baseUrl) const;
  TTavraImageHandle LoadImageSource(const std::string& source, const std::string& baseUrl);
  TTavraImageHandle DecodeImageStream(TTavraStream* stream, const std::string& key);
  bool LookUpCachedImage(const std::string& key, TTavraImageHandle& image) const;
  bool IsCached(const std::string& key) const { return images_.count(key) != 0; }
  bool IsAnimationCached(const std::string& key) const { return animations_.count(key) != 0; }
  bool HasFailed(const std::string& key) const { return failures_.count(key) != 0; }
  bool HasPendingImage(const std::string& key) const { return pending_.count(key) != 0; }
  size_t RetiredCount() const { return retired_.size(); }
  size_t CssCacheCount() const { return cssCache_.size(); }
  TTavraCanvas* Canvas() const { return canvas_; }

  std::string BaseUrl;
  float DefaultFontSize = 16;
  std::string DefaultFontName = "serif";
  float ViewportWidth = 1024, ViewportHeight = 768;
  std::string Caption;
  std::string CursorName;
  bool CaretVisible = false;
  uint8_t MediaType = 3;
  TTavraColorScheme ColorScheme = TTavraColorScheme::pcsAuto;

  std::function<bool(TTavraAnimatedImage* animation)> OnAnimationInUse;
  // Elements the host makes itself (controls of its own); null leaves the tag to the engine.
  std::function<TTavraElement*(const std::string& tagName, const TTavraAttributeMap& attributes,
                               TTavraDocument* document)>
      OnCreateElement;
  std::function<void(TTavraNativeContainer* sender, TTavraElement* element, const std::string& url)> OnAnchorClick;
  std::function<bool(TTavraNativeContainer* sender, TTavraElement* element)> OnElementClick;
  TFetchUrlEvent OnFetchUrl;
  std::function<void(TTavraNativeContainer* sender, const std::string& key, TTavraAnimatedImage* animation)>
      OnAnimationLoaded;
  std::function<TTavraAnimationCursor*(TTavraNativeContainer* sender, TTavraElement* element,
                                       TTavraAnimatedImage* animation)>
      OnStartAnimation;
  std::function<void(TTavraNativeContainer* sender, TTavraAnimationCursor* cursor)> OnStopAnimation;
  std::function<void(TTavraNativeContainer* sender)> OnCaptionChanged;
  // The program's own resources by name ("@name" sources); none without the hook.
  std::function<bool(const std::string& name, std::string& bytes)> OnLoadResource;
  // Whether the desktop's theme is dark (for a colour scheme of auto); light without the hook.
  std::function<bool()> IsSystemDarkTheme;
  // The system clipboard; without the hooks a copy goes nowhere and a paste inserts nothing.
  std::function<std::string()> OnGetClipboardText;
  std::function<void(const std::string& text)> OnSetClipboardText;
  // Seconds of a monotonic clock; the failure back-off reads it (tests set their own).
  std::function<double()> Clock;

 private:
  TTavraImageHandle LoadRegisteredImage(const std::string& key);
  TTavraImageHandle LoadResourceImage(const std::string& name);
  TTavraImageHandle LoadFetchedImage(const std::string& key);
  // The picture in the local file at path, cached and animated under key.
  TTavraImageHandle LoadLocalImage(const std::string& path, const std::string& key);
  bool LoadAnimationFromStream(TTavraStream* stream, const std::string& key, TTavraImageHandle& image);
  void RemoveCachedAnimation(const std::string& key);
  void FreeAnimationFrames(TTavraAnimatedImage* animation);
  bool LoadFontFace(TTavraFontFaceEntry& entry);
  bool Fetch(const std::string& url, std::string& bytes);
  void ClipLayer(const TTavraBackgroundPaint& layer);
  double Now() const;

  TTavraCanvas* canvas_;
  std::map<std::string, TTavraImageHandle> images_;
  std::map<std::string, std::unique_ptr<TTavraAnimatedImage>> animations_;
  std::map<std::string, std::string> pending_;
  std::map<std::string, double> failures_;
  std::vector<std::unique_ptr<TTavraAnimatedImage>> retired_;
  std::map<std::string, TTavraCssCacheEntry> cssCache_;
};

}  // namespace tavra
