/*
 * Turns a box request into captions, button roles, an icon and an HTML page, and decides what
 * presses and closing do to the result. A TBoxModel takes its own copy of the request and starts
 * with a ready cancel result; Press replaces that result once validation accepts, and
 * CloseRequested may route a close through Press. ShowMessageBox does not use the model: it passes
 * the request to the installed presenter, which has to be set beforehand, and counts the boxes
 * that are open. Captions, icon sources and extra CSS come from the one shared BoxSetup, so it
 * should be filled in before a model is built.
 */
#include "gui/messagebox.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <stdexcept>

#include "gui/lang.h"
#include "toolkit/mainloop.h"
#include "gui/resources.h"
#include "tavra/base/htmltext.h"
#include "tavra/base/strutils.h"

namespace pelmor::gui {

namespace {

// Indexed by the numeric TBoxKind value, so the order must follow the enum. Slot 5 has no
// enumerator and slot 16 is bkPlain; both are null and mean no icon.
const char* const kIconNames[kBoxKindCount] = {
    "msgbox-information", "msgbox-warning", "msgbox-error",        "msgbox-question", "msgbox-success",
    nullptr,              "msgbox-security", "msgbox-password",    "msgbox-delete",   "msgbox-update",
    "msgbox-stop",        "msgbox-tip",      "msgbox-notification", "msgbox-save",    "msgbox-settings",
    "msgbox-add",         nullptr,
};

const char* const kBoxSheet =
    "html{--accent:#0b63c5}@media (prefers-color-scheme:dark){html{--accent:#6cb0ff}}body{margin:0}"
    "a{color:var(--accent);text-decoration:none}a:hover{text-decoration:underline}"
    ".msg{display:flex;gap:14px;align-items:flex-start}.msg>img{width:32px;height:32px;flex:none}"
    ".msg>div{flex:1;min-width:0;overflow-wrap:anywhere}.msg>img+div{padding-top:6px}"
    ".msg .title{font-size:1.15em;margin-bottom:4px}"
    "code{font-family:Consolas,Menlo,\"DejaVu Sans Mono\",\"Liberation Mono\",monospace}";

std::string BoxTranslate(const std::string& text) {
  const auto& translate = BoxSetup().Translate;
  return translate ? translate(text) : text;
}

}  // namespace

// Quotes, backslashes, "<" and control characters are escaped so that no name ends the
// string or the style element.
std::string CssQuotedName(const std::string& name) {
  std::string out = "\"";
  // Unsigned, so the bytes of UTF-8 letters (0x80 and up) are not negative and do not count as
  // control characters; they pass through unchanged.
  for (unsigned char c : name) {
    if (c == '"' || c == '\\' || c == '<' || c < 0x20 || c == 0x7f) {
      char buf[8];
      // The space after the hex digits ends the CSS escape. Without it, a quote followed by "A"
      // would read as the single code 22A instead of 22 and then "A".
      std::snprintf(buf, sizeof buf, "\\%X ", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}


TBoxSetup& BoxSetup() {
  static TBoxSetup setup;
  return setup;
}

void InitBoxRequest(TBoxRequest& request, TBoxKind kind, const std::string& title, const std::string& text) {
  request = TBoxRequest{};
  request.Kind = kind;
  request.Title = title;
  request.Text = text;
  request.DefaultButton = -1;
  request.CancelButton = -1;
}

const char* BoxIconName(int32_t kind) {
  if (kind < 0 || kind >= kBoxKindCount || !kIconNames[kind]) return "";
  return kIconNames[kind];
}

std::string BoxIconSvg(int32_t kind) {
  const std::string name = BoxIconName(kind);
  std::string_view data;
  if (name.empty() || !FindResource("boxicons/" + name + ".svg", data)) return {};
  return std::string(data);
}

std::string BoxIconHtml(int32_t kind, const std::string& icon) {
  std::string src = icon;
  // The range check guards the array index, because kind is a plain integer here. A source given
  // in the request wins even for a kind that has no icon.
  if (src.empty() && kind >= 0 && kind < kBoxKindCount) src = BoxSetup().IconUrls[kind];
  if (src.empty()) {
    const std::string name = BoxIconName(kind);
    if (name.empty()) return {};
    src = "#" + name;
  }
  return "<img src=\"" + tavra::EscapeHtml(src) + "\" alt=\"\">";
}

std::string BoxPageHtml(const std::string& messageHtml, const std::string& fontCss) {
  // The extra CSS follows the fixed sheet, so at equal specificity its rules win, and the body
  // font rule comes after both. The message goes in as it stands, so callers must pass finished
  // HTML.
  return std::string("<html><head><style>") + kBoxSheet + BoxSetup().ExtraCss + "body{" + fontCss +
         "}</style></head><body>" + messageHtml + "</body></html>";
}

std::string DefaultFontCss(int pixelSize, const std::string& fontName, int red, int green, int blue) {
  const std::string family =
      fontName.empty() || fontName == "default" ? std::string("sans-serif") : CssQuotedName(fontName) + ",sans-serif";
  char colour[16];
  // Clamping keeps each channel at two hex digits, so the text fits the buffer. Size 0, no name
  // and the colour 255, 0, 300 give "font:12px sans-serif;color:#ff00ff".
  std::snprintf(colour, sizeof colour, "#%.2x%.2x%.2x", std::clamp(red, 0, 255), std::clamp(green, 0, 255),
                std::clamp(blue, 0, 255));
  return "font:" + std::to_string(pixelSize == 0 ? 12 : pixelSize) + "px " + family + ";color:" + colour;
}

int BoxScale(int designPixels, double scale) { return static_cast<int>(std::lround(designPixels * scale)); }

int BoxViewMaxHeight(int workHeight, int belowHeight, double scale) {
  // Widened to 64 bits so that the multiplication cannot overflow. At scale 1 with 100 below, a
  // height of 1000 gives min(600, 812) = 600; a height of 400 with 250 below gives min(240, 62) =
  // 62, which the floor raises to 80.
  const int sixtyPercent = static_cast<int>(static_cast<int64_t>(workHeight) * 6 / 10);
  return std::max(BoxScale(80, scale), std::min(sixtyPercent, workHeight - BoxScale(belowHeight + 88, scale)));
}

TBoxModel::TBoxModel(const TBoxRequest& request, TBoxValidateEvent onValidate)
    : request_(request), onValidate_(std::move(onValidate)) {
  iconHtml_ = BoxIconHtml(request_.Kind, request_.Icon);
  captions_ = request_.Buttons;
  if (captions_.empty()) {
    captions_.push_back(BoxTranslate("OK"));
    // A box that asks for something gets a way out by default; a plain message needs just the one
    // button.
    if (!request_.Options.empty() || !request_.Inputs.empty()) captions_.push_back(BoxTranslate("Cancel"));
  }
  const int last = static_cast<int>(captions_.size()) - 1;
  defaultButton_ = request_.DefaultButton < 0 || request_.DefaultButton > last ? 0 : request_.DefaultButton;
  cancelButton_ = request_.CancelButton < 0 || request_.CancelButton > last ? last : request_.CancelButton;
  // Both roles on button 0 would make cancelling the same as accepting, so cancel moves to the
  // last button. With a single button last is 0 too, and the roles stay together; Press and
  // CloseRequested treat that case separately.
  if (defaultButton_ == 0 && cancelButton_ == 0) cancelButton_ = last;
  // What closing without a press reports: the cancel button with the values at creation.
  TInputs initial;
  initial.Option = request_.SelectedOption >= 0 && request_.SelectedOption < static_cast<int32_t>(request_.Options.size())
                       ? request_.SelectedOption
                       : -1;
  for (const auto& input : request_.Inputs) initial.Values.push_back(input.Value);
  initial.Checked = !request_.CheckText.empty() && request_.Checked;
  // Must come after cancelButton_ is settled. Press leaves this result alone on a cancel or a
  // rejection, so edits made in the meantime are not reported.
  result_ = Collect(cancelButton_, initial);
}

std::string TBoxModel::ButtonCaption(int index) const {
  if (index < 0 || index >= static_cast<int>(captions_.size())) return {};
  return captions_[index] + BoxSetup().ButtonSuffix;
}

std::string TBoxModel::MessageName() const { return BoxTranslate("Message"); }

bool TBoxModel::HasCloseBox() const { return !(cancelButton_ == defaultButton_ && onValidate_); }

std::string TBoxModel::MessageHtml() const {
  std::string icon = iconHtml_, content = request_.Text;
  if (!errorText_.empty()) {
    icon = BoxIconHtml(bkError, "");
    // The error is plain text and has to be converted, while the request's text is HTML already.
    content = tavra::TextToHtml(errorText_);
  }
  return "<div class=\"msg\">" + icon + "<div>" + content + "</div></div>";
}

TBoxResult TBoxModel::Collect(int index, const TInputs& inputs) const {
  TBoxResult r;
  r.Button = index;
  r.Option = inputs.Option;
  r.Values = inputs.Values;
  // A box without a check box reports false, whatever state the inputs carry.
  r.Checked = !request_.CheckText.empty() && inputs.Checked;
  return r;
}

TBoxModel::TPress TBoxModel::Press(int index, const TInputs& inputs, int& focusEdit) {
  focusEdit = -1;
  clicked_ = true;
  // A separate cancel button skips validation, so bad input cannot trap the person in the box.
  // clicked_ stays true, which lets the close that follows through CloseRequested.
  if (index == cancelButton_ && cancelButton_ != defaultButton_) return TPress::ClosedCancelled;
  TBoxResult r = Collect(index, inputs);
  std::string error;
  int errorInput = -1;
  if (!onValidate_ || onValidate_(r, error, errorInput)) {
    result_ = std::move(r);
    errorText_.clear();
    return TPress::Closed;
  }
  // The box stays open, so the press is taken back; otherwise the next close request would pass
  // without validation.
  clicked_ = false;
  errorText_ = error.empty() ? BoxTranslate("This value cannot be used.") : error;
  const int edits = static_cast<int>(request_.Inputs.size());
  // An index outside the edits falls back to the first one: with two edits, both -1 and 2 give 0.
  if (edits > 0) focusEdit = errorInput < 0 || errorInput >= edits ? 0 : errorInput;
  return TPress::Rejected;
}

bool TBoxModel::CloseRequested(const TInputs& inputs, int& focusEdit) {
  focusEdit = -1;
  // After an accepted press this returns at once, so the validation callback does not run a second
  // time when the window closes.
  if (clicked_ || cancelButton_ != defaultButton_) return true;
  return Press(defaultButton_, inputs, focusEdit) != TPress::Rejected;
}

bool TBoxModel::InputChanged() {
  if (errorText_.empty()) return false;
  errorText_.clear();
  return true;
}

namespace {
// Kept in a function-local static so that it exists whenever it is first asked for, even during
// another file's static initialisation.
TBoxPresenter& Presenter() {
  static TBoxPresenter presenter;
  return presenter;
}
int boxOpenCount = 0;
}  // namespace

void SetMessageBoxPresenter(TBoxPresenter presenter) { Presenter() = std::move(presenter); }

void ShowMessageBox(TBoxResult& result, const TBoxRequest& request, const TBoxValidateEvent& onValidate) {
  if (!toolkit::IsMainThread()) throw std::logic_error("A message box can be shown from the main thread only");
  if (!Presenter()) throw std::logic_error("No window shows message boxes");
  ++boxOpenCount;
  // The destructor lowers the count on every way out, including an exception from the presenter,
  // so IsMessageBoxShowing cannot stay true after a failed box. Both checks above throw before the
  // count is raised.
  struct TCount {
    ~TCount() { --boxOpenCount; }
  } count;
  result = Presenter()(request, onValidate);
}

bool IsMessageBoxShowing() { return boxOpenCount > 0; }

std::string BoxCopyText(const std::string& selectedText, const std::string& caption, const std::string& plainText,
                        const TBoxStrings& controlCaptions, const TBoxStrings& buttonsLeftToRight) {
  if (!selectedText.empty()) return selectedText;
  std::string text = caption + "\n\n" + tavra::TrimSet(plainText, " \t\r\n") + "\n";
  // The message already ended with a line break, so the leading one here leaves a blank line
  // before the first caption. Without captions, "Trim", "Done" and two buttons give "Trim", a
  // blank line, "Done", a blank line and "[OK]  [Cancel]".
  for (const auto& c : controlCaptions) text += "\n" + c;
  std::string buttons;
  for (const auto& b : buttonsLeftToRight) {
    if (!buttons.empty()) buttons += "  ";
    buttons += "[" + StripAccelerator(b) + "]";
  }
  text += "\n" + tavra::TrimSet(buttons, " \t\r\n") + "\n";
  return text;
}

}  // namespace pelmor::gui
