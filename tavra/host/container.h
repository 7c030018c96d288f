#pragma once
// The abstract host of a document: fonts and text measuring, drawing of backgrounds,
// borders, list markers and images, image and style-sheet loading, the base URL and
// caption, link and click notifications, the cursor, the viewport and media environment,
// the language, animations, and a hook that lets the host make its own elements. A document
// is created with one container and never owns it. The base gives defaults for eleven
// operations and splits text into words and white-space runs. The device context of the
// drawing operations is the document's to pass through; the engine never looks at it.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tavra/css/colors.h"
#include "tavra/css/radii.h"
#include "tavra/base/types.h"
#include "tavra/host/canvas.h"

namespace tavra {

class TTavraDocument;
class TTavraElement;
class TTavraAnimatedImage;
class TTavraAnimationCursor;
struct TTavraListMarker;
struct TTavraBackgroundPaint;

// Attribute name to value, for CreateElement.
using TTavraAttributeMap = std::map<std::string, std::string>;
// One piece of SplitText: kind 0 a word, kind 1 a white-space run.
using TTavraSplitTextCallback = std::function<void(std::string_view piece, int32_t kind, void* userData)>;

class TTavraContainer {
 public:
  TTavraContainer() = default;
  virtual ~TTavraContainer();
  TTavraContainer(const TTavraContainer&) = delete;
  TTavraContainer& operator=(const TTavraContainer&) = delete;

  virtual TTavraFontHandle CreateFont(const TTavraFontDescription& description, TTavraDocument* document,
                                      TTavraFontMetrics& metrics) = 0;
  virtual void DeleteFont(TTavraFontHandle font) = 0;
  virtual void UnloadFontData(uint64_t handle);
  virtual float TextWidth(std::string_view text, TTavraFontHandle font) = 0;
  virtual void DrawText(TTavraDeviceContext dc, std::string_view text, TTavraFontHandle font, TTavraWebColor color,
                        float x, float y, float width, float height) = 0;
  virtual float PtToPx(float points) = 0;
  virtual float GetDefaultFontSize() = 0;
  virtual void GetDefaultFontName(std::string& name) = 0;
  virtual void DrawListMarker(TTavraDeviceContext dc, const TTavraListMarker& marker) = 0;
  virtual TTavraImageHandle LoadImage(const std::string& source, const std::string& baseUrl, bool flag) = 0;
  // 0 x 0 when the image cannot be loaded.
  virtual void GetImageSize(const std::string& source, const std::string& baseUrl, TTavraSizeF& size) = 0;
  virtual void GetImageSizeAndRatio(const std::string& source, const std::string& baseUrl, TTavraSizeF& size,
                                    bool& ratioOnly, float& ratio);
  virtual void DrawImage(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer, const std::string& source,
                         const std::string& baseUrl, TTavraImageHandle image) = 0;
  // Not owned by the caller.
  virtual TTavraAnimatedImage* GetAnimation(const std::string& source, const std::string& baseUrl);
  virtual TTavraAnimationCursor* StartAnimation(TTavraElement* owner, TTavraAnimatedImage* animation);
  virtual void StopAnimation(TTavraAnimationCursor* cursor);
  virtual void DrawSolidFill(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer, TTavraWebColor color) = 0;
  virtual void DrawLinearGradient(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer,
                                  const TTavraLinearGradientLayer& gradient) = 0;
  virtual void DrawRadialGradient(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer,
                                  const TTavraRadialGradientLayer& gradient) = 0;
  virtual void DrawConicGradient(TTavraDeviceContext dc, const TTavraBackgroundPaint& layer,
                                 const TTavraConicGradientLayer& gradient) = 0;
  virtual void DrawBorders(TTavraDeviceContext dc, const TTavraBorders& borders, bool flag, float x, float y,
                           float width, float height) = 0;
  virtual void SetCaption(const std::string& text) = 0;
  virtual void SetBaseUrl(const std::string& url) = 0;
  virtual void HandleLink(TTavraDocument* document, TTavraElement* element) = 0;
  virtual void AnchorClicked(const std::string& url, TTavraElement* element) = 0;
  virtual bool ElementClicked(TTavraElement* element);
  // kind 0: the mouse entered the element; 1: it left.
  virtual void ElementMouseEvent(TTavraElement* element, int32_t kind) = 0;
  virtual void SetCursor(const std::string& name) = 0;
  // kind 1 capitalize, 2 upper case, 3 lower case.
  virtual void TransformText(std::string& text, int32_t kind) = 0;
  virtual void ImportCss(std::string& text, const std::string& url, std::string& baseUrl) = 0;
  virtual void SplitText(std::string_view text, const TTavraSplitTextCallback& callback, void* userData);
  virtual void PushOpacity(float alpha);
  virtual void PopOpacity();
  virtual void SetClip(const TTavraBorderRadii& radii, float x, float y, float width, float height) = 0;
  virtual void DelClip() = 0;
  virtual void SaveState() = 0;
  virtual void RestoreState() = 0;
  virtual void ApplyTransform(float a, float b, float c, float d, float e, float f) = 0;
  virtual bool SupportsTransform() = 0;
  virtual void GetViewport(TTavraPosition& position) = 0;
  virtual void GetMediaFeatures(TTavraMediaFeatures& media) = 0;
  virtual void GetLanguage(std::string& language, std::string& culture) = 0;
  // Null: the document's own tag table decides.
  virtual TTavraElement* CreateElement(const std::string& tagName, const TTavraAttributeMap& attributes,
                                       TTavraDocument* document) = 0;
  virtual void FillRect(TTavraDeviceContext dc, TTavraWebColor color, float x, float y, float width, float height);
  virtual void DrawLine(TTavraDeviceContext dc, TTavraWebColor color, uint8_t style, float x1, float y1, float x2,
                        float y2, float lineWidth);

  // The canvas the form controls measure and draw on themselves; null when the host has
  // none, and then they show only what CSS gives them.
  virtual TTavraCanvas* GetNativeCanvas();
  // Whether a focused text field shows its caret now (the host blinks it).
  virtual bool IsCaretShown();
  // The system clipboard's text (empty when it holds none), and putting text on it.
  virtual std::string GetClipboardText();
  virtual void SetClipboardText(const std::string& text);

  // The byte length of the prefix of text whose width comes nearest to distance (ties to
  // the shorter). Searches with a logarithmic number of TextWidth calls.
  int64_t CharIndexAtX(std::string_view text, TTavraFontHandle font, float distance);
};

}  // namespace tavra
