#pragma once
// The HTML tokenizer: UTF-8 text in, one token per NextToken() call. It follows the
// standard tokenization states in their order, with no parse-error reporting, one
// character-reference routine instead of the reference states, and a "<" inside a comment
// taken as plain comment text. Every step consumes input or changes state towards doing
// so, and duplicate attributes are found through a hash set once a tag has more than 16,
// so any input is tokenized in linear time.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavra/dom/htmlnode.h"

namespace tavra {

enum class TTavraTokenKind : uint8_t {
  tkDoctype = 0,
  tkStartTag = 1,
  tkEndTag = 2,
  tkComment = 3,
  tkCharacter = 4,
  tkEndOfFile = 5,
};

struct TTavraToken {
  TTavraTokenKind Kind = TTavraTokenKind::tkEndOfFile;
  std::string Name;  // tag name (ASCII lower case) or DOCTYPE name
  std::string PublicId;
  std::string SystemId;
  bool ForceQuirks = false;
  bool SelfClosing = false;
  std::vector<TTavraHtmlAttribute> Attributes;  // source order, first of each name
  // A character token's text: normally the UTF-8 of CodePoint (empty for U+0000); a
  // two-code-point reference, or the "</..." and "<!" given back as text, carry more.
  std::string Data;
  int32_t CodePoint = 0;
};

enum class TTavraTokenizerState : uint8_t {
  tsData,
  tsRcdata,
  tsRawtext,
  tsScriptData,
  tsPlaintext,
  tsTagOpen,
  tsEndTagOpen,
  tsTagName,
  tsRcdataLessThanSign,
  tsRcdataEndTagOpen,
  tsRcdataEndTagName,
  tsRawtextLessThanSign,
  tsRawtextEndTagOpen,
  tsRawtextEndTagName,
  tsScriptDataLessThanSign,
  tsScriptDataEndTagOpen,
  tsScriptDataEndTagName,
  tsScriptDataEscapeStart,
  tsScriptDataEscapeStartDash,
  tsScriptDataEscaped,
  tsScriptDataEscapedDash,
  tsScriptDataEscapedDashDash,
  tsScriptDataEscapedLessThanSign,
  tsScriptDataEscapedEndTagOpen,
  tsScriptDataEscapedEndTagName,
  tsScriptDataDoubleEscapeStart,
  tsScriptDataDoubleEscaped,
  tsScriptDataDoubleEscapedDash,
  tsScriptDataDoubleEscapedDashDash,
  tsScriptDataDoubleEscapedLessThanSign,
  tsScriptDataDoubleEscapeEnd,
  tsBeforeAttributeName,
  tsAttributeName,
  tsAfterAttributeName,
  tsBeforeAttributeValue,
  tsAttributeValueDoubleQuoted,
  tsAttributeValueSingleQuoted,
  tsAttributeValueUnquoted,
  tsAfterAttributeValueQuoted,
  tsSelfClosingStartTag,
  tsBogusComment,
  tsMarkupDeclarationOpen,
  tsCommentStart,
  tsCommentStartDash,
  tsComment,
  tsCommentEndDash,
  tsCommentEnd,
  tsCommentEndBang,
  tsDoctype,
  tsBeforeDoctypeName,
  tsDoctypeName,
  tsAfterDoctypeName,
  tsAfterDoctypePublicKeyword,
  tsBeforeDoctypePublicIdentifier,
  tsDoctypePublicIdentifierDoubleQuoted,
  tsDoctypePublicIdentifierSingleQuoted,
  tsAfterDoctypePublicIdentifier,
  tsBetweenDoctypePublicAndSystemIdentifiers,
  tsAfterDoctypeSystemKeyword,
  tsBeforeDoctypeSystemIdentifier,
  tsDoctypeSystemIdentifierDoubleQuoted,
  tsDoctypeSystemIdentifierSingleQuoted,
  tsAfterDoctypeSystemIdentifier,
  tsBogusDoctype,
  tsCdataSection,
};

// Asks a parser to read its text where it lies instead of keeping a copy.
struct TTavraTextInPlace {};

class TTavraTokenizer {
 public:
  explicit TTavraTokenizer(std::string input);
  // Reads input without a copy: it must outlive the tokenizer.
  TTavraTokenizer(std::string_view input, TTavraTextInPlace) : input_(input) {}
  // The input may lie in the tokenizer itself.
  TTavraTokenizer(const TTavraTokenizer&) = delete;
  TTavraTokenizer& operator=(const TTavraTokenizer&) = delete;

  // Runs the state machine until one token is complete; after the end of the input every
  // call gives tkEndOfFile.
  TTavraToken NextToken();
  // The tree builder switches to RCDATA, RAWTEXT, script data or PLAINTEXT.
  void SetState(TTavraTokenizerState state) { state_ = state; }
  TTavraTokenizerState State() const { return state_; }
  // Whether "<![CDATA[" opens a CDATA section (foreign content).
  void SetAllowCdata(bool allow) { allowCdata_ = allow; }
  // The name an appropriate end tag must have; set by the tokenizer on each start tag.
  void SetLastStartTagName(std::string name) { lastStartTagName_ = std::move(name); }

  // With the "&" consumed: the reference's code points (second -1 for one), or (-1, -1)
  // with the position left just after the "&". additional is the extra character that
  // ends a reference (-1 for none); inAttribute applies the attribute-value rule.
  std::pair<int32_t, int32_t> ConsumeCharacterReference(int32_t additional, bool inAttribute);

  // Work done so far: state-machine steps, bytes examined for references and attribute
  // names compared. Stays within a constant times the input's length.
  int64_t Steps() const { return steps_; }

 private:
  void ReadChar();
  int32_t PeekChar() const;
  bool LookAhead(std::string_view text, bool ignoreCase) const;
  void Skip(int64_t n) { pos_ += n; }
  void Reconsume(TTavraTokenizerState state) {
    state_ = state;
    reconsume_ = true;
  }

  void NewTag(bool start);
  void FinishAttribute();
  bool AppropriateEndTag() const { return !lastStartTagName_.empty() && lastStartTagName_ == tagName_; }
  void ResetDoctype();

  TTavraToken EmitChar(int32_t c);
  TTavraToken EmitText(int32_t codePoint, std::string data);
  TTavraToken EmitAsciiRun(int32_t first);
  TTavraToken EmitTag();
  TTavraToken EmitComment();
  TTavraToken EmitDoctype();
  TTavraToken EmitEof();
  // "&" read in text: the reference as one character token, or "&" itself.
  TTavraToken EmitReference();
  // "&" read in an attribute value: the reference's code points, or "&" itself.
  void AppendReferenceToValue(int32_t additional);
  void AfterCommentOrDoctype();

  std::string owned_;
  std::string_view input_;  // owned_, or text the caller keeps
  int64_t pos_ = 1;  // 1-based byte position of the next unread byte
  TTavraTokenizerState state_ = TTavraTokenizerState::tsData;
  bool reconsume_ = false;
  int32_t current_ = 0;
  std::string tagName_;
  bool isStartTag_ = false;
  bool selfClosing_ = false;
  std::vector<TTavraHtmlAttribute> tagAttributes_;
  std::unordered_set<std::string> attributeNameSet_;
  std::string attrName_, attrValue_;
  std::string commentData_;
  std::string doctypeName_, doctypePublicId_, doctypeSystemId_;
  bool doctypeForceQuirks_ = false;
  std::string tempBuffer_;
  std::string lastStartTagName_;
  bool allowCdata_ = false;
  int64_t steps_ = 0;
};

}  // namespace tavra
