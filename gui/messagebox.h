#pragma once
// The message box's rules, apart from its window: what a box request becomes (captions,
// default and cancel buttons, icon, page), how wide and tall its message may grow, what a
// button press does (validation, the error state), what closing the window does, and the
// text Ctrl+C copies. The window that shows a box follows these and nothing else.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelmor::gui {

enum TBoxKind : int32_t {
  bkInformation = 0,
  bkWarning = 1,
  bkError = 2,
  bkQuestion = 3,
  bkSuccess = 4,
  bkSecurity = 6,
  bkPassword = 7,
  bkDelete = 8,
  bkUpdate = 9,
  bkStop = 10,
  bkTip = 11,
  bkNotification = 12,
  bkSave = 13,
  bkSettings = 14,
  bkAdd = 15,
  bkPlain = 16,
};
inline constexpr int kBoxKindCount = 17;

using TBoxStrings = std::vector<std::string>;

struct TBoxInput {
  std::string Caption;  // empty: no label
  std::string Value;
  bool Password = false;
};
using TBoxInputs = std::vector<TBoxInput>;

struct TBoxRequest {
  TBoxKind Kind = bkInformation;
  std::string Title;  // empty: the setup's title, else the application's
  std::string Text;   // the message as HTML
  std::string Icon;   // image source; empty: by kind
  TBoxStrings Options;
  TBoxInputs Inputs;
  std::string CheckText;
  TBoxStrings Buttons;  // index 0 is the rightmost
  int32_t DefaultButton = -1;
  int32_t CancelButton = -1;
  int32_t SelectedOption = -1;
  bool Checked = false;
  // A key that presses ShortcutButton as well, in GTK's accelerator form ("<Control>q"):
  // the close question lets the key that asked it answer it.
  std::string ShortcutKey;
  int32_t ShortcutButton = -1;
  // Asked on the main thread while the box shows, a few times a second: once it answers
  // true the question no longer stands and the box closes without a press (Button -1).
  std::function<bool()> Withdrawn;
};

struct TBoxResult {
  int32_t Button = -1;
  int32_t Option = -1;
  TBoxStrings Values;
  bool Checked = false;
};

// Accepts a result (true), or rejects it with an error text and the index of the edit to
// focus (both may be left as they came: "" and -1).
using TBoxValidateEvent = std::function<bool(const TBoxResult& result, std::string& errorText, int& errorInput)>;

enum class TBoxColorScheme { Light, Dark, Auto };

struct TBoxSetup {
  std::string Title;
  std::function<std::string(const std::string&)> Translate;  // none: unchanged
  std::function<bool(const std::string&)> OpenUrl;           // none: the desktop's opener
  TBoxColorScheme ColorScheme = TBoxColorScheme::Auto;
  std::string ExtraCss;
  std::array<std::string, kBoxKindCount> IconUrls;
  std::string ButtonSuffix;
};
// Installed by the program at start-up; read on the main thread only.
TBoxSetup& BoxSetup();

// Resets every field, then sets kind, title and text; both button indexes become -1.
void InitBoxRequest(TBoxRequest& request, TBoxKind kind, const std::string& title, const std::string& text);

// The built-in icon name of a kind ("msgbox-information" …), empty for kinds without one
// (5, bkPlain and anything out of range).
const char* BoxIconName(int32_t kind);
// The SVG text of a built-in icon, empty when there is none.
std::string BoxIconSvg(int32_t kind);
// The icon's <img> element: the request's source, else the setup's source for the kind, else
// "#" + the built-in name; empty when the kind has none.
std::string BoxIconHtml(int32_t kind, const std::string& icon);

// The box's first fixed sheet, then the setup's extra CSS, the font rule and the message.
std::string BoxPageHtml(const std::string& messageHtml, const std::string& fontCss);
// "font:<px>px <family>;color:#rrggbb"; a size of 0 is 12, an empty or "default" font name
// is sans-serif.
std::string DefaultFontCss(int pixelSize, const std::string& fontName, int red, int green, int blue);
// A font name as a CSS string, safe inside a <style> element.
std::string CssQuotedName(const std::string& name);

// The view's maximum height for a work area H high (device pixels): at least Scale(80),
// else the smaller of 60 % of H and H less the controls below and the margins.
int BoxViewMaxHeight(int workHeight, int belowHeight, double scale);
// Design pixels at the form's scale (pixels per inch / 96), rounded.
int BoxScale(int designPixels, double scale);

// A box's state from creation to close, without its window.
class TBoxModel {
 public:
  TBoxModel(const TBoxRequest& request, TBoxValidateEvent onValidate);

  const TBoxStrings& Captions() const { return captions_; }  // translated defaults, no suffix
  std::string ButtonCaption(int index) const;                 // with the setup's suffix
  int DefaultButton() const { return defaultButton_; }
  int CancelButton() const { return cancelButton_; }
  // False when the box must be closed through its button (one button that is both default
  // and cancel, and a validation to pass).
  bool HasCloseBox() const;
  // The icon's indent of the controls below the message: 46 with an icon, else 0.
  int Indent() const { return iconHtml_.empty() ? 0 : 46; }
  const std::string& IconHtml() const { return iconHtml_; }
  const std::string& ErrorText() const { return errorText_; }
  const TBoxRequest& Request() const { return request_; }

  // The message part of the page: the error text with the error icon while one shows.
  std::string MessageHtml() const;
  // What a screen reader calls the message's view, in the language in use.
  std::string MessageName() const;

  // The controls' state at the moment of a press.
  struct TInputs {
    int32_t Option = -1;
    TBoxStrings Values;
    bool Checked = false;
  };
  enum class TPress { Closed, ClosedCancelled, Rejected };
  // A press of button `index`. Rejected: ErrorText() now shows (the page must be rebuilt),
  // and `focusEdit` is the edit to focus (-1 without edits).
  TPress Press(int index, const TInputs& inputs, int& focusEdit);
  // The window's close button or Escape without a cancel button of its own: with one button
  // that is both default and cancel, the default button is pressed first (validation runs)
  // and the box stays open when that press did not close it. Returns whether it closes.
  bool CloseRequested(const TInputs& inputs, int& focusEdit);
  // An option or edit changed: a shown error goes away. Returns whether the page changed.
  bool InputChanged();
  // What the box returns: the last accepted press, or the cancel button with the values at
  // creation when it closed otherwise.
  const TBoxResult& Result() const { return result_; }
  bool Clicked() const { return clicked_; }

 private:
  TBoxResult Collect(int index, const TInputs& inputs) const;

  TBoxRequest request_;
  TBoxValidateEvent onValidate_;
  TBoxStrings captions_;
  std::string iconHtml_, errorText_;
  int defaultButton_ = 0, cancelButton_ = 0;
  bool clicked_ = false;
  TBoxResult result_;
};

// Shows a box modally on the main thread and returns what was chosen; raises
// std::logic_error "A message box can be shown from the main thread only" elsewhere. The
// window that shows boxes installs itself as the presenter at start-up; tests of callers
// install one that answers for the person.
using TBoxPresenter = std::function<TBoxResult(const TBoxRequest& request, const TBoxValidateEvent& onValidate)>;
void SetMessageBoxPresenter(TBoxPresenter presenter);
void ShowMessageBox(TBoxResult& result, const TBoxRequest& request, const TBoxValidateEvent& onValidate = {});
// A box is open (boxes may nest: each counts).
bool IsMessageBoxShowing();

// What Ctrl+C copies when no edit holds a selection: the selected message text when there
// is one; else the caption, a blank line, the message's plain text (trimmed), then each
// option, label and check-box caption on its own line, then the buttons as "[OK]  [Cancel]"
// (left to right, access-key marks removed), and a final line break.
std::string BoxCopyText(const std::string& selectedText, const std::string& caption, const std::string& plainText,
                        const TBoxStrings& controlCaptions, const TBoxStrings& buttonsLeftToRight);

}  // namespace pelmor::gui
