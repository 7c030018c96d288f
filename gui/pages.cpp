/*
 * Builds the texts and HTML pages that tell the user about a trim: blocking errors, warnings, the
 * replace question, the notes, the status strip and the About box. The functions keep no state
 * between calls; totals, a space report or a list of targets come in and a string goes out. An
 * empty string from a message function means there is nothing to say, and NotesHtml leaves out the
 * note for it. Message texts are plain text: the page builders escape them while inserting them,
 * so callers must not escape them first. The css argument goes into the style block unchanged, as
 * declarations for body.
 */
#include "gui/pages.h"

#include <algorithm>
#include <filesystem>

#include "engine/core/paths.h"
#include "engine/core/version.h"
#include "gui/lang.h"
#include "gui/texts.h"
#include "tavra/base/htmltext.h"

namespace pelmor::gui {
namespace {

using tavra::EscapeHtml;

// The values go in as mount point, needed size and free size, so a text passed here has its three
// %s in that order.
std::string SpaceText(const char* text, const TVolumeNeed& need) {
  return Format(Tr(text), {need.Space.MountPoint, FormatSize(need.Need), FormatSize(need.Space.FreeBytes)});
}

// Order matters in this sheet, because rules of equal weight are settled by the later one. The
// kinds of note come after .note to replace its border colour, .gain img follows .note img to get
// 32 pixels instead of 24, and the dark block stands last because a media query adds no weight of
// its own. Moved up, its colours would lose to the light ones.
const char* const kNotesCss =
    "body{margin:0}"
    ".note{display:flex;gap:12px;align-items:flex-start;margin-top:12px;padding:12px 14px;border:1px solid;"
    "border-radius:8px;color:#202020}"
    ".note:first-child{margin-top:0}"
    ".note img{width:24px;height:24px;flex:none}"
    ".gain img{width:32px;height:32px}"
    ".gain,.plain{align-items:center}"
    ".gain{background:#edf7ee;border-color:#bfe0c4}"
    ".plain{background:#f3f4f6;border-color:#d6d9de}"
    ".sizes{display:flex;align-items:center;gap:10px;font-size:1.25em}"
    ".sizes .from{opacity:.6}"
    ".sizes .arrow{opacity:.45;margin:0 5px}"
    ".sizes .to{font-weight:bold}"
    ".pill{margin-left:8px;padding:5px 16px;border-radius:999px;background:#1c7a36;color:#ffffff;font-size:.9em;"
    "font-weight:bold}"
    ".error{background:#fdeceb;border-color:#f2b8b5}"
    ".warning{background:#fff4e5;border-color:#f3c88b}"
    "@media (prefers-color-scheme: dark){"
    ".note{color:#e8e8e8}"
    ".gain{background:#22352a;border-color:#3f7a4e}"
    ".plain{background:#33363b;border-color:#555a61}"
    ".error{background:#3b2a2e;border-color:#b5524f}"
    ".warning{background:#33343b;border-color:#d99a2b}"
    "a{color:#6cb2ff}}";

}  // namespace

// A negative index means that no volume is too small, and the result is then empty.
std::string NoSpaceText(const TSpaceReport& report) {
  const int32_t i = IndexOfVolumeNeed(report.Volumes, svTooSmall);
  return i < 0 ? std::string() : SpaceText("Not enough space on %s: %s needed, %s free.", report.Volumes[i]);
}

// Stays silent once any volume is too small, even if another is merely tight: NoSpaceText has the
// message then, and a warning would only stand beside a blocking error.
std::string TightSpaceText(const TSpaceReport& report) {
  if (report.Worst == svTooSmall) return {};
  const int32_t i = IndexOfVolumeNeed(report.Volumes, svTight);
  return i < 0 ? std::string()
               : SpaceText("Space is tight on %s: %s needed, %s free. An image that does not fit is left as it is.",
                           report.Volumes[i]);
}

std::string TargetNamesList(const TTrimTargetArray& targets, TTargetStatus status) {
  std::vector<std::string> names;
  std::string text;
  for (const TTrimTarget& target : targets) {
    if (target.Status != status) continue;
    const std::string name = LastComponent(TargetConflictName(target));
    // The duplicate test comes before the limit, so a repeat of one of the four names does not
    // bring on the dots. Targets a, b, a, c, d give "a, b, c, d"; a further e gives "a, b, c, d,
    // ...".
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (names.size() == 4) return text + ", ...";
    names.push_back(name);
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// Reports one kind of collision at a time, in the order of the tests. With both an output that is
// a listed image and a file in the way, only the first is named; the other shows up when the
// targets are checked again.
std::string CollisionText(const TTrimTargetArray& targets) {
  if (CountTargetsWithStatus(targets, TTargetStatus::tgOutputIsImage) > 0)
    return Format(Tr("A copy cannot be saved over an image in the list (%s). Choose another folder."),
                  {TargetNamesList(targets, TTargetStatus::tgOutputIsImage)});
  if (CountTargetsWithStatus(targets, TTargetStatus::tgSameOutput) > 0)
    return Format(Tr("More than one image would be saved as %s. Trim them one at a time, into different folders."),
                  {TargetNamesList(targets, TTargetStatus::tgSameOutput)});
  if (CountTargetsWithStatus(targets, TTargetStatus::tgInTheWay) > 0) {
    // Folders alone in the way are called folders; a file among them makes it a file.
    bool onlyFolders = true;
    // The error code overload does not throw. A blocker that cannot be examined, or has gone in
    // the meantime, counts as no folder and selects the wording for a file.
    for (const TTrimTarget& target : targets) {
      std::error_code ec;
      if (target.Status == TTargetStatus::tgInTheWay && !std::filesystem::is_directory(target.Blocker, ec))
        onlyFolders = false;
    }
    return Format(onlyFolders
                      ? Tr("A folder in that folder is in the way of a copy (%s). Remove it or choose another folder.")
                      : Tr("A file in that folder is in the way of a copy (%s). Remove it or choose another folder."),
                  {TargetNamesList(targets, TTargetStatus::tgInTheWay)});
  }
  return {};
}

// The prompt and its argument belong together: a name for one existing copy, a number for several.
// An empty prompt means no question, and argument is then empty too, whatever it held before.
std::string ReplacePrompt(const TTrimTargetArray& targets, std::string& argument) {
  argument.clear();
  const int32_t count = CountTargetsWithStatus(targets, TTargetStatus::tgOutputExists);
  if (count == 0) return {};
  if (count == 1) {
    // Exactly one target has this status here, so the loop can run to its end without overwriting
    // the name.
    for (const TTrimTarget& t : targets)
      if (t.Status == TTargetStatus::tgOutputExists) argument = LastComponent(t.Output);
    return Tr("%s is already in that folder. Replace it?");
  }
  argument = std::to_string(count);
  return Tr("%s of the copies are already in that folder. Replace them?");
}

// The right-hand figure is size minus saving: 10 GB with a saving of 4 GB reads as 10 GB to 6 GB.
// saving must therefore not exceed size.
std::string SizesHtml(int64_t size, int64_t saving, const std::string& headline) {
  // The sizes are one line of words (a screen reader reads them as one), the pill another.
  return "<div class=\"sizes\"><span class=\"range\"><span class=\"from\">" + EscapeHtml(FormatSize(size)) +
         "</span> <span class=\"arrow\">\u2192</span> <span class=\"to\">" + EscapeHtml(FormatSize(size - saving)) +
         "</span></span><span class=\"pill\">" + EscapeHtml(headline) + "</span></div>";
}

std::string NotesHtml(const TJobTotals& totals, bool replace, const std::string& errorText,
                      const std::string& warningText, const std::string& css) {
  // css follows the fixed sheet, so its body declarations win over the zero margin and apply in
  // the dark scheme as well.
  std::string html = std::string("<html><head><style>") + kNotesCss + "body{" + css + "}</style></head><body>";
  if (totals.Reclaimable < 1) {
    html += "<div class=\"note plain\"><img src=\"@NOTE_NOTHING\" alt=\"\"><div>" +
            EscapeHtml(Format(Tr("%s on disk, nothing to trim"), {FormatSize(totals.SizeOnDisk)})) + "</div></div>";
  } else {
    // Tr receives the whole English phrase for either case, so each can be translated as a
    // sentence of its own. Only trimming in place frees space; a copy is merely smaller than its
    // source.
    const std::string headline = Format(Tr(replace ? "Frees %s" : "Copies %s smaller"), {FormatSize(totals.Reclaimable)});
    html += "<div class=\"note gain\"><img src=\"@ICON_SVG\" alt=\"\">" +
            SizesHtml(totals.SizeOnDisk, totals.Reclaimable, headline) + "</div>";
  }
  if (!errorText.empty())
    html += "<div class=\"note error\"><img src=\"@NOTE_ERROR\" alt=\"\"><div>" + EscapeHtml(errorText) + "</div></div>";
  if (!warningText.empty())
    html += "<div class=\"note warning\"><img src=\"@NOTE_WARNING\" alt=\"\"><div>" + EscapeHtml(warningText) +
            "</div></div>";
  return html + "</body></html>";
}

// Makes two passes over the segments: the first finds the sum and the outermost segments, the
// second builds bars and legend together. A segment of zero or fewer bytes is skipped in both, so
// bars and legend entries match one to one.
std::string StatusHtml(const TJobTotals& totals, const std::string& progressText, const std::string& css) {
  struct TSegment {
    int64_t Bytes;
    const char* Label;
    const char* Class;
  };
  // Table order is the order from left to right. The labels stay English here and go through Tr
  // when the legend is built; the class gives a bar and its legend key the same colour.
  const TSegment segments[] = {
      {totals.SizeOnDisk - totals.ReclaimableLeft, "%s stays", "stay"},
      {totals.ReclaimableLeft, "%s can be freed", "gain"},
      {totals.SavedInPlace, "%s freed", "saved"},
  };
  int64_t sum = 0;
  // These are the outermost segments that have bytes, which need not be 0 and 2. A lone segment is
  // both first and last and gets all four corners rounded.
  int first = -1, last = -1;
  for (int i = 0; i < 3; ++i)
    if (segments[i].Bytes > 0) {
      sum += segments[i].Bytes;
      if (first < 0) first = i;
      last = i;
    }
  std::string meter, legend;
  // The test of sum also keeps the division below from a zero divisor.
  if (totals.Analysed > 0 && sum > 0) {
    std::string bars;
    for (int i = 0; i < 3; ++i) {
      const TSegment& s = segments[i];
      if (s.Bytes <= 0) continue;
      std::string style;
      if (i == first) style += "border-top-left-radius:5px;border-bottom-left-radius:5px;";
      if (i == last) style += "border-top-right-radius:5px;border-bottom-right-radius:5px;";
      // Every shown segment keeps a sliver; the products stay in range for any disk size.
      const int64_t weight = static_cast<int64_t>(static_cast<__int128>(s.Bytes) * 1000 / sum) + 1;
      // Weights are thousandths of the sum, rounded down, plus one. With 100 bytes on disk, 30 of
      // them still reclaimable and 20 already freed, the segments are 70, 30 and 20 of 120 and the
      // weights 584, 251 and 167. The wider product matters above roughly 9.2 quadrillion bytes,
      // where times 1000 no longer fits 64 bits.
      bars += Format("<div class=\"%s\" style=\"flex:%d 1 0;%s\"></div>", {s.Class, weight, style});
      legend += std::string("<span><span class=\"key ") + s.Class + "\"></span>" +
                EscapeHtml(Format(Tr(s.Label), {FormatSize(s.Bytes)})) + "</span>";
    }
    meter = "<div class=\"meter\">" + bars + "</div>";
  }
  // The row below the meter appears only if it has content. A progress text is shown even when
  // there is no meter above it.
  std::string under;
  if (!legend.empty()) under = "<div class=\"legend\">" + legend + "</div>";
  if (!progressText.empty()) under += "<div class=\"state\">" + EscapeHtml(progressText) + "</div>";
  if (!under.empty()) meter += "<div class=\"under\">" + under + "</div>";
  return "<html><head><style>body{margin:0}.bar{padding:10px 14px}.meter{display:flex;height:10px;"
         "border-radius:5px;background:#d9dde2;margin-bottom:6px}.meter div{height:10px}.stay{background:#8fa6bd}"
         ".gain{background:#37a652}.saved{background:#bfe3c6}.under{display:flex;align-items:center;gap:20px;"
         "font-size:.92em}.legend{display:flex;gap:20px;min-width:0;overflow:hidden;white-space:nowrap}"
         ".legend span{opacity:.8}.key{display:inline-block;width:9px;height:9px;border-radius:5px;"
         "margin-right:6px}.state{flex:none;margin-left:auto;white-space:nowrap;opacity:.7}"
         "@media (prefers-color-scheme: dark){.meter{background:#4a4e52}.saved{background:#4f8a5b}}body{" +
         css + "}</style></head><body><div class=\"bar\">" + meter + "</div></body></html>";
}

// Decided when compiling, so an i386 build reports i386 on a 64-bit machine too. RISC-V needs
// 64-bit registers and 64-bit PowerPC little-endian order to be named; their other variants end as
// unknown.
const char* BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "armhf";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64el";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

// A reserved name: the product has no public web address yet, and a made-up real domain
// could one day belong to anybody.
const char* const ProductWebsiteUrl = "https://pellimor.example/";

// The link's target is the internal name pelmor:website, and the web address is only its visible
// text, so whoever shows the page has to handle that name itself.
std::string AboutHtml(const std::string& css, bool portable) {
  std::string html =
      "<html><head><style>body{margin:0}.head{display:flex;align-items:center;gap:20px}"
      ".head img{width:72px;height:72px;flex:none}.name{font-size:1.35em;font-weight:bold;margin-bottom:6px}"
      ".dim{opacity:.7}a{color:#0b63c5}@media (prefers-color-scheme: dark){a{color:#6cb2ff}}body{" +
      css + "}</style></head><body>";
  html += "<div class=\"head\"><img src=\"@ICON_SVG\" alt=\"\"><div><div class=\"name\">" +
          EscapeHtml("Tallowbrook Pellimor") + "</div><div class=\"dim\">" +
          EscapeHtml(Format(Tr("Version %s"), {std::string(ProductVersionText)}) + " (" + BuildArchitecture() + ")") +
          "</div>";
  if (portable) html += "<div class=\"dim\">" + EscapeHtml(Tr("Portable version")) + "</div>";
  html += "<div class=\"dim\">" + EscapeHtml("Free software. Keep a copy of every disk you cannot lose.") +
          "</div><div><a href=\"pelmor:website\">" + EscapeHtml(ProductWebsiteUrl) + "</a></div></div></div>";
  html += "</body></html>";
  return html;
}

}  // namespace pelmor::gui
