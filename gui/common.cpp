/*
 * Shows the program's messages and questions by one route and gates the links they can open. The
 * helpers turn texts into HTML and end in ShowBox, which returns once the box is answered.
 * InstallBoxHooks fills the shared BoxSetup and belongs before the first box; from then on a link
 * in a box goes through OpenLinkUrl, which starts a handler only after IsWebLink agrees.
 */
#include "gui/common.h"

#include "gui/lang.h"
#include "gui/osutil.h"
#include "tavra/base/htmltext.h"
#include "toolkit/luminance.h"

namespace pelmor::gui {

int ShowBox(TBoxKind kind, const std::string& html, const TBoxStrings& buttons) {
  // Read anew for each box, so a theme changed since the last one is followed.
  BoxSetup().ColorScheme = CurrentColorScheme();
  TBoxRequest request;
  InitBoxRequest(request, kind, "", html);
  request.Buttons = buttons;
  if (buttons.size() == 2) {
    request.DefaultButton = 0;
    request.CancelButton = 1;
  }
  TBoxResult result;
  ShowMessageBox(result, request);
  return result.Button;
}

void ShowError(const std::string& text) { ShowBox(bkError, tavra::TextToHtml(text)); }

std::string ErrorWithDetailHtml(const std::string& format, const std::vector<std::string>& args,
                                const std::string& detail) {
  std::string html = tavra::FormatHtml(format, args);
  if (!detail.empty()) {
    html += "<div class=\"detail\">" + tavra::TextToHtml(detail);
    const char last = detail.back();
    if (last != '.' && last != '!' && last != '?') html += ".";
    html += "</div>";
  }
  return html;
}

void ShowErrorWithDetail(const std::string& format, const std::vector<std::string>& args, const std::string& detail) {
  ShowBox(bkError, ErrorWithDetailHtml(format, args, detail));
}

void ShowInfo(const std::string& text) { ShowBox(bkInformation, tavra::TextToHtml(text)); }
void ShowWarning(const std::string& text) { ShowBox(bkWarning, tavra::TextToHtml(text)); }

// Only button 0 is a yes; Escape and the close button answer with button 1 and so mean no.
bool Confirm(const std::string& text, const std::string& yes, const std::string& no) {
  return ShowBox(bkQuestion, tavra::TextToHtml(text), {yes, no}) == 0;
}

bool ConfirmFormat(const std::string& format, const std::vector<std::string>& args, const std::string& yes,
                   const std::string& no) {
  return ShowBox(bkQuestion, tavra::FormatHtml(format, args), {yes, no}) == 0;
}

bool IsBoxShowing() { return IsMessageBoxShowing(); }

bool IsDarkButtonFace(int red, int green, int blue) { return toolkit::IsDarkColor(red, green, blue); }

bool IsDarkButtonFace() {
  const TColorRgb face = GetOSUtil().WindowColor();
  // Red sits in the lowest byte: 0x302010 splits into red 16, green 32 and blue 48.
  return IsDarkButtonFace(face & 0xFF, (face >> 8) & 0xFF, (face >> 16) & 0xFF);
}

TBoxColorScheme CurrentColorScheme() { return IsDarkButtonFace() ? TBoxColorScheme::Dark : TBoxColorScheme::Light; }

bool IsWebLink(const std::string& url) {
  // Set only by a match in startsWith, so it may be read only once one of the schemes has matched.
  size_t schemeEnd;
  auto startsWith = [&](const char* scheme) {
    const size_t n = std::char_traits<char>::length(scheme);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    schemeEnd = n;
    return true;
  };
  if (!startsWith("https://") && !startsWith("http://")) return false;
  if (url.size() == schemeEnd || url[schemeEnd] == '/') return false;  // no host
  // The bytes must be unsigned: as signed values those of non-ASCII letters would be negative and
  // refused as control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

bool OpenLinkUrl(const std::string& url) {
  if (!IsWebLink(url)) return false;
  const std::string opener = FindInPath("xdg-open");
  return !opener.empty() && SpawnDetached(opener, {"xdg-open", url});
}

bool ShowInFolder(const std::string& path) { return GetOSUtil().ShowInFolder(path); }

void InstallBoxHooks() {
  TBoxSetup& setup = BoxSetup();
  setup.Translate = [](const std::string& text) { return Tr(text); };
  setup.OpenUrl = [](const std::string& url) { return OpenLinkUrl(url); };
  // Styles the div that ErrorWithDetailHtml writes; the class name must stay the same in both.
  setup.ExtraCss = ".detail{margin-top:8px;font-size:90%;opacity:.7}";
}

}  // namespace pelmor::gui
