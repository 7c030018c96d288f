#pragma once
// One parsed style sheet: its rules as selectors that share declaration blocks, the media
// query lists that guard them, the font-face rules it hands to the document's registry,
// and indexes that let the cascade look only at the selectors whose subject names an
// element's id, one of its classes or its tag (plus the unindexed rest). CSS errors never
// raise: an invalid selector list drops its rule, an unknown at-rule is skipped, a supports
// condition that does not parse is false. At-rule blocks nest at most kMaxSheetNesting
// deep inside one sheet; deeper blocks are dropped, so hostile sheets stay shallow.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavra/css/csstokens.h"
#include "tavra/css/cssparser.h"
#include "tavra/css/fonts.h"
#include "tavra/css/media.h"
#include "tavra/css/selectors.h"
#include "tavra/css/style.h"

namespace tavra {

constexpr int32_t kMaxSheetNesting = 32;
constexpr int32_t kMaxSupportsNesting = 256;

class TTavraStylesheet {
 public:
  TTavraStylesheet() = default;
  ~TTavraStylesheet();
  TTavraStylesheet(const TTavraStylesheet&) = delete;
  TTavraStylesheet& operator=(const TTavraStylesheet&) = delete;

  TTavraCssSelectorList Selectors;  // source order until Prepare sorts them
  std::vector<std::unique_ptr<TTavraStyle>> Styles;
  // Every media context of the sheet; none owns its lists, MediaLists does.
  std::vector<std::unique_ptr<TTavraMediaQueryListList>> MediaListLists;
  std::vector<std::unique_ptr<TTavraMediaQueryList>> MediaLists;
  int32_t SelectorCounter = 0;
  // Where font-face rules go; not owned; none leaves them out (the user sheet).
  TTavraFontFaceRegistry* FontFaces = nullptr;

  // Tokenizes the text and adds its rules. A media context given here (the media list of
  // a style or link element) is adopted: the sheet owns it and its lists from now on.
  void AddCss(std::string_view text, const std::string& baseUrl, int32_t quirksMode,
              std::unique_ptr<TTavraMediaQueryListList> media = nullptr, bool topLevel = true);
  // The same for a whole string, read where it lies instead of copied first.
  void AddCssString(const std::string& text, const std::string& baseUrl, int32_t quirksMode,
                    std::unique_ptr<TTavraMediaQueryListList> media = nullptr);
  // media is one of this sheet's contexts, or null.
  void AddRule(const TTavraCssRawRule& rule, const std::string& baseUrl, int32_t quirksMode,
               TTavraMediaQueryListList* media);
  // Gives the selector the next source order and takes it.
  void AddSelector(std::unique_ptr<TTavraCssSelector> selector);

  // Sorts the selectors by specificity, then source order, and builds the indexes.
  void Prepare();
  bool Indexed() const { return indexed_; }
  // Null when there is no entry, and always before Prepare.
  const TTavraSelectorRefs* SelectorsForTag(int32_t tagId) const { return RunRefs(RunForTag(tagId)); }
  const TTavraSelectorRefs* SelectorsForClass(int32_t classId) const { return RunRefs(RunForClass(classId)); }
  const TTavraSelectorRefs* SelectorsForId(int32_t id) const { return RunRefs(RunForId(id)); }
  const TTavraSelectorRefs* OtherSelectors() const { return RunRefs(OtherRun()); }
  // The same lists with their filter keys.
  const TTavraSelectorRun* RunForTag(int32_t tagId) const { return Find(tagIndex_, tagId); }
  const TTavraSelectorRun* RunForClass(int32_t classId) const { return Find(classIndex_, classId); }
  const TTavraSelectorRun* RunForId(int32_t id) const { return Find(idIndex_, id); }
  const TTavraSelectorRun* OtherRun() const { return indexed_ ? &otherSelectors_ : nullptr; }

  // Refreshes Matches of every media context.
  void EvaluateMedia(const TTavraMediaFeatures& features);
  // Whether some media context matches under one set of features and not the other.
  bool MediaChanged(const TTavraMediaFeatures& a, const TTavraMediaFeatures& b) const;

 private:
  using TIndex = std::unordered_map<int32_t, TTavraSelectorRun>;
  const TTavraSelectorRun* Find(const TIndex& index, int32_t key) const;
  static const TTavraSelectorRefs* RunRefs(const TTavraSelectorRun* run) { return run ? &run->Refs : nullptr; }
  TTavraMediaQueryListList* Adopt(std::unique_ptr<TTavraMediaQueryListList> media);
  // AddCss and AddCssString: the rules of the stream's text.
  void AddRulesOfStream(TTavraCssTokenStream& stream, const std::string& baseUrl, int32_t quirksMode,
                        std::unique_ptr<TTavraMediaQueryListList> media, bool topLevel);
  void AddRulesAt(const TTavraCssTokenList& tokens, const std::string& baseUrl, int32_t quirksMode,
                  TTavraMediaQueryListList* media, bool topLevel, int32_t depth);
  void AddParsedRulesAt(const TTavraCssRawRuleList& rules, const std::string& baseUrl, int32_t quirksMode,
                        TTavraMediaQueryListList* media, int32_t depth);
  void AddParsedRuleAt(const TTavraCssRawRule& rule, const std::string& baseUrl, int32_t quirksMode,
                       TTavraMediaQueryListList* media, int32_t depth);
  void AddMediaRuleAt(const TTavraCssRawRule& rule, const std::string& baseUrl, int32_t quirksMode,
                      TTavraMediaQueryListList* media, int32_t depth);
  void BuildIndexes();

  TIndex tagIndex_, classIndex_, idIndex_;
  // The last declaration block read, to share its values with an equal one that follows.
  std::unique_ptr<TTavraStyle::TState> lastDeclarations_;
  std::string lastDeclarationKey_, lastDeclarationBase_;
  // The selectors of the rule being added, in a list kept for the next rule's.
  TTavraCssSelectorList ruleSelectors_;
  TTavraSelectorRun otherSelectors_;
  bool indexed_ = false;
};

// A supports condition (a rule's prelude, flat or nested tokens).
bool EvaluateSupports(const TTavraCssTokenRefs& tokens, int32_t depth);
bool EvaluateSupportsInParens(const TTavraCssToken& token, int32_t depth);

}  // namespace tavra
