#pragma once
// CSS tokens: the tokenizer of CSS Syntax Level 3 with this engine's decisions (one
// whitespace token a run, match and column tokens as separate delimiters, numbers limited
// to 1e30). Tokenizing never fails: every input gives a list, and every token consumes at
// least one byte, so any input is tokenized in one pass.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/csstokentext.h"

namespace tavra {

// Token kinds, shared by every reader of CSS. Positive kinds are delimiters (the code
// point); 32 is whitespace; blocks are -100 and below.
enum : int32_t {
  kCssEndOfInput = -1,
  kCssCdc = -8,
  kCssCdo = -9,
  kCssDimension = -10,
  kCssPercentage = -11,
  kCssNumber = -12,
  kCssBadUrl = -13,
  kCssUrl = -14,
  kCssBadString = -15,
  kCssString = -16,
  kCssHash = -17,
  kCssAtKeyword = -18,
  kCssFunction = -19,
  kCssIdent = -20,
  kCssFunctionBlock = -100,
  kCssParenBlock = -100 - '(',
  kCssBracketBlock = -100 - '[',
  kCssBraceBlock = -100 - '{',
  kCssWhitespace = 32,
};

struct TTavraCssToken;
using TTavraCssTokenPtr = std::unique_ptr<TTavraCssToken>;
// An owning list of tokens.
using TTavraCssTokenList = std::vector<TTavraCssTokenPtr>;
// A list that refers to tokens another list owns.
using TTavraCssTokenRefs = std::vector<const TTavraCssToken*>;

// A block's children: one pointer while empty, as every token but a block is.
class TTavraCssTokenChildren {
 public:
  TTavraCssTokenChildren() = default;
  TTavraCssTokenChildren(TTavraCssTokenChildren&&) noexcept = default;
  TTavraCssTokenChildren& operator=(TTavraCssTokenChildren&&) noexcept = default;
  TTavraCssTokenChildren& operator=(TTavraCssTokenList list);

  const TTavraCssTokenList& List() const;
  TTavraCssTokenList& List();  // made on first use
  operator const TTavraCssTokenList&() const { return List(); }  // NOLINT: implicit on purpose
  size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return !list_ || list_->empty(); }
  TTavraCssTokenList::const_iterator begin() const { return List().begin(); }
  TTavraCssTokenList::const_iterator end() const { return List().end(); }
  const TTavraCssTokenPtr& operator[](size_t i) const { return (*list_)[i]; }
  const TTavraCssTokenPtr& front() const { return list_->front(); }
  const TTavraCssTokenPtr& back() const { return list_->back(); }
  void push_back(TTavraCssTokenPtr token) { List().push_back(std::move(token)); }
  void clear() { list_.reset(); }

 private:
  std::unique_ptr<TTavraCssTokenList> list_;
};

// 48 bytes: texts of up to 12 bytes and a block's children cost no allocation of their own,
// and tokens come from slabs shared by many (no allocator header or rounding per token).
struct TTavraCssToken {
  explicit TTavraCssToken(int32_t kind = kCssEndOfInput) : Kind(kind) {}
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

  // Ident, function, at-keyword or hash name; string or url content; a dimension's unit
  // as written; a function block's name.
  TTavraCssTokenText Value;
  TTavraCssTokenText Source;            // the text as written, comments left out
  TTavraCssTokenChildren Children;  // blocks only
  float Number = 0;
  // A code point (up to 0x10FFFF) or one of the kinds above.
  int32_t Kind : 30;
  uint32_t NumberType : 1 = 0;  // 0 integer, 1 with a fraction or an exponent
  bool HashIsId : 1 = false;

  static TTavraCssTokenPtr Create(int32_t kind) { return std::make_unique<TTavraCssToken>(kind); }
  static TTavraCssTokenPtr CreateText(int32_t kind, std::string value);
  static TTavraCssTokenPtr CreateNumeric(int32_t kind, uint8_t numberType, std::string value, float number);
};

static_assert(sizeof(TTavraCssToken) == 48, "a token is kept at 48 bytes");

// Tokens alive and the bytes of the slabs holding them, for tests that hold a token's cost.
struct TTavraCssTokenPoolUse {
  int64_t Tokens = 0;
  int64_t SlabBytes = 0;
};
TTavraCssTokenPoolUse CssTokenPoolUse();

inline bool IsBlock(const TTavraCssToken& t) { return t.Kind <= kCssFunctionBlock; }
// An ident's name lower-cased in ASCII, unless it is a custom property ("--" and more);
// "" for other kinds.
std::string LowerIdent(const TTavraCssToken& t);
int32_t MatchingCloser(int32_t c);
std::string CssTokenToText(const TTavraCssToken& t, bool spaced);
// Tokens start .. start+count-1 (count < 0: to the end); with spaced, one space between
// tokens.
std::string CssTokensToText(const TTavraCssTokenRefs& list, int64_t start, int64_t count, bool spaced);
std::string CssTokensToText(const TTavraCssTokenList& list, int64_t start, int64_t count, bool spaced);

TTavraCssTokenList TokenizeCss(std::string_view text);

// The same tokens one at a time, for a reader that keeps only those it still needs.
class TTavraCssTokenStream {
 public:
  explicit TTavraCssTokenStream(std::string_view text);
  // The same, reading *text where it lies instead of a copy when it can: *text must outlive
  // the stream.
  explicit TTavraCssTokenStream(const std::string* text);
  ~TTavraCssTokenStream();
  TTavraCssTokenStream(const TTavraCssTokenStream&) = delete;
  TTavraCssTokenStream& operator=(const TTavraCssTokenStream&) = delete;
  // The next token; null at the end of the input.
  TTavraCssTokenPtr Next();

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// The value of a number's text (sign, digits, fraction, exponent), limited to +-1e30.
double CssNumberValue(std::string_view text);

TTavraCssTokenRefs RefsOf(const TTavraCssTokenList& list);

}  // namespace tavra
