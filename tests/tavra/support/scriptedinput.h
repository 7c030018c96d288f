#pragma once
// Scripted input for a laid-out document: pointer moves, presses, clicks, wheel steps,
// Tab, keys, text and selection drags, given in client coordinates of a view scrolled by
// PageScrollY, the way the view hands them to the document. After a call that changed
// styles the document is laid out again, as the view does. Reads back hover, active and
// focus state, the selection and its text, scroll offsets, and what the host heard.
//
// The host makes "x-field" elements: focusable stand-ins for form controls that log the
// keys, text, drags, double clicks and wheel steps routed to them (a "wheel" attribute
// makes one take the wheel itself).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/document/document.h"
#include "tavra/dom/htmltag.h"
#include "tavra/layout/renderitem.h"
#include "tavra/layout/scrollview.h"
#include "tests/tavra/support/byid.h"
#include "tests/tavra/support/fixedhost.h"

namespace tavra::testing {

// "tag#id", or "tag" without an id; "(none)" for null.
inline std::string ElementName(const TTavraElement* e) {
  if (!e) return "(none)";
  std::string name, id;
  e->GetTagName(name);
  e->GetAttr(id, "id", "");
  return id.empty() ? name : name + "#" + id;
}

class TInputHost : public TFixedMetricHost {
 public:
  using TFixedMetricHost::TFixedMetricHost;

  class TField : public TTavraHtmlTag {
   public:
    TField(TTavraDocument* document, TInputHost* host) : TTavraHtmlTag(document), host_(host) {}
    bool IsFocusable() const override { return true; }
    void OnFocus() override { Note("focus"); }
    void OnBlur() override { Note("blur"); }
    bool OnKeyDown(int32_t key, int32_t shiftState) override {
      Note("key " + std::to_string(key) + " shift=" + std::to_string(shiftState));
      return true;
    }
    bool OnTextInput(std::string_view text) override {
      Note("text " + std::string(text));
      return true;
    }
    bool OnMouseDrag(float x, float y) override {
      Note("drag " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)));
      return true;
    }
    bool OnDoubleClick() override {
      Note("doubleclick");
      return true;
    }
    bool OnMouseWheel(float delta) override {
      std::string wheel;
      GetAttr(wheel, "wheel", "");
      if (wheel.empty()) return false;
      Note("wheel " + std::to_string(static_cast<int>(delta)));
      return true;
    }

   private:
    void Note(const std::string& what) { host_->Events.push_back(what + " " + ElementName(this)); }
    TInputHost* host_;
  };

  TTavraElement* CreateElement(const std::string& tagName, const TTavraAttributeMap&,
                               TTavraDocument* document) override {
    return tagName == "x-field" ? new TField(document, this) : nullptr;
  }
  void ElementMouseEvent(TTavraElement* element, int32_t kind) override {
    Events.push_back((kind == 0 ? "enter " : "leave ") + ElementName(element));
  }
  bool ElementClicked(TTavraElement* element) override {
    Events.push_back("click " + ElementName(element));
    return true;  // the first element clicked claims it
  }
  void SetCursor(const std::string& name) override { Cursor = name; }

  std::vector<std::string> Events;
  std::string Cursor;
};

class TScriptedInput {
 public:
  explicit TScriptedInput(std::string_view html, float width = 800, float height = 600)
      : Host(width, height), width_(width) {
    Document = TTavraDocument::CreateFromHtml(html, &Host, "", "");
    Document->Layout(width_);
  }

  // Pointer calls take client coordinates; the document gets both.
  bool Move(float x, float y) { return After(Document->OnMouseMove(nullptr, x, y + PageScrollY, x, y)); }
  bool Leave() { return After(Document->OnMouseLeave(nullptr)); }
  bool Press(float x, float y) { return After(Document->OnLButtonDown(nullptr, x, y + PageScrollY, x, y)); }
  bool Release(float x, float y) { return After(Document->OnLButtonUp(nullptr, x, y + PageScrollY, x, y)); }
  void Click(float x, float y) {
    Move(x, y);
    Press(x, y);
    Release(x, y);
  }
  bool Wheel(float delta, float x, float y) { return Document->MouseWheel(delta, x, y + PageScrollY, x, y); }
  bool Tab(bool wrap = true) { return After(Document->FocusNext(wrap)); }
  bool ShiftTab(bool wrap = true) { return After(Document->FocusPrevious(wrap)); }
  bool Key(int32_t key, int32_t shift = 0) { return Document->KeyDown(key, shift); }
  bool Text(std::string_view text) { return Document->TextInput(text); }
  // A selection drag: press at the first point, moves through the others, release.
  void SelectDrag(const std::vector<std::pair<float, float>>& points) {
    if (points.empty()) return;
    Document->BeginSelection(points[0].first, points[0].second + PageScrollY, points[0].first, points[0].second);
    for (size_t i = 1; i < points.size(); ++i)
      Document->ExtendSelection(points[i].first, points[i].second + PageScrollY, points[i].first, points[i].second);
    Document->EndSelection();
  }
  // A double click on a word, then a drag that extends by whole runs.
  bool SelectWords(float x, float y, float toX, float toY) {
    if (!Document->SelectTextAt(x, y + PageScrollY, x, y)) return false;
    Document->ExtendWordSelection(toX, toY + PageScrollY, toX, toY);
    Document->EndSelection();
    return true;
  }

  // The elements in a state, in document order, joined by spaces.
  std::string WithState(int32_t state) const {
    std::string out;
    for (const auto& e : Document->Elements) {
      const auto* tag = dynamic_cast<const TTavraHtmlTag*>(e.get());
      if (!tag || !tag->HasPseudoClass(state)) continue;
      out += (out.empty() ? "" : " ") + ElementName(tag);
    }
    return out;
  }
  std::string Hovered() const { return WithState(psid_hover); }
  std::string Active() const { return WithState(psid_active); }
  std::string Focused() const { return ElementName(Document->GetFocused()); }
  std::string SelectedText() const {
    std::string text;
    Document->GetSelectedText(text);
    return text;
  }
  TTavraElement* ById(std::string_view id) const {
    return ElementWithId<TTavraElement>(*Document, id);
  }
  TTavraScrollView* ScrollViewOf(std::string_view id) const {
    const TTavraElement* e = ById(id);
    return e && e->FirstRenderItem() ? e->FirstRenderItem()->ScrollView.get() : nullptr;
  }
  // Events the host heard since the last call, joined by "; ".
  std::string TakeEvents() {
    std::string out;
    for (const std::string& e : Host.Events) out += (out.empty() ? "" : "; ") + e;
    Host.Events.clear();
    return out;
  }

  TInputHost Host;
  std::unique_ptr<TTavraDocument> Document;
  float PageScrollY = 0;

 private:
  bool After(bool changed) {
    if (changed) Document->Layout(width_);
    return changed;
  }
  float width_;
};

}  // namespace tavra::testing
