#pragma once
// The clickable form controls: check boxes, radio buttons, buttons (button and input of
// type submit, button or reset) and labels, and the document's choice of element class
// for every form tag. The controls keep their own state, mirror it in :checked and
// :disabled, react to clicks (forms are never submitted or reset: a click changes the
// control and then travels up like any click), and draw themselves with fixed shapes on
// the host's native canvas (TTavraContainer::GetNativeCanvas); without one only what CSS
// gives them is drawn. The helpers below are shared with the text fields and the value
// controls.
#include <memory>
#include <string>

#include "tavra/dom/htmltag.h"
#include "tavra/host/container.h"

namespace tavra {

class TTavraDocument;

// The element for input (by its lower-cased type), button, label, textarea, progress and
// meter; null for every other tag and for an input type that has no class of its own.
std::unique_ptr<TTavraHtmlTag> CreateFormElement(const std::string& tagName, const TTavraAttributeMap& attributes,
                                                 TTavraDocument* document);

// The host's native canvas of the element's document, or null.
TTavraCanvas* GetNativeCanvas(const TTavraElement& element);
// The border or background the page gave a control: a visible computed left border or a
// declared border-left-style; a background colour that is not transparent or a declared
// background-color.
bool HasCustomBorder(const TTavraHtmlTag& tag);
bool HasCustomBackground(const TTavraHtmlTag& tag);
// A rectangle whose width and height are both above 0 and that meets the clip (null: no clip).
bool ControlBoxVisible(const TTavraPosition& box, const TTavraPosition* clip);

// What check boxes and radio buttons share: the checked state mirrored in :checked, the
// attributes, the 16 x 16 size and the box.
class TTavraElCheckable : public TTavraHtmlTag, public TTavraRenderItemMaker {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  bool IsReplaced() const override { return true; }
  void ParseOwnAttributes() override;
  void GetContentSize(TTavraSizeF& size, float availableWidth) override;
  std::unique_ptr<TTavraRenderItem> CreateRenderItem(TTavraRenderItem* parentItem) override;

  void SetChecked(bool checked);

  bool Checked = false;

 protected:
  // Runs the tag's click (up the tree) with ControlClickInProgress set.
  void BubbleControlClick();
};

class TTavraElCheckbox : public TTavraElCheckable {
 public:
  using TTavraElCheckable::TTavraElCheckable;
  void OnClick() override;
  void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) override;
  void GetDebugName(std::string& name) const override;

  // Flips the state unless the control is disabled.
  void ToggleCheckbox();
};

class TTavraElRadio : public TTavraElCheckable {
 public:
  using TTavraElCheckable::TTavraElCheckable;
  void OnClick() override;
  void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) override;
  void GetDebugName(std::string& name) const override;

  // Checks this button and clears the others of its group, unless disabled or checked.
  void SelectRadio();
  void UncheckOtherRadios();
};

class TTavraElButton : public TTavraHtmlTag, public TTavraRenderItemMaker {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  bool IsReplaced() const override { return true; }
  void OnClick() override;
  void ParseOwnAttributes() override;
  void GetContentSize(TTavraSizeF& size, float availableWidth) override;
  void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) override;
  std::unique_ptr<TTavraRenderItem> CreateRenderItem(TTavraRenderItem* parentItem) override;
  void GetDebugName(std::string& name) const override { name = "button"; }

  // The text shown: the text content trimmed, "Button" when empty and fallback is set,
  // transformed by text-transform.
  std::string ButtonLabel(bool fallback) const;
};

class TTavraElInputButton : public TTavraElButton {
 public:
  using TTavraElButton::TTavraElButton;
  void AppendText(std::string& text) const override;
};

class TTavraElLabel : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void OnClick() override;
  // The control the label acts on: its for target, else the first check box or radio
  // button inside it.
  TTavraElement* LabelTarget() const;
};

// True while the click of a check box or radio button travels up to its ancestors.
bool ControlClickInProgress();

}  // namespace tavra
