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
std::string CollisionText(const TTrimTargetArray& targets);
// The question to ask when copies exist already (translated, unformatted), and its argument.
std::string ReplacePrompt(const TTrimTargetArray& targets, std::string& argument);

std::string SizesHtml(int64_t size, int64_t saving, const std::string& headline);
std::string NotesHtml(const TJobTotals& totals, bool replace, const std::string& errorText,
                      const std::string& warningText, const std::string& css);
std::string StatusHtml(const TJobTotals& totals, const std::string& progressText, const std::string& css);

}  // namespace pelmor::gui
