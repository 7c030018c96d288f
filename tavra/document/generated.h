#pragma once
// Generated boxes: the ::before and ::after children that style rules with a content
// value give an element. A box owns the runs built from its content (strings, attr(),
// counter(), counters(), url() pictures); the document owns the box.
#include <memory>
#include <string>
#include <vector>

#include "tavra/dom/htmltag.h"

namespace tavra {

class TTavraElBeforeAfter : public TTavraHtmlTag {
 public:
  TTavraElBeforeAfter(TTavraDocument* document, bool before);
  ~TTavraElBeforeAfter() override;
  bool AddStyle(const TTavraStyle& style) override;
  void ClearRenderItems() override;
  // The children's text, for telling whether a rebuild changed anything.
  std::string GeneratedText() const;
  // Frees children replaced by rebuilds once no render tree refers to them.
  void FreeRetired() { Retired.clear(); }

  std::string LastContent;

 private:
  void AddRuns(const std::string& text);
  void AddPicture(const std::string& arguments);
  bool ParseContent(const std::string& text);
  std::vector<std::unique_ptr<TTavraElement>> Owned, Retired;
};

// Makes the element base create generated boxes from now on.
void RegisterGeneratedContent();

}  // namespace tavra
