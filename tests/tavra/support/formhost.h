#pragma once
// A fixed-metric host with a native canvas that records: form controls draw on it, and
// tests read its log. The canvas measures text as the host does (0.5 em a byte), the
// caret's visibility and the clipboard are plain fields.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/document/document.h"
#include "tavra/dom/htmltag.h"
#include "tavra/host/recordingcanvas.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/renderitem.h"
#include "tavra/paint/paintorder.h"
#include "tests/tavra/support/byid.h"
#include "tests/tavra/support/paintlog.h"

namespace tavra::testing {

// Log lines as one text, each ended by a newline.
inline std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

class TFormCanvas : public TTavraRecordingCanvas {
 public:
  explicit TFormCanvas(TTavraContainer* host) : host_(host) {}
  float TextWidth(std::string_view text, TTavraFontHandle font) override {
    ++Measures;
    return host_->TextWidth(text, font);
  }
  int64_t Measures = 0;

 private:
  TTavraContainer* host_;
};

class TFormHost : public TPaintLogHost {
 public:
  using TPaintLogHost::TPaintLogHost;

  TTavraCanvas* GetNativeCanvas() override { return HasCanvas ? &Canvas : nullptr; }
  bool IsCaretShown() override { return CaretShown; }
  std::string GetClipboardText() override { return Clipboard; }
  void SetClipboardText(const std::string& text) override { Clipboard = text; }
  bool ElementClicked(TTavraElement* element) override {
    std::string name;
    if (element) element->GetDebugName(name);
    Clicks.push_back(name);
    return false;
  }

  TFormCanvas Canvas{this};
  bool HasCanvas = true;
  bool CaretShown = false;
  std::string Clipboard;
  std::vector<std::string> Clicks;  // debug names of the elements a click travelled through
};

// A document of form controls, laid out with the recording host.
struct TFormDocument {
  explicit TFormDocument(std::string_view html, bool canvas = true, float width = 800, float height = 600)
      : Host(width, height) {
    Host.HasCanvas = canvas;
    Document = TTavraDocument::CreateFromHtml(html, &Host, "", "");
    Document->Layout(width);
  }
  TTavraHtmlTag* ById(std::string_view id) const {
    return ElementWithId(*Document, id);
  }
  template <typename T>
  T* Get(std::string_view id) const {
    return dynamic_cast<T*>(ById(id));
  }
  // Paints the whole document once and returns the canvas's log of it.
  std::vector<std::string> Paint(const TTavraPosition* clip = nullptr) {
    Host.Canvas.Log.clear();
    Host.Log.clear();
    Painter.PaintTree(Document->GetRootRenderItem(), Host, 0, clip, 0, 0);
    return Host.Canvas.Log;
  }
  // What one element draws on the canvas (its own Draw only), at the painter's offsets.
  std::vector<std::string> DrawOne(TTavraElement* e, const TTavraPosition* clip = nullptr) {
    Host.Canvas.Log.clear();
    TTavraRenderItem* item = e->FirstRenderItem();
    const TTavraPosition at = item ? DocumentPosition(item) : TTavraPosition{};
    if (item) e->Draw(0, clip, item, at.X - item->Pos.X, at.Y - item->Pos.Y);
    return Host.Canvas.Log;
  }
  // Presses at a document point on e, as the document does.
  bool Press(TTavraElement* e, float x, float y) {
    Document->PressX = x;
    Document->PressY = y;
    return e->OnLButtonDown();
  }
  TTavraPosition Box(TTavraElement* e) const { return DocumentPosition(e->FirstRenderItem()); }

  TFormHost Host;
  std::unique_ptr<TTavraDocument> Document;
  TTavraPainter Painter;
};

}  // namespace tavra::testing
