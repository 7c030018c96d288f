/*
 * Turns HTML text into tokens with a state machine: NextToken resumes in state_, reads characters
 * through ReadChar and loops until a token is complete. pos_ is 1-based and names the next unread
 * byte, while current_ holds the character just read, which Reconsume hands on to another state.
 * Names, values, comments and doctypes gather in members that the Emit functions turn into tokens,
 * so these are cleared before the next construct begins. No transition here leads from the data
 * state into RCDATA, raw text, script data or plaintext, so the caller has to select those after a
 * start tag.
 */
#include "tavra/dom/tokenizer.h"

#include "tavra/dom/htmlentities.h"
#include "tavra/base/strutils.h"
#include "tavra/base/unicode.h"

namespace tavra {

namespace {

using S = TTavraTokenizerState;

// Lies outside the range of code points, so it can travel in current_ like a character and still
// be told apart from U+0000.
constexpr int32_t kEof = -1;
constexpr int32_t kNul = 0;
constexpr int32_t kReplacement = 0xFFFD;
// The attribute count from which duplicates are found through the hash set.
constexpr size_t kLinearAttributeLimit = 17;
// One more than the longest reference name with its ";".
constexpr size_t kMaxReferenceName = 33;

// These classes cover ASCII only, and kEof falls in none of them, so a state may test for a letter
// or white space before it tests for the end of input.
bool IsWs(int32_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsUpper(int32_t c) { return c >= 'A' && c <= 'Z'; }
bool IsLetter(int32_t c) { return IsUpper(c) || (c >= 'a' && c <= 'z'); }
bool IsDigit(int32_t c) { return c >= '0' && c <= '9'; }
bool IsAlnum(int32_t c) { return IsLetter(c) || IsDigit(c); }
int32_t Lower(int32_t c) { return IsUpper(c) ? c + ('a' - 'A') : c; }
bool IsHexDigit(int32_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that IsHexDigit accepts; anything else gives a meaningless number. 'f' gives
// 15.
int32_t DigitValue(int32_t c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// U+0000 gives an empty string, so its token has CodePoint 0 and no Data.
std::string Utf8Of(int32_t c) {
  std::string s;
  if (c != 0) AppendUtf8(s, c);
  return s;
}

// Appends c to comment-like text, U+0000 as U+FFFD.
void AppendCommentChar(std::string& s, int32_t c) { AppendUtf8(s, c == kNul ? kReplacement : c); }

// Only s is folded, so word has to be given in lower case.
bool LowerEquals(const std::string& s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (Lower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return true;
}

}  // namespace

// input_ refers to the text held in owned_, so owned_ has to be initialised first.
TTavraTokenizer::TTavraTokenizer(std::string input) : owned_(std::move(input)), input_(owned_) {}

// Moves pos_ past one character and leaves it in current_. At the end pos_ stays where it is, so
// further reads keep giving kEof.
void TTavraTokenizer::ReadChar() {
  const auto length = static_cast<int64_t>(input_.size());
  if (pos_ > length) {
    current_ = kEof;
    return;
  }
  // Line ends are normalised here: CR LF and a lone CR both become one '\n'. Code that reads
  // input_ directly has to stop at CR to keep this true.
  if (input_[static_cast<size_t>(pos_ - 1)] == '\r') {
    ++pos_;
    if (pos_ <= length && input_[static_cast<size_t>(pos_ - 1)] == '\n') ++pos_;
    current_ = '\n';
    return;
  }
  current_ = Utf8Decode(input_, pos_);
}

// Gives what ReadChar would read next, but decodes with a copy of the position, so pos_ and
// current_ stay as they were.
int32_t TTavraTokenizer::PeekChar() const {
  if (pos_ > static_cast<int64_t>(input_.size())) return kEof;
  if (input_[static_cast<size_t>(pos_ - 1)] == '\r') return '\n';
  int64_t p = pos_;
  return Utf8Decode(input_, p);
}

// Compares raw bytes from pos_ on, that is, after the character in current_, and consumes nothing;
// the caller skips the match itself. Too little input left counts as no match.
bool TTavraTokenizer::LookAhead(std::string_view text, bool ignoreCase) const {
  const auto remaining = static_cast<int64_t>(input_.size()) - (pos_ - 1);
  if (remaining < static_cast<int64_t>(text.size())) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    int32_t a = static_cast<unsigned char>(input_[static_cast<size_t>(pos_ - 1) + i]);
    int32_t b = static_cast<unsigned char>(text[i]);
    if (ignoreCase) {
      a = Lower(a);
      b = Lower(b);
    }
    if (a != b) return false;
  }
  return true;
}

// Clears the attribute being built as well as the finished ones, since a tag cut short by the end
// of input or a failed end tag may have left pieces behind.
void TTavraTokenizer::NewTag(bool start) {
  tagName_.clear();
  isStartTag_ = start;
  selfClosing_ = false;
  tagAttributes_.clear();
  attributeNameSet_.clear();
  attrName_.clear();
  attrValue_.clear();
}

// Moves the pending name and value into the tag. The first attribute of a name wins: in <a id=1
// ID=2> the second is dropped. An empty name is ignored, so states may call this when no attribute
// is pending, as happens for the slash in <br />.
void TTavraTokenizer::FinishAttribute() {
  for (char& c : attrName_) c = LowerAsciiChar(c);
  if (!attrName_.empty()) {
    bool duplicate = false;
    if (tagAttributes_.size() < kLinearAttributeLimit) {
      for (const auto& a : tagAttributes_) {
        ++steps_;
        if (a.Name == attrName_) {
          duplicate = true;
          break;
        }
      }
    } else {
      // The set is filled once, when the tag already holds 17 attributes, and from then on each
      // insert both tests and records the name. It has to be emptied along with tagAttributes_, or
      // names of one tag would count as duplicates in the next.
      if (attributeNameSet_.empty())
        for (const auto& a : tagAttributes_) attributeNameSet_.insert(a.Name);
      duplicate = !attributeNameSet_.insert(attrName_).second;
    }
    if (!duplicate) tagAttributes_.push_back({std::move(attrName_), std::move(attrValue_)});
  }
  // The strings may have been moved from, which leaves their content unspecified, and a dropped
  // duplicate still holds its text; clearing covers both.
  attrName_.clear();
  attrValue_.clear();
}

void TTavraTokenizer::ResetDoctype() {
  doctypeName_.clear();
  doctypePublicId_.clear();
  doctypeSystemId_.clear();
  doctypeForceQuirks_ = false;
}

// CodePoint carries c even where Data is empty, as it is for U+0000.
TTavraToken TTavraTokenizer::EmitChar(int32_t c) {
  TTavraToken t;
  t.Kind = TTavraTokenKind::tkCharacter;
  t.CodePoint = c;
  t.Data = Utf8Of(c);
  return t;
}

// The character first has already been read, so the run starts at pos_. For "ab<" with 'a' as
// first, the token holds "ab" and pos_ ends on '<', which the next ReadChar delivers.
TTavraToken TTavraTokenizer::EmitAsciiRun(int32_t first) {
  // A style sheet or script is one text: its plain ASCII bytes up to the next byte this
  // state treats apart ('<', NUL, CR, non-ASCII) go out as one token, not one a byte.
  const auto length = static_cast<int64_t>(input_.size());
  int64_t end = pos_;
  while (end <= length) {
    const auto b = static_cast<unsigned char>(input_[static_cast<size_t>(end - 1)]);
    if (b >= 0x80 || b == '<' || b == '\0' || b == '\r') break;
    ++end;
  }
  std::string data(1, static_cast<char>(first));
  data.append(input_, static_cast<size_t>(pos_ - 1), static_cast<size_t>(end - pos_));
  // The bytes taken in bulk are still counted, as if each had gone round the loop.
  steps_ += end - pos_;
  pos_ = end;
  return EmitText(first, std::move(data));
}

// CodePoint describes only the start of data, which may be longer; a consumer that needs the whole
// text has to use Data.
TTavraToken TTavraTokenizer::EmitText(int32_t codePoint, std::string data) {
  TTavraToken t;
  t.Kind = TTavraTokenKind::tkCharacter;
  t.CodePoint = codePoint;
  t.Data = std::move(data);
  return t;
}

// Serves start and end tags, and end tags keep their attributes and self-closing flag too. The
// caller has already set the state that follows.
TTavraToken TTavraTokenizer::EmitTag() {
  TTavraToken t;
  if (isStartTag_) {
    t.Kind = TTavraTokenKind::tkStartTag;
    // Only start tags are remembered here, so an end tag in between leaves the name as it was.
    lastStartTagName_ = tagName_;
  } else {
    t.Kind = TTavraTokenKind::tkEndTag;
  }
  t.Name = tagName_;
  t.SelfClosing = selfClosing_;
  t.Attributes = std::move(tagAttributes_);
  tagAttributes_.clear();
  attributeNameSet_.clear();
  return t;
}

// A comment or doctype cut off by the end of input is emitted first; handing kEof to the data
// state makes the next call return the end-of-file token. In the other cases the caller has
// already switched to the data state.
void TTavraTokenizer::AfterCommentOrDoctype() {
  if (current_ == kEof) Reconsume(S::tsData);
}

TTavraToken TTavraTokenizer::EmitComment() {
  TTavraToken t;
  t.Kind = TTavraTokenKind::tkComment;
  t.Data = std::move(commentData_);
  commentData_.clear();
  AfterCommentOrDoctype();
  return t;
}

TTavraToken TTavraTokenizer::EmitDoctype() {
  TTavraToken t;
  t.Kind = TTavraTokenKind::tkDoctype;
  t.Name = doctypeName_;
  t.PublicId = doctypePublicId_;
  t.SystemId = doctypeSystemId_;
  t.ForceQuirks = doctypeForceQuirks_;
  AfterCommentOrDoctype();
  return t;
}

TTavraToken TTavraTokenizer::EmitEof() {
  TTavraToken t;
  t.Kind = TTavraTokenKind::tkEndOfFile;
  return t;
}

// Called with '&' just read and pos_ behind it. Returns one or two code points, with -1 for an
// absent second, and leaves pos_ after the reference. If there is no reference it returns a pair
// of -1 and pos_ is back where it was, so the caller emits a plain '&' and the following text is
// read normally.
std::pair<int32_t, int32_t> TTavraTokenizer::ConsumeCharacterReference(int32_t additional, bool inAttribute) {
  const std::pair<int32_t, int32_t> none{-1, -1};
  const int32_t c = PeekChar();
  // additional is the character that ends the surrounding value, a quote or '>'; text outside
  // attributes passes -1.
  if (c == kEof || IsWs(c) || c == '&' || c == additional || (c != '#' && !IsAlnum(c))) return none;
  const auto length = static_cast<int64_t>(input_.size());
  // Takes the same 1-based positions as pos_ and gives kEof past the end, so the scans below need
  // no bounds checks of their own.
  auto byteAt = [&](int64_t p) -> int32_t {
    return p <= length ? static_cast<unsigned char>(input_[static_cast<size_t>(p - 1)]) : kEof;
  };

  if (c == '#') {
    const int64_t remembered = pos_;
    ++pos_;
    int base = 10;
    if (byteAt(pos_) == 'x' || byteAt(pos_) == 'X') {
      base = 16;
      ++pos_;
    }
    auto isDigitOfBase = [&](int32_t d) { return base == 16 ? IsHexDigit(d) : IsDigit(d); };
    // "&#" or "&#x" without a digit is not a reference; going back to the remembered position lets
    // the '#' appear as text.
    if (!isDigitOfBase(byteAt(pos_))) {
      pos_ = remembered;
      return none;
    }
    int64_t value = 0;
    while (isDigitOfBase(byteAt(pos_))) {
      value = value * base + DigitValue(byteAt(pos_));
      // Pinning the value just above the last code point keeps any number of digits from
      // overflowing, while it still reads as out of range when MapNumericReference gets it.
      if (value > 0x10FFFF) value = 0x10FFFF + 1;
      ++pos_;
    }
    // The semicolon is optional for numeric references: "&#65" and "&#65;" both give 65.
    if (byteAt(pos_) == ';') ++pos_;
    return {MapNumericReference(value), -1};
  }

  const int64_t start = pos_;
  std::string name;
  int64_t matchLength = 0;
  bool matchedSemicolon = false;
  std::pair<int32_t, int32_t> best = none;
  // Extends the name byte by byte and keeps the longest match so far. Names followed by ';' are
  // looked up in full, while without it only legacy names count. For "&notit;" the legacy name
  // "not" matches at length 3, "notit" fails at the semicolon, and the result stays with "not".
  for (;;) {
    const int32_t next = byteAt(pos_);
    ++steps_;
    if (next == kEof || !(IsAlnum(next) || next == ';')) break;
    // Bounds the scan, so a long run of letters after '&' costs no more than a fixed number of
    // lookups.
    if (name.size() >= kMaxReferenceName) break;
    ++pos_;
    if (next == ';') {
      TTavraEntityData data;
      if (LookupEntity(name, data)) {
        // Replaces any shorter legacy match: "&amp;" first matches "amp" at length 3, then the
        // whole of it at length 4, so that the semicolon is consumed too.
        matchLength = pos_ - start;
        matchedSemicolon = true;
        best = {data.CodePoint1, data.CodePoint2 == 0 ? -1 : data.CodePoint2};
      }
      break;
    }
    name.push_back(static_cast<char>(next));
    TTavraEntityData data;
    if (IsLegacyEntity(name) && LookupEntity(name, data)) {
      matchLength = pos_ - start;
      matchedSemicolon = false;
      best = {data.CodePoint1, data.CodePoint2 == 0 ? -1 : data.CodePoint2};
    }
  }
  if (matchLength == 0) {
    pos_ = start;
    return none;
  }
  // The scan may have run past the match, so pos_ goes back to just behind it. With "&notit;" the
  // text "it;" is read again as ordinary characters.
  pos_ = start + matchLength;
  if (inAttribute && !matchedSemicolon) {
    const int32_t after = byteAt(pos_);
    if (after == '=' || IsAlnum(after)) {
      pos_ = start;
      return none;
    }
  }
  return best;
}

// A reference that stands for two code points goes out as one token, with the first as its
// CodePoint and both in Data.
TTavraToken TTavraTokenizer::EmitReference() {
  const auto ref = ConsumeCharacterReference(-1, false);
  if (ref.first < 0) return EmitChar('&');
  if (ref.second < 0) return EmitChar(ref.first);
  std::string both;
  AppendUtf8(both, ref.first);
  AppendUtf8(both, ref.second);
  return EmitText(ref.first, std::move(both));
}

// On failure only the '&' is added; the characters after it are still unread and reach the value
// through the normal loop.
void TTavraTokenizer::AppendReferenceToValue(int32_t additional) {
  const auto ref = ConsumeCharacterReference(additional, true);
  if (ref.first < 0) {
    attrValue_.push_back('&');
    return;
  }
  AppendUtf8(attrValue_, ref.first);
  if (ref.second >= 0) AppendUtf8(attrValue_, ref.second);
}

// Each round handles one character in one state. A "continue" goes on without a token, and a
// "return" must leave state_ and reconsume_ ready for the next call. At the end of input an
// unfinished tag is dropped, whereas an unfinished comment or doctype is still emitted.
TTavraToken TTavraTokenizer::NextToken() {
  for (;;) {
    ++steps_;
    // A reconsumed character is still in current_, so reading is skipped for one round.
    if (reconsume_) reconsume_ = false;
    else ReadChar();
    const int32_t c = current_;

    switch (state_) {
      case S::tsData:
        if (c == '&') return EmitReference();
        if (c == '<') {
          state_ = S::tsTagOpen;
          continue;
        }
        if (c == kEof) return EmitEof();
        // U+0000 passes through here as it is; the RCDATA, raw text, script and plaintext states
        // replace it with U+FFFD.
        return EmitChar(c);

      case S::tsRcdata:
        if (c == '&') return EmitReference();
        if (c == '<') {
          state_ = S::tsRcdataLessThanSign;
          continue;
        }
        if (c == kNul) return EmitChar(kReplacement);
        if (c == kEof) return EmitEof();
        return EmitChar(c);

      case S::tsRawtext:
      case S::tsScriptData:
        if (c == '<') {
          state_ = state_ == S::tsRawtext ? S::tsRawtextLessThanSign : S::tsScriptDataLessThanSign;
          continue;
        }
        if (c == kNul) return EmitChar(kReplacement);
        if (c == kEof) return EmitEof();
        // Non-ASCII characters go out singly because the run copies bytes without decoding them.
        if (c < 0x80) return EmitAsciiRun(c);
        return EmitChar(c);

      case S::tsPlaintext:
        if (c == kNul) return EmitChar(kReplacement);
        if (c == kEof) return EmitEof();
        return EmitChar(c);

      case S::tsTagOpen:
        if (c == '!') {
          // The '!' is handed on so that no character after it is read yet: the next state looks
          // ahead from pos_, which then stands right behind the '!'.
          Reconsume(S::tsMarkupDeclarationOpen);
          continue;
        }
        if (c == '/') {
          state_ = S::tsEndTagOpen;
          continue;
        }
        if (c == '?') {
          commentData_.clear();
          // The '?' is kept as part of the comment, so <?xml> gives a comment with the text
          // "?xml".
          Reconsume(S::tsBogusComment);
          continue;
        }
        if (IsLetter(c)) {
          NewTag(true);
          Reconsume(S::tsTagName);
          continue;
        }
        // A '<' that opens nothing is text, as in "a < b", and the character after it is looked at
        // afresh as data.
        Reconsume(S::tsData);
        return EmitChar('<');

      case S::tsEndTagOpen:
        if (IsLetter(c)) {
          NewTag(false);
          Reconsume(S::tsTagName);
          continue;
        }
        if (c == '>') {
          // "</>" vanishes without a token.
          state_ = S::tsData;
          continue;
        }
        if (c == kEof) {
          Reconsume(S::tsData);
          return EmitText('<', "</");
        }
        // "</" before any other character starts a comment that includes that character: "</3>"
        // gives the comment "3".
        commentData_.clear();
        Reconsume(S::tsBogusComment);
        continue;

      case S::tsTagName:
        if (IsWs(c)) {
          state_ = S::tsBeforeAttributeName;
          continue;
        }
        if (c == '/') {
          state_ = S::tsSelfClosingStartTag;
          continue;
        }
        if (c == '>') {
          state_ = S::tsData;
          return EmitTag();
        }
        if (c == kNul) {
          AppendUtf8(tagName_, kReplacement);
          continue;
        }
        if (c == kEof) return EmitEof();
        AppendUtf8(tagName_, Lower(c));
        continue;

      case S::tsRcdataLessThanSign:
      case S::tsRawtextLessThanSign:
      case S::tsScriptDataLessThanSign: {
        const S text = state_ == S::tsRcdataLessThanSign ? S::tsRcdata
                       : state_ == S::tsRawtextLessThanSign ? S::tsRawtext
                                                            : S::tsScriptData;
        if (c == '/') {
          // tempBuffer_ will collect the letters of a possible end tag, so that they can be given
          // back as text if it turns out not to be one.
          tempBuffer_.clear();
          state_ = text == S::tsRcdata ? S::tsRcdataEndTagOpen
                   : text == S::tsRawtext ? S::tsRawtextEndTagOpen
                                          : S::tsScriptDataEndTagOpen;
          continue;
        }
        // Only scripts treat "<!" specially: it may begin "<!--", inside which a nested script
        // element is tracked.
        if (text == S::tsScriptData && c == '!') {
          state_ = S::tsScriptDataEscapeStart;
          return EmitText('<', "<!");
        }
        Reconsume(text);
        return EmitChar('<');
      }

      case S::tsRcdataEndTagOpen:
      case S::tsRawtextEndTagOpen:
      case S::tsScriptDataEndTagOpen:
      case S::tsScriptDataEscapedEndTagOpen: {
        const S text = state_ == S::tsRcdataEndTagOpen    ? S::tsRcdata
                       : state_ == S::tsRawtextEndTagOpen ? S::tsRawtext
                       : state_ == S::tsScriptDataEndTagOpen ? S::tsScriptData
                                                              : S::tsScriptDataEscaped;
        if (IsLetter(c)) {
          // The tag is built on trial here; if the name does not fit, it is never emitted and a
          // later NewTag discards it.
          NewTag(false);
          Reconsume(text == S::tsRcdata              ? S::tsRcdataEndTagName
                    : text == S::tsRawtext           ? S::tsRawtextEndTagName
                    : text == S::tsScriptData        ? S::tsScriptDataEndTagName
                                                     : S::tsScriptDataEscapedEndTagName);
          continue;
        }
        Reconsume(text);
        return EmitText('<', "</");
      }

      case S::tsRcdataEndTagName:
      case S::tsRawtextEndTagName:
      case S::tsScriptDataEndTagName:
      case S::tsScriptDataEscapedEndTagName: {
        const S text = state_ == S::tsRcdataEndTagName    ? S::tsRcdata
                       : state_ == S::tsRawtextEndTagName ? S::tsRawtext
                       : state_ == S::tsScriptDataEndTagName ? S::tsScriptData
                                                              : S::tsScriptDataEscaped;
        // An unsuitable name falls through to the text case below, so "</b>" inside a script stays
        // script text.
        if ((IsWs(c) || c == '/' || c == '>') && AppropriateEndTag()) {
          if (IsWs(c)) {
            state_ = S::tsBeforeAttributeName;
            continue;
          }
          if (c == '/') {
            state_ = S::tsSelfClosingStartTag;
            continue;
          }
          state_ = S::tsData;
          return EmitTag();
        }
        if (IsLetter(c)) {
          // The tag name is folded to lower case, while tempBuffer_ keeps the original spelling. A
          // rejected "</Bx " therefore comes out as "</Bx", and the space is read again in the
          // text state.
          tagName_.push_back(static_cast<char>(Lower(c)));
          tempBuffer_.push_back(static_cast<char>(c));
          continue;
        }
        Reconsume(text);
        return EmitText('<', "</" + tempBuffer_);
      }

      // After "<!" two dashes in a row are needed to enter the escaped part; any other character
      // returns to plain script data. The second dash leads directly to the dash-dash state, so
      // "<!-->" leaves the escape at once.
      case S::tsScriptDataEscapeStart:
      case S::tsScriptDataEscapeStartDash:
        if (c == '-') {
          state_ = state_ == S::tsScriptDataEscapeStart ? S::tsScriptDataEscapeStartDash : S::tsScriptDataEscapedDashDash;
          return EmitChar('-');
        }
        Reconsume(S::tsScriptData);
        continue;

      case S::tsScriptDataEscaped:
        if (c == '-') {
          state_ = S::tsScriptDataEscapedDash;
          return EmitChar('-');
        }
        if (c == '<') {
          state_ = S::tsScriptDataEscapedLessThanSign;
          continue;
        }
        if (c == kNul) return EmitChar(kReplacement);
        if (c == kEof) return EmitEof();
        return EmitChar(c);

      // Tracks dashes so that "-->" can end the escape. Further dashes stay in the dash-dash
      // state, so "--->" ends it as well, while another ordinary character falls back to the
      // escaped state.
      case S::tsScriptDataEscapedDash:
      case S::tsScriptDataEscapedDashDash:
        if (c == '-') {
          state_ = S::tsScriptDataEscapedDashDash;
          return EmitChar('-');
        }
        if (c == '<') {
          state_ = S::tsScriptDataEscapedLessThanSign;
          continue;
        }
        if (c == '>' && state_ == S::tsScriptDataEscapedDashDash) {
          state_ = S::tsScriptData;
          return EmitChar('>');
        }
        if (c == kNul) {
          state_ = S::tsScriptDataEscaped;
          return EmitChar(kReplacement);
        }
        if (c == kEof) return EmitEof();
        state_ = S::tsScriptDataEscaped;
        return EmitChar(c);

      case S::tsScriptDataEscapedLessThanSign:
        if (c == '/') {
          tempBuffer_.clear();
          state_ = S::tsScriptDataEscapedEndTagOpen;
          continue;
        }
        // Inside "<!--" a '<' with a letter may be a nested <script>. The '<' goes out now, and
        // the letter is handed on so that it becomes the first one collected in tempBuffer_.
        if (IsLetter(c)) {
          tempBuffer_.clear();
          Reconsume(S::tsScriptDataDoubleEscapeStart);
          return EmitChar('<');
        }
        Reconsume(S::tsScriptDataEscaped);
        return EmitChar('<');

      // One block serves both directions. Within "<!--", "<script>" enters the double-escaped
      // state, where "</script>" does not close the real element but only leads back to the
      // escaped state. Other names leave the level unchanged.
      case S::tsScriptDataDoubleEscapeStart:
      case S::tsScriptDataDoubleEscapeEnd: {
        const bool start = state_ == S::tsScriptDataDoubleEscapeStart;
        if (IsWs(c) || c == '/' || c == '>') {
          const bool script = LowerEquals(tempBuffer_, "script");
          if (start) state_ = script ? S::tsScriptDataDoubleEscaped : S::tsScriptDataEscaped;
          else state_ = script ? S::tsScriptDataEscaped : S::tsScriptDataDoubleEscaped;
          return EmitChar(c);
        }
        if (IsLetter(c)) {
          // The letters are emitted as they come and collected just for the comparison, so nothing
          // has to be replayed when the name is not "script".
          tempBuffer_.push_back(static_cast<char>(c));
          return EmitChar(c);
        }
        Reconsume(start ? S::tsScriptDataEscaped : S::tsScriptDataDoubleEscaped);
        continue;
      }

      // Mirrors the escaped states one level deeper. The '<' is emitted immediately, since no real
      // tag can begin here, and "-->" leaves both levels in one step, back to plain script data.
      case S::tsScriptDataDoubleEscaped:
      case S::tsScriptDataDoubleEscapedDash:
      case S::tsScriptDataDoubleEscapedDashDash: {
        const S was = state_;
        if (c == '-') {
          state_ = was == S::tsScriptDataDoubleEscaped ? S::tsScriptDataDoubleEscapedDash
                                                       : S::tsScriptDataDoubleEscapedDashDash;
          return EmitChar('-');
        }
        if (c == '<') {
          state_ = S::tsScriptDataDoubleEscapedLessThanSign;
          return EmitChar('<');
        }
        if (c == '>' && was == S::tsScriptDataDoubleEscapedDashDash) {
          state_ = S::tsScriptData;
          return EmitChar('>');
        }
        if (c == kNul) {
          state_ = S::tsScriptDataDoubleEscaped;
          return EmitChar(kReplacement);
        }
        if (c == kEof) return EmitEof();
        state_ = S::tsScriptDataDoubleEscaped;
        return EmitChar(c);
      }

      case S::tsScriptDataDoubleEscapedLessThanSign:
        if (c == '/') {
          tempBuffer_.clear();
          state_ = S::tsScriptDataDoubleEscapeEnd;
          return EmitChar('/');
        }
        Reconsume(S::tsScriptDataDoubleEscaped);
        continue;

      case S::tsBeforeAttributeName:
        if (IsWs(c)) continue;
        if (c == '/' || c == '>' || c == kEof) {
          // The end of the tag is dealt with in one place, the after-name state; no attribute is
          // pending at this point, so its FinishAttribute does nothing.
          Reconsume(S::tsAfterAttributeName);
          continue;
        }
        // A leading '=' belongs to the name, not to a value: <a =x> has an attribute named "=x".
        if (c == '=') {
          attrName_ = "=";
          attrValue_.clear();
          state_ = S::tsAttributeName;
          continue;
        }
        attrName_.clear();
        attrValue_.clear();
        Reconsume(S::tsAttributeName);
        continue;

      case S::tsAttributeName:
        if (IsWs(c) || c == '/' || c == '>' || c == kEof) {
          // The name stays pending, because white space may still be followed by '=': "a = b" is
          // one attribute with a value, "a b" two without.
          Reconsume(S::tsAfterAttributeName);
          continue;
        }
        if (c == '=') {
          state_ = S::tsBeforeAttributeValue;
          continue;
        }
        if (c == kNul) {
          AppendUtf8(attrName_, kReplacement);
          continue;
        }
        AppendUtf8(attrName_, Lower(c));
        continue;

      case S::tsAfterAttributeName:
        if (IsWs(c)) continue;
        if (c == '/') {
          FinishAttribute();
          state_ = S::tsSelfClosingStartTag;
          continue;
        }
        if (c == '=') {
          state_ = S::tsBeforeAttributeValue;
          continue;
        }
        if (c == '>') {
          FinishAttribute();
          state_ = S::tsData;
          return EmitTag();
        }
        if (c == kEof) {
          FinishAttribute();
          return EmitEof();
        }
        // Another character means that the previous attribute had no value; it is stored with an
        // empty one, and this character starts the next name.
        FinishAttribute();
        Reconsume(S::tsAttributeName);
        continue;

      case S::tsBeforeAttributeValue:
        if (IsWs(c)) continue;
        if (c == '"') {
          state_ = S::tsAttributeValueDoubleQuoted;
          continue;
        }
        if (c == '\'') {
          state_ = S::tsAttributeValueSingleQuoted;
          continue;
        }
        // <a b=> stores b with an empty value.
        if (c == '>') {
          FinishAttribute();
          state_ = S::tsData;
          return EmitTag();
        }
        Reconsume(S::tsAttributeValueUnquoted);
        continue;

      case S::tsAttributeValueDoubleQuoted:
      case S::tsAttributeValueSingleQuoted: {
        const int32_t quote = state_ == S::tsAttributeValueDoubleQuoted ? '"' : '\'';
        if (c == quote) {
          FinishAttribute();
          state_ = S::tsAfterAttributeValueQuoted;
          continue;
        }
        // The quote is passed as the character that cannot begin a reference, and the value goes
        // on whether or not one was found.
        if (c == '&') {
          AppendReferenceToValue(quote);
          continue;
        }
        if (c == kNul) {
          AppendUtf8(attrValue_, kReplacement);
          continue;
        }
        if (c == kEof) {
          FinishAttribute();
          return EmitEof();
        }
        AppendUtf8(attrValue_, c);
        {
          // A long value (a data: URL) is mostly plain ASCII: the run up to the next byte
          // that needs a look is copied in one step rather than a step a byte.
          const size_t from = static_cast<size_t>(pos_ - 1);
          size_t to = from;
          while (to < input_.size()) {
            const auto b = static_cast<unsigned char>(input_[to]);
            // These are the bytes the branches above handle or that ReadChar has to decode or
            // normalise; copying past one would skip that treatment. A '<' is ordinary text in a
            // quoted value.
            if (b >= 0x80 || b == quote || b == '&' || b == 0 || b == '\r') break;
            ++to;
          }
          if (to > from) {
            attrValue_.append(input_, from, to - from);
            pos_ += static_cast<int64_t>(to - from);
          }
        }
        continue;
      }

      // Only white space, '>' or the end of input finishes the value. A slash is part of it, so <a
      // href=x/> has the value "x/" and is not self-closing.
      case S::tsAttributeValueUnquoted:
        if (IsWs(c)) {
          FinishAttribute();
          state_ = S::tsBeforeAttributeName;
          continue;
        }
        if (c == '&') {
          AppendReferenceToValue('>');
          continue;
        }
        if (c == '>') {
          FinishAttribute();
          state_ = S::tsData;
          return EmitTag();
        }
        if (c == kNul) {
          AppendUtf8(attrValue_, kReplacement);
          continue;
        }
        if (c == kEof) {
          FinishAttribute();
          return EmitEof();
        }
        AppendUtf8(attrValue_, c);
        continue;

      // The attribute was stored at the closing quote. A missing space is tolerated: in a="1"b="2"
      // the 'b' begins a new attribute.
      case S::tsAfterAttributeValueQuoted:
        if (IsWs(c)) {
          state_ = S::tsBeforeAttributeName;
          continue;
        }
        if (c == '/') {
          state_ = S::tsSelfClosingStartTag;
          continue;
        }
        if (c == '>') {
          state_ = S::tsData;
          return EmitTag();
        }
        if (c == kEof) return EmitEof();
        Reconsume(S::tsBeforeAttributeName);
        continue;

      case S::tsSelfClosingStartTag:
        if (c == '>') {
          selfClosing_ = true;
          state_ = S::tsData;
          return EmitTag();
        }
        if (c == kEof) return EmitEof();
        // A slash that is not followed by '>' has no effect, and the attributes continue after it.
        Reconsume(S::tsBeforeAttributeName);
        continue;

      case S::tsBogusComment:
        if (c == '>') {
          state_ = S::tsData;
          return EmitComment();
        }
        if (c == kEof) return EmitComment();
        AppendCommentChar(commentData_, c);
        continue;

      // Here c is still the '!', so the comparisons look at what follows it, and Skip then passes
      // over the matched text.
      case S::tsMarkupDeclarationOpen:
        if (LookAhead("--", false)) {
          Skip(2);
          commentData_.clear();
          state_ = S::tsCommentStart;
          continue;
        }
        if (LookAhead("DOCTYPE", true)) {
          Skip(7);
          ResetDoctype();
          state_ = S::tsDoctype;
          continue;
        }
        // Without allowCdata_ the same text becomes a comment that begins with "[CDATA[".
        if (allowCdata_ && LookAhead("[CDATA[", false)) {
          Skip(7);
          state_ = S::tsCdataSection;
          continue;
        }
        // The '!' is dropped, but nothing after it has been consumed, so <!foo> gives the comment
        // "foo".
        commentData_.clear();
        state_ = S::tsBogusComment;
        continue;

      case S::tsCommentStart:
        if (c == '-') {
          state_ = S::tsCommentStartDash;
          continue;
        }
        // "<!-->" is a complete, empty comment, and the next state accepts "<!--->" in the same
        // way.
        if (c == '>') {
          state_ = S::tsData;
          return EmitComment();
        }
        if (c == kEof) return EmitComment();
        AppendCommentChar(commentData_, c);
        state_ = S::tsComment;
        continue;

      case S::tsCommentStartDash:
        if (c == '-') {
          state_ = S::tsCommentEnd;
          continue;
        }
        if (c == '>') {
          state_ = S::tsData;
          return EmitComment();
        }
        if (c == kEof) return EmitComment();
        // The dash was held back in case it began the end of the comment. Since it did not, it has
        // to be added before c to keep the order.
        commentData_.push_back('-');
        AppendCommentChar(commentData_, c);
        state_ = S::tsComment;
        continue;

      case S::tsComment:
        if (c == '-') {
          state_ = S::tsCommentEndDash;
          continue;
        }
        if (c == kEof) return EmitComment();
        AppendCommentChar(commentData_, c);
        continue;

      // One dash is being held back. At the end of input it is dropped, and so are the dashes
      // pending in the comment-end state.
      case S::tsCommentEndDash:
        if (c == '-') {
          state_ = S::tsCommentEnd;
          continue;
        }
        if (c == kEof) return EmitComment();
        commentData_.push_back('-');
        AppendCommentChar(commentData_, c);
        state_ = S::tsComment;
        continue;

      case S::tsCommentEnd:
        if (c == '>') {
          state_ = S::tsData;
          return EmitComment();
        }
        if (c == '!') {
          state_ = S::tsCommentEndBang;
          continue;
        }
        if (c == '-') {
          // With three or more dashes the last two stay pending and each extra one joins the text:
          // "<!--a--->" gives "a-".
          commentData_.push_back('-');
          continue;
        }
        if (c == kEof) return EmitComment();
        commentData_.append("--");
        AppendCommentChar(commentData_, c);
        state_ = S::tsComment;
        continue;

      // "--!>" closes a comment too. If a dash follows instead, "--!" turns out to be text and the
      // new dash may begin another ending.
      case S::tsCommentEndBang:
        if (c == '-') {
          commentData_.append("--!");
          state_ = S::tsCommentEndDash;
          continue;
        }
        if (c == '>') {
          state_ = S::tsData;
          return EmitComment();
        }
        if (c == kEof) return EmitComment();
        commentData_.append("--!");
        AppendCommentChar(commentData_, c);
        state_ = S::tsComment;
        continue;

      case S::tsDoctype:
        if (IsWs(c)) {
          state_ = S::tsBeforeDoctypeName;
          continue;
        }
        if (c == kEof) {
          ResetDoctype();
          doctypeForceQuirks_ = true;
          return EmitDoctype();
        }
        // White space after the keyword is optional, and "<!DOCTYPE>" reaches the '>' test of the
        // next state, which forces quirks.
        Reconsume(S::tsBeforeDoctypeName);
        continue;

      case S::tsBeforeDoctypeName:
        if (IsWs(c)) continue;
        if (c == '>') {
          doctypeName_.clear();
          doctypeForceQuirks_ = true;
          state_ = S::tsData;
          return EmitDoctype();
        }
        if (c == kEof) {
          doctypeName_.clear();
          doctypeForceQuirks_ = true;
          return EmitDoctype();
        }
        // Discards what an earlier doctype left before the first character of the name is stored.
        ResetDoctype();
        AppendUtf8(doctypeName_, c == kNul ? kReplacement : Lower(c));
        state_ = S::tsDoctypeName;
        continue;

      case S::tsDoctypeName:
        if (IsWs(c)) {
          state_ = S::tsAfterDoctypeName;
          continue;
        }
        if (c == '>') {
          state_ = S::tsData;
          return EmitDoctype();
        }
        if (c == kNul) {
          AppendUtf8(doctypeName_, kReplacement);
          continue;
        }
        if (c == kEof) {
          doctypeForceQuirks_ = true;
          return EmitDoctype();
        }
        AppendUtf8(doctypeName_, Lower(c));
        continue;

      case S::tsAfterDoctypeName:
        if (IsWs(c)) continue;
        if (c == '>') {
          state_ = S::tsData;
          return EmitDoctype();
        }
        if (c == kEof) {
          doctypeForceQuirks_ = true;
          return EmitDoctype();
        }
        // The first letter is already in c, so only the remaining five are compared and skipped.
        if (Lower(c) == 'p' && LookAhead("UBLIC", true)) {
          Skip(5);
          state_ = S::tsAfterDoctypePublicKeyword;
          continue;
        }
        if (Lower(c) == 's' && LookAhead("YSTEM", true)) {
          Skip(5);
          state_ = S::tsAfterDoctypeSystemKeyword;
          continue;
        }
        // Unknown text after the name, as in <!DOCTYPE html foo>, keeps the name but forces
        // quirks, and the rest is ignored up to '>'.
        doctypeForceQuirks_ = true;
        state_ = S::tsBogusDoctype;
        continue;

      // Four states share this block: isPublic selects the identifier to fill, and keyword tells
      // whether white space has yet been seen. A quote directly after the keyword is accepted,
      // whereas a missing identifier forces quirks.
      case S::tsAfterDoctypePublicKeyword:
      case S::tsBeforeDoctypePublicIdentifier:
      case S::tsAfterDoctypeSystemKeyword:
      case S::tsBeforeDoctypeSystemIdentifier: {
        const bool isPublic = state_ == S::tsAfterDoctypePublicKeyword || state_ == S::tsBeforeDoctypePublicIdentifier;
        const bool keyword = state_ == S::tsAfterDoctypePublicKeyword || state_ == S::tsAfterDoctypeSystemKeyword;
        if (IsWs(c)) {
          if (keyword) state_ = isPublic ? S::tsBeforeDoctypePublicIdentifier : S::tsBeforeDoctypeSystemIdentifier;
          continue;
        }
        if (c == '"' || c == '\'') {
          (isPublic ? doctypePublicId_ : doctypeSystemId_).clear();
          if (isPublic)
            state_ = c == '"' ? S::tsDoctypePublicIdentifierDoubleQuoted : S::tsDoctypePublicIdentifierSingleQuoted;
          else
            state_ = c == '"' ? S::tsDoctypeSystemIdentifierDoubleQuoted : S::tsDoctypeSystemIdentifierSingleQuoted;
          continue;
        }
        if (c == '>') {
          doctypeForceQuirks_ = true;
          state_ = S::tsData;
          return EmitDoctype();
        }
        if (c == kEof) {
          doctypeForceQuirks_ = true;
          return EmitDoctype();
        }
        doctypeForceQuirks_ = true;
        state_ = S::tsBogusDoctype;
        continue;
      }

      case S::tsDoctypePublicIdentifierDoubleQuoted:
      case S::tsDoctypePublicIdentifierSingleQuoted:
      case S::tsDoctypeSystemIdentifierDoubleQuoted:
      case S::tsDoctypeSystemIdentifierSingleQuoted: {
        const bool isPublic =
            state_ == S::tsDoctypePublicIdentifierDoubleQuoted || state_ == S::tsDoctypePublicIdentifierSingleQuoted;
        const int32_t quote = (state_ == S::tsDoctypePublicIdentifierDoubleQuoted ||
                               state_ == S::tsDoctypeSystemIdentifierDoubleQuoted)
                                  ? '"'
                                  : '\'';
        std::string& id = isPublic ? doctypePublicId_ : doctypeSystemId_;
        if (c == quote) {
          state_ = isPublic ? S::tsAfterDoctypePublicIdentifier : S::tsAfterDoctypeSystemIdentifier;
          continue;
        }
        if (c == kNul) {
          AppendUtf8(id, kReplacement);
          continue;
        }
        // A '>' ends the doctype even inside the quotes, so a forgotten closing quote does not
        // swallow the page. The part read so far stays in the token.
        if (c == '>') {
          doctypeForceQuirks_ = true;
          state_ = S::tsData;
          return EmitDoctype();
        }
        if (c == kEof) {
          doctypeForceQuirks_ = true;
          return EmitDoctype();
        }
        AppendUtf8(id, c);
        continue;
      }

      // The system identifier is optional after a public one, so '>' ends the doctype here without
      // forcing quirks, and its quote may follow with no space between.
      case S::tsAfterDoctypePublicIdentifier:
      case S::tsBetweenDoctypePublicAndSystemIdentifiers:
        if (IsWs(c)) {
          if (state_ == S::tsAfterDoctypePublicIdentifier) state_ = S::tsBetweenDoctypePublicAndSystemIdentifiers;
          continue;
        }
        if (c == '>') {
          state_ = S::tsData;
          return EmitDoctype();
        }
        if (c == '"' || c == '\'') {
          doctypeSystemId_.clear();
          state_ = c == '"' ? S::tsDoctypeSystemIdentifierDoubleQuoted : S::tsDoctypeSystemIdentifierSingleQuoted;
          continue;
        }
        if (c == kEof) {
          doctypeForceQuirks_ = true;
          return EmitDoctype();
        }
        doctypeForceQuirks_ = true;
        state_ = S::tsBogusDoctype;
        continue;

      case S::tsAfterDoctypeSystemIdentifier:
        if (IsWs(c)) continue;
        if (c == '>') {
          state_ = S::tsData;
          return EmitDoctype();
        }
        if (c == kEof) {
          doctypeForceQuirks_ = true;
          return EmitDoctype();
        }
        // Extra text after a complete system identifier is ignored without forcing quirks, unlike
        // the other ways into this state.
        state_ = S::tsBogusDoctype;
        continue;

      case S::tsBogusDoctype:
        if (c == '>') {
          state_ = S::tsData;
          return EmitDoctype();
        }
        if (c == kEof) return EmitDoctype();
        continue;

      case S::tsCdataSection:
        // Later calls read kEof again in the data state and keep returning the end-of-file token.
        if (c == kEof) {
          state_ = S::tsData;
          return EmitEof();
        }
        // c is the first bracket of "]]>". For "]]]>" the first one finds "]]" ahead and goes out
        // as text, and the second one ends the section.
        if (c == ']' && LookAhead("]>", false)) {
          Skip(2);
          state_ = S::tsData;
          continue;
        }
        return EmitChar(c);
    }
  }
}

}  // namespace tavra
