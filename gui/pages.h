#pragma once
// The two small pages of the desktop program: the status strip under the list and the notes
// of the trim dialog, plus the texts of the dialog's blocking errors and questions.
#include <string>

#include "engine/trim/jobs.h"
#include "engine/trim/space.h"

namespace pelmor::gui {

std::string NoSpaceText(const TSpaceReport& report);
std::string TightSpaceText(const TSpaceReport& report);
// The file names the targets of one status name, distinct, at most four, then ", ...".
std::string TargetNamesList(const TTrimTargetArray& targets, TTargetStatus status);
// The blocking name collision of the targets, empty when none. Things in the way are looked
// at on disk: when they are all folders the text says folder.
std::string CollisionText(const TTrimTargetArray& targets);
// The question to ask when copies exist already (translated, unformatted), and its argument.
std::string ReplacePrompt(const TTrimTargetArray& targets, std::string& argument);

std::string SizesHtml(int64_t size, int64_t saving, const std::string& headline);
std::string NotesHtml(const TJobTotals& totals, bool replace, const std::string& errorText,
                      const std::string& warningText, const std::string& css);
std::string StatusHtml(const TJobTotals& totals, const std::string& progressText, const std::string& css);

// The processor architecture this program was built for, as Debian names it ("amd64",
// "arm64", ...), taken from the compiler.
const char* BuildArchitecture();
// The product's web page, opened by the About box's link and the Help menu.
extern const char* const ProductWebsiteUrl;
// The About box's page: icon, name, version with the build's architecture, the portable line
// when portable, a notice and the link "pelmor:website" showing the web address.
std::string AboutHtml(const std::string& css, bool portable);

}  // namespace pelmor::gui
