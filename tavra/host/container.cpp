/*
 * Supplies the fallback behaviour of a host: the optional operations do nothing or answer null,
 * false or empty. The one larger job is cutting text into pieces, handed to a callback in text
 * order as words or white space. Caret lookup feeds the host's own TextWidth to the canvas's
 * prefix search. Nothing is remembered between calls.
 */
#include "tavra/host/container.h"

#include "tavra/base/unicode.h"

namespace tavra {

namespace {

bool IsSplitWhitespace(int32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

TTavraContainer::~TTavraContainer() = default;

void TTavraContainer::UnloadFontData(uint64_t) {}

// The outputs are reset first, so a GetImageSize that leaves size untouched yields 0 x 0 rather
// than the caller's old value.
void TTavraContainer::GetImageSizeAndRatio(const std::string& source, const std::string& baseUrl, TTavraSizeF& size,
                                           bool& ratioOnly, float& ratio) {
  size = TTavraSizeF();
  ratioOnly = false;
  ratio = 0;
  GetImageSize(source, baseUrl, size);
}

TTavraAnimatedImage* TTavraContainer::GetAnimation(const std::string&, const std::string&) { return nullptr; }
TTavraAnimationCursor* TTavraContainer::StartAnimation(TTavraElement*, TTavraAnimatedImage*) { return nullptr; }
void TTavraContainer::StopAnimation(TTavraAnimationCursor*) {}
bool TTavraContainer::ElementClicked(TTavraElement*) { return false; }
TTavraCanvas* TTavraContainer::GetNativeCanvas() { return nullptr; }
bool TTavraContainer::IsCaretShown() { return false; }
std::string TTavraContainer::GetClipboardText() { return std::string(); }
void TTavraContainer::SetClipboardText(const std::string&) {}
void TTavraContainer::PushOpacity(float) {}
void TTavraContainer::PopOpacity() {}
void TTavraContainer::FillRect(TTavraDeviceContext, TTavraWebColor, float, float, float, float) {}
void TTavraContainer::DrawLine(TTavraDeviceContext, TTavraWebColor, uint8_t, float, float, float, float, float) {}

// Each piece views a local buffer that is cleared afterwards, so a callback must copy what it
// keeps.
void TTavraContainer::SplitText(std::string_view text, const TTavraSplitTextCallback& callback, void* userData) {
  std::string current;
  int32_t previousClass = 0;
  int32_t previousChar = 0;
  const int64_t size = static_cast<int64_t>(text.size());
  // pos is 1-based and names the next undecoded byte, hence text[pos - 1] below.
  for (int64_t pos = 1; pos <= size;) {
    const int64_t start = pos;
    const int32_t c = Utf8Decode(text, pos);
    if (pos == start) break;  // no progress: cannot happen inside the text, but never loop
    if (!IsSplitWhitespace(c)) {
      const int32_t cls = ScriptBreakClass(c);
      // A word ends where the break class changes, or between two class 2 characters that
      // HangulJoins does not join. After white space the buffer is empty, so the stale
      // previousClass has no effect.
      if (!current.empty() && (cls != previousClass || (cls == 2 && !HangulJoins(previousChar, c)))) {
        callback(current, 0, userData);
        current.clear();
      }
      AppendUtf8(current, c);
      previousClass = cls;
      previousChar = c;
      // A class 1 character is a piece by itself, even beside another.
      if (cls == 1) {
        callback(current, 0, userData);
        current.clear();
      }
    } else {
      if (!current.empty()) callback(current, 0, userData);
      current.assign(1, static_cast<char>(c));
      // Only spaces and tabs run together; other white space stands alone: a, space, tab, newline,
      // b gives four pieces, the space and tab sharing one.
      if (c == ' ' || c == '\t')
        while (pos <= size && (text[pos - 1] == ' ' || text[pos - 1] == '\t')) current.push_back(text[pos++ - 1]);
      callback(current, 1, userData);
      current.clear();
    }
  }
  if (!current.empty()) callback(current, 0, userData);
}

int64_t TTavraContainer::CharIndexAtX(std::string_view text, TTavraFontHandle font, float distance) {
  return PrefixIndexAtX(text, distance, [&](std::string_view prefix) { return TextWidth(prefix, font); });
}

}  // namespace tavra
