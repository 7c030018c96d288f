#pragma once
// The HTML tree builder: tokens in, a repaired parse tree out, by the standard insertion
// modes with scripting off and without the fragment case. It never fails on content and
// bounds its work on hostile input: start tags are dropped once 512 elements are open
// (their end tags with them), the list of active formatting elements keeps at most 16
// entries, and the end of file is processed at most 577 times.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "tavra/dom/htmlnode.h"
#include "tavra/dom/tokenizer.h"

namespace tavra {

enum class TTavraInsertionMode : uint8_t {
  imInitial,
  imBeforeHtml,
  imBeforeHead,
  imInHead,
  imInHeadNoscript,
  imAfterHead,
  imInBody,
  imText,
  imInTable,
  imInTableText,
  imInCaption,
  imInColumnGroup,
  imInTableBody,
  imInRow,
  imInCell,
  imInSelect,
  imInSelectInTable,
  imInTemplate,
  imAfterBody,
  imInFrameset,
  imAfterFrameset,
  imAfterAfterBody,
  imAfterAfterFrameset,
};

// Parses a whole document; the caller owns the root.
TTavraHtmlNodePtr ParseHtml(std::string text);
// The same, reading text where it lies for the length of the call: a large page is not
// copied first.
TTavraHtmlNodePtr ParseHtmlInPlace(std::string_view text);

// The quirks mode a DOCTYPE asks for.
TTavraQuirksMode DecideQuirksMode(const std::string& name, const std::string& publicId, const std::string& systemId,
                                  bool forceQuirks, bool hasSystemId);

class TTavraTreeBuilder {
 public:
  static constexpr size_t kMaxOpenElements = 512;
  static constexpr size_t kMaxOpenWithExemptions = 520;
  static constexpr size_t kMaxActiveFormatting = 16;
  static constexpr int kMaxEndOfFilePasses = 577;
  static constexpr int kDroppedNames = 64;

  explicit TTavraTreeBuilder(std::string text);
  // Reads text without a copy: it must outlive the builder.
  TTavraTreeBuilder(std::string_view text, TTavraTextInPlace);
  TTavraHtmlNodePtr Run();

 private:
  enum class TScope { Default, Button, ListItem, Table };
  using Mode = TTavraInsertionMode;

  // The stack of open elements, with a set for the "is it open" questions.
  TTavraHtmlNode* CurrentNode() const { return open_.empty() ? nullptr : open_.back(); }
  void Push(TTavraHtmlNode* node);
  void PopCurrent();
  void EraseOpen(size_t index);
  void InsertOpen(size_t index, TTavraHtmlNode* node);
  bool IsOpen(const TTavraHtmlNode* node) const { return openSet_.count(node) != 0; }
  int64_t OpenIndex(const TTavraHtmlNode* node) const;
  void PopUntil(const std::string& name);
  void ClearStackBackTo(std::initializer_list<std::string_view> names);
  bool HasInScope(const std::string& name, TScope scope = TScope::Default) const;
  bool HasInSelectScope(const std::string& name) const;
  bool StackContains(const std::string& name) const;
  void GenerateImpliedEndTags(const std::string& except = "");
  void GenerateAllImpliedEndTags();
  void ClosePElement();
  void CloseCell();

  TTavraHtmlNode* InsertElementForToken(const TTavraToken& token, TTavraNamespace ns);
  TTavraHtmlNode* InsertElementByName(const std::string& name, TTavraNamespace ns = TTavraNamespace::nsHtml);
  void InsertVoid(const TTavraToken& token);
  void InsertRawText(const TTavraToken& token, TTavraTokenizerState state);
  void AppendPendingText(const std::string& text) { textBuffer_ += text; }
  // A token's text taken whole when nothing is pending: a style sheet or script arrives as
  // one token, and is not copied again on its way into its text node.
  void AppendPendingText(std::string&& text) {
    if (textBuffer_.empty()) textBuffer_ = std::move(text);
    else textBuffer_ += text;
  }
  void InsertComment(const std::string& text);
  void InsertCommentInto(TTavraHtmlNode* parent, const std::string& text);
  void FlushText();
  // Where foster-parented content goes: the parent and the node to insert before (null
  // to append).
  std::pair<TTavraHtmlNode*, TTavraHtmlNode*> FosterLocation() const;
  bool CurrentIsTableLike() const;

  void PushMarker();
  void PushActiveFormatting(TTavraHtmlNode* element);
  void ReconstructActiveFormatting();
  void ClearToLastMarker();
  int64_t ActiveIndex(const TTavraHtmlNode* node) const;
  void AdoptionAgency(const std::string& name);
  void ResetInsertionMode();

  bool DepthGuardDrops(const TTavraToken& token);
  void Dispatch(TTavraToken& token);
  void ForeignContent(TTavraToken& token);
  void Process(Mode mode, TTavraToken& token);

  void Initial(TTavraToken& t);
  void BeforeHtml(TTavraToken& t);
  void BeforeHead(TTavraToken& t);
  void InHead(TTavraToken& t);
  void InHeadNoscript(TTavraToken& t);
  void AfterHead(TTavraToken& t);
  void InBody(TTavraToken& t);
  void InBodyStartTag(TTavraToken& t);
  void InBodyEndTag(TTavraToken& t);
  void Text(TTavraToken& t);
  void InTable(TTavraToken& t);
  void InTableText(TTavraToken& t);
  void InCaption(TTavraToken& t);
  void InColumnGroup(TTavraToken& t);
  void InTableBody(TTavraToken& t);
  void InRow(TTavraToken& t);
  void InCell(TTavraToken& t);
  void InSelect(TTavraToken& t);
  void InSelectInTable(TTavraToken& t);
  void InTemplate(TTavraToken& t);
  void AfterBody(TTavraToken& t);
  void InFrameset(TTavraToken& t);
  void AfterFrameset(TTavraToken& t);
  void AfterAfterBody(TTavraToken& t);
  void AfterAfterFrameset(TTavraToken& t);

  TTavraTokenizer tokenizer_;
  TTavraHtmlNodePtr document_;
  Mode mode_ = Mode::imInitial;
  Mode originalMode_ = Mode::imInitial;
  std::vector<TTavraHtmlNode*> open_;
  std::unordered_set<const TTavraHtmlNode*> openSet_;
  std::vector<TTavraHtmlNode*> activeFormatting_;
  std::vector<Mode> templateModes_;
  TTavraHtmlNode* headElement_ = nullptr;
  TTavraHtmlNode* formElement_ = nullptr;
  bool reprocess_ = false;
  bool framesetOk_ = true;
  bool ignoreNextLineFeed_ = false;
  bool fosterParenting_ = false;
  std::array<std::string, kDroppedNames> droppedTags_;
  int32_t droppedCount_ = 0;
  std::string pendingTableText_;
  bool pendingTableTextHasNonSpace_ = false;
  std::string textBuffer_;
};

}  // namespace tavra
