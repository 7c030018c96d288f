#include "tavra/css/cssparser.h"

#include "tavra/base/strutils.h"

namespace tavra {

namespace {

class TTavraCssParser {
 public:
  explicit TTavraCssParser(const TTavraCssTokenRefs& tokens) : refs_(&tokens), size_(static_cast<int64_t>(tokens.size())) {}
  // Reads the list it may take tokens from directly, with no second list of pointers.
  explicit TTavraCssParser(TTavraCssTokenList& owned) : owned_(&owned), size_(static_cast<int64_t>(owned.size())) {}
  // Reads a list it only borrows, with no list of pointers made first.
  explicit TTavraCssParser(const TTavraCssTokenList& list) : list_(&list), size_(static_cast<int64_t>(list.size())) {}
  // Reads tokens as the stream makes them, holding only the last one.
  explicit TTavraCssParser(TTavraCssTokenStream& stream) : stream_(&stream) {}

  // A token is taken only once read, and the parser never goes back past one it took.
  const TTavraCssToken* Next() {
    if (stream_) return NextFromStream();
    if (position_ >= size_) {
      ++position_;
      return nullptr;
    }
    return At(position_++);
  }
  void Back() { --position_; }
  int32_t KindOf(const TTavraCssToken* t) const { return t ? t->Kind : kCssEndOfInput; }
  // Whether a token of this kind starts a component value of more than itself.
  static bool OpensBlock(int32_t kind) { return kind == '(' || kind == '[' || kind == '{' || kind == kCssFunction; }

  TTavraCssRawRuleList ConsumeRules(bool topLevel);
  void ConsumeRules(bool topLevel, const std::function<void(std::unique_ptr<TTavraCssRawRule>)>& each);
  std::unique_ptr<TTavraCssRawRule> ConsumeAtRule();
  std::unique_ptr<TTavraCssRawRule> ConsumeQualifiedRule();
  TTavraCssTokenPtr ConsumeComponentValue();
  // The same, for the token t just read by Next.
  TTavraCssTokenPtr ConsumeComponentValue(const TTavraCssToken* t);
  // Appends the component value t (just read by Next) begins; a plain token goes straight in.
  void AppendComponentValue(TTavraCssTokenList& list, const TTavraCssToken* t) {
    if (!OpensBlock(t->Kind)) list.push_back(Take(t));
    else if (auto v = ConsumeComponentValue(t)) list.push_back(std::move(v));
  }
  void ConsumeDeclarations(std::vector<TTavraCssRawDeclaration>& declarations, TTavraCssRawRuleList& rules);
  bool AtEnd() const { return position_ >= size_; }

 private:
  // Reads the prelude up to the rule's block; false when the input (or, for an at-rule, a
  // ";") ends the rule first.
  bool ConsumePreludeAndBlock(TTavraCssRawRule& rule, bool atRule);
  TTavraCssTokenPtr ConsumeSimpleBlock(int32_t opener);
  TTavraCssTokenPtr ConsumeFunction(std::string_view name);
  void ConsumeChildren(TTavraCssToken& block, int32_t closer);

  // A list of tokens being gathered, lent from the parser's own for one nesting level:
  // the lists keep their room from rule to rule, so gathering allocates nothing.
  struct TScratch {
    explicit TScratch(TTavraCssParser& parser) : Parser(parser), List(parser.Lend()) {}
    ~TScratch() { Parser.GiveBack(); }
    TTavraCssParser& Parser;
    TTavraCssTokenList& List;
  };
  TTavraCssTokenList& Lend() {
    if (scratchUsed_ == scratch_.size()) scratch_.push_back(std::make_unique<TTavraCssTokenList>());
    return *scratch_[scratchUsed_++];
  }
  void GiveBack() { scratch_[--scratchUsed_]->clear(); }
  // The tokens moved into a list of their number, list left empty.
  static TTavraCssTokenList ExactCopyOf(TTavraCssTokenList& list) {
    TTavraCssTokenList exact(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    list.clear();
    return exact;
  }
  void SkipBlock(int32_t firstCloser);

  // A stream's tokens are counted as they come; the parser steps back at most one, so the
  // last token made is the only one it may read again.
  const TTavraCssToken* NextFromStream() {
    if (position_ < fetched_) {
      ++position_;
      return last_.get();
    }
    if (!streamEnded_) {
      last_ = stream_->Next();
      if (last_) {
        ++fetched_;
        ++position_;
        return last_.get();
      }
      streamEnded_ = true;
    }
    ++position_;
    return nullptr;
  }

  // The token just read, moved out of the list the parser may consume, else copied.
  TTavraCssTokenPtr Take(const TTavraCssToken* t) {
    if (stream_) {
      if (position_ == fetched_ && last_.get() == t) return std::move(last_);
      return CopyCssToken(t);
    }
    const int64_t at = position_ - 1;
    if (owned_ && at >= 0 && at < static_cast<int64_t>(owned_->size()) && (*owned_)[static_cast<size_t>(at)].get() == t)
      return std::move((*owned_)[static_cast<size_t>(at)]);
    return CopyCssToken(t);
  }

  const TTavraCssToken* At(int64_t i) const {
    const auto at = static_cast<size_t>(i);
    if (owned_) return (*owned_)[at].get();
    if (list_) return (*list_)[at].get();
    return (*refs_)[at];
  }
  // Whether a "{" or a {} block lies at or after the position: a qualified rule needs one.
  bool BlockAhead() {
    // A stream cannot look ahead; a rule it reads to the end without a block is dropped
    // all the same.
    if (stream_) return true;
    if (lastBrace_ == kUnknown) {
      lastBrace_ = -1;
      for (int64_t i = size_ - 1; i >= 0; --i) {
        const TTavraCssToken* t = At(i);
        if (t && (t->Kind == '{' || t->Kind == kCssBraceBlock)) {
          lastBrace_ = i;
          break;
        }
      }
    }
    return position_ <= lastBrace_;
  }

  static constexpr int64_t kUnknown = -2;
  const TTavraCssTokenRefs* refs_ = nullptr;
  TTavraCssTokenList* owned_ = nullptr;  // the tokens, when the caller gives them up
  const TTavraCssTokenList* list_ = nullptr;
  TTavraCssTokenStream* stream_ = nullptr;
  TTavraCssTokenPtr last_;  // a stream's last token, until taken
  int64_t fetched_ = 0;
  bool streamEnded_ = false;
  int64_t size_ = 0;
  int64_t lastBrace_ = kUnknown;
  int64_t position_ = 0;
  int32_t depth_ = 0;
  std::vector<std::unique_ptr<TTavraCssTokenList>> scratch_;
  size_t scratchUsed_ = 0;
};

TTavraCssRawRuleList TTavraCssParser::ConsumeRules(bool topLevel) {
  TTavraCssRawRuleList rules;
  ConsumeRules(topLevel, [&rules](std::unique_ptr<TTavraCssRawRule> rule) { rules.push_back(std::move(rule)); });
  return rules;
}

void TTavraCssParser::ConsumeRules(bool topLevel, const std::function<void(std::unique_ptr<TTavraCssRawRule>)>& each) {
  for (;;) {
    const TTavraCssToken* t = Next();
    const int32_t kind = KindOf(t);
    if (kind == kCssEndOfInput) return;
    if (kind == kCssWhitespace) continue;
    if (kind == kCssAtKeyword) {
      Back();
      each(ConsumeAtRule());
      continue;
    }
    if ((kind == kCssCdo || kind == kCssCdc) && topLevel) continue;
    Back();
    if (auto rule = ConsumeQualifiedRule()) each(std::move(rule));
  }
}

std::unique_ptr<TTavraCssRawRule> TTavraCssParser::ConsumeAtRule() {
  auto rule = std::make_unique<TTavraCssRawRule>();
  rule->Kind = 1;
  rule->Name = Next()->Value;
  ConsumePreludeAndBlock(*rule, true);  // without a block the at-rule still counts
  return rule;
}

bool TTavraCssParser::ConsumePreludeAndBlock(TTavraCssRawRule& rule, bool atRule) {
  // The prelude is gathered in a list kept from rule to rule, then moved into the rule in
  // one allocation of its size.
  TScratch scratch(*this);
  TTavraCssTokenList& prelude = scratch.List;
  for (;;) {
    const TTavraCssToken* t = Next();
    const int32_t kind = KindOf(t);
    if (kind == kCssEndOfInput || (atRule && kind == ';')) {
      rule.Prelude = ExactCopyOf(prelude);
      return false;
    }
    if (kind == '{') {
      rule.Prelude = ExactCopyOf(prelude);
      rule.Block = ConsumeSimpleBlock('{');
      return true;
    }
    if (kind == kCssBraceBlock) {
      rule.Prelude = ExactCopyOf(prelude);
      rule.Block = Take(t);
      return true;
    }
    AppendComponentValue(prelude, t);
  }
}

std::unique_ptr<TTavraCssRawRule> TTavraCssParser::ConsumeQualifiedRule() {
  // A qualified rule that reaches the end without a block is dropped; with no block ahead
  // it is dropped at once, without building a prelude of the rest of the input.
  if (!BlockAhead()) {
    position_ = size_ + 1;
    return nullptr;
  }
  auto rule = std::make_unique<TTavraCssRawRule>();
  if (!ConsumePreludeAndBlock(*rule, false)) return nullptr;
  return rule;
}

TTavraCssTokenPtr TTavraCssParser::ConsumeComponentValue() {
  const TTavraCssToken* t = Next();
  if (!t) return nullptr;
  return ConsumeComponentValue(t);
}

TTavraCssTokenPtr TTavraCssParser::ConsumeComponentValue(const TTavraCssToken* t) {
  const int32_t kind = t->Kind;
  if (OpensBlock(kind)) {
    if (depth_ < kMaxCssNesting) {
      ++depth_;
      TTavraCssTokenPtr block = kind == kCssFunction ? ConsumeFunction(t->Value) : ConsumeSimpleBlock(kind);
      --depth_;
      return block;
    }
    if (kind == kCssFunction) {
      // Skipping reads on, and a stream drops t meanwhile.
      std::string name = t->Value;
      SkipBlock(')');
      return TTavraCssToken::CreateText(kCssFunctionBlock, std::move(name));
    }
    SkipBlock(MatchingCloser(kind));
    return TTavraCssToken::Create(-100 - kind);
  }
  return Take(t);
}

void TTavraCssParser::SkipBlock(int32_t firstCloser) {
  std::vector<int32_t> expected = {firstCloser};
  while (!expected.empty()) {
    const TTavraCssToken* t = Next();
    if (!t) return;
    const int32_t kind = t->Kind;
    if (kind == '(' || kind == '[' || kind == '{') expected.push_back(MatchingCloser(kind));
    else if (kind == kCssFunction) expected.push_back(')');
    else if (kind == expected.back()) expected.pop_back();
  }
}

TTavraCssTokenPtr TTavraCssParser::ConsumeSimpleBlock(int32_t opener) {
  auto block = TTavraCssToken::Create(-100 - opener);
  ConsumeChildren(*block, MatchingCloser(opener));
  return block;
}

// name may be the text of a token the stream drops on the next read: it is stored first.
TTavraCssTokenPtr TTavraCssParser::ConsumeFunction(std::string_view name) {
  auto block = TTavraCssToken::Create(kCssFunctionBlock);
  block->Value = name;
  ConsumeChildren(*block, ')');
  return block;
}

void TTavraCssParser::ConsumeChildren(TTavraCssToken& block, int32_t closer) {
  TScratch scratch(*this);
  for (;;) {
    const TTavraCssToken* t = Next();
    if (!t || t->Kind == closer) break;
    AppendComponentValue(scratch.List, t);
  }
  if (!scratch.List.empty()) block.Children = ExactCopyOf(scratch.List);
}

TTavraCssRawDeclaration ConsumeDeclaration(TTavraCssTokenList& collected) {
  TTavraCssRawDeclaration d;
  const std::string& first = collected.front()->Value;
  d.Name = first.size() >= 2 && first[0] == '-' && first[1] == '-' ? first : LowerCaseAscii(first);
  size_t pos = 1;
  while (pos < collected.size() && collected[pos]->Kind == kCssWhitespace) ++pos;
  if (pos >= collected.size() || collected[pos]->Kind != ':') {
    d.Name.clear();
    return d;
  }
  ++pos;
  while (pos < collected.size() && collected[pos]->Kind == kCssWhitespace) ++pos;
  d.Value.reserve(collected.size() - pos);
  for (size_t i = pos; i < collected.size(); ++i) d.Value.push_back(std::move(collected[i]));
  TrimWhitespaceTokens(d.Value);
  if (d.Value.size() > 1) {
    const TTavraCssToken* last = d.Value.back().get();
    if (last->Kind == kCssIdent && SameTextAscii(last->Value, "important")) {
      int64_t i = static_cast<int64_t>(d.Value.size()) - 2;
      while (i >= 0 && d.Value[static_cast<size_t>(i)]->Kind == kCssWhitespace) --i;
      if (i >= 0 && d.Value[static_cast<size_t>(i)]->Kind == '!') {
        d.Value.resize(static_cast<size_t>(i));
        d.Important = true;
      }
    }
  }
  TrimWhitespaceTokens(d.Value);
  return d;
}

void TTavraCssParser::ConsumeDeclarations(std::vector<TTavraCssRawDeclaration>& declarations,
                                          TTavraCssRawRuleList& rules) {
  for (;;) {
    const TTavraCssToken* t = Next();
    const int32_t kind = KindOf(t);
    if (kind == kCssEndOfInput) return;
    if (kind == kCssWhitespace || kind == ';') continue;
    if (kind == '&') {
      Back();
      if (auto rule = ConsumeQualifiedRule()) rules.push_back(std::move(rule));
      continue;
    }
    if (kind == kCssIdent) {
      TScratch scratch(*this);
      TTavraCssTokenList& collected = scratch.List;
      collected.push_back(Take(t));
      for (;;) {
        const TTavraCssToken* n = Next();
        if (!n || n->Kind == ';') break;
        AppendComponentValue(collected, n);
      }
      TTavraCssRawDeclaration d = ConsumeDeclaration(collected);
      if (!d.Name.empty()) declarations.push_back(std::move(d));
      continue;
    }
    if (kind == kCssAtKeyword) {
      Back();
      rules.push_back(ConsumeAtRule());
      continue;
    }
    Back();
    for (;;) {
      const TTavraCssToken* n = Next();
      if (!n || n->Kind == ';') break;
      ConsumeComponentValue(n);
    }
  }
}

bool TokenIsInvalid(const TTavraCssToken* t) {
  const int32_t k = t->Kind;
  return k == ')' || k == ']' || k == '}' || k == kCssBadString || k == kCssBadUrl;
}

// Iterative so that a nesting of 256 blocks costs no deep recursion in a test.
bool AllValid(const TTavraCssTokenRefs& list) {
  if (list.empty()) return false;
  std::vector<const TTavraCssToken*> pending(list.begin(), list.end());
  while (!pending.empty()) {
    const TTavraCssToken* t = pending.back();
    pending.pop_back();
    if (TokenIsInvalid(t)) return false;
    if (IsBlock(*t)) {
      if (t->Children.empty()) return false;
      for (const auto& c : t->Children) pending.push_back(c.get());
    }
  }
  return true;
}

}  // namespace

TTavraCssRawRuleList ParseCssRules(const TTavraCssTokenRefs& tokens, bool topLevel) {
  TTavraCssParser parser(tokens);
  return parser.ConsumeRules(topLevel);
}

TTavraCssRawRuleList ParseCssRules(const TTavraCssTokenList& tokens, bool topLevel) {
  TTavraCssParser parser(tokens);
  return parser.ConsumeRules(topLevel);
}

TTavraCssRawRuleList ParseCssRules(TTavraCssTokenList&& tokens, bool topLevel) {
  TTavraCssTokenList owned = std::move(tokens);
  TTavraCssParser parser(owned);
  return parser.ConsumeRules(topLevel);
}

void ParseCssRulesOfStream(TTavraCssTokenStream& stream, bool topLevel,
                           const std::function<void(std::unique_ptr<TTavraCssRawRule> rule)>& each) {
  TTavraCssParser parser(stream);
  parser.ConsumeRules(topLevel, each);
}

void ParseCssRulesOfText(std::string_view text, bool topLevel,
                         const std::function<void(std::unique_ptr<TTavraCssRawRule> rule)>& each) {
  TTavraCssTokenStream stream(text);
  ParseCssRulesOfStream(stream, topLevel, each);
}

void ParseCssDeclarations(const TTavraCssTokenRefs& tokens, std::vector<TTavraCssRawDeclaration>& declarations,
                          TTavraCssRawRuleList& rules) {
  declarations.clear();
  rules.clear();
  TTavraCssParser parser(tokens);
  parser.ConsumeDeclarations(declarations, rules);
}

void ParseCssDeclarations(const TTavraCssTokenList& tokens, std::vector<TTavraCssRawDeclaration>& declarations,
                          TTavraCssRawRuleList& rules) {
  declarations.clear();
  rules.clear();
  TTavraCssParser parser(tokens);
  parser.ConsumeDeclarations(declarations, rules);
}

TTavraCssTokenPtr CopyCssToken(const TTavraCssToken* token) {
  if (!token) return nullptr;
  auto copy = std::make_unique<TTavraCssToken>(token->Kind);
  copy->Value = token->Value;
  copy->Number = token->Number;
  copy->NumberType = token->NumberType;
  copy->HashIsId = token->HashIsId;
  copy->Source = token->Source;
  for (const auto& c : token->Children) copy->Children.push_back(CopyCssToken(c.get()));
  return copy;
}

void CopyCssTokens(const TTavraCssTokenList* source, TTavraCssTokenList& target) {
  if (!source) return;
  for (const auto& t : *source) target.push_back(CopyCssToken(t.get()));
}

void NestCssTokens(TTavraCssTokenList& list) {
  const TTavraCssTokenRefs refs = RefsOf(list);
  TTavraCssTokenList nested;
  {
    TTavraCssParser parser(refs);
    while (!parser.AtEnd())
      if (auto v = parser.ConsumeComponentValue()) nested.push_back(std::move(v));
  }
  list = std::move(nested);
}

void StripWhitespaceTokens(TTavraCssTokenList& list, const TTavraWhitespaceKeep& keep) {
  if (list.size() <= 50) {
    for (size_t i = 0; i < list.size();) {
      if (list[i]->Kind == kCssWhitespace) {
        const TTavraCssToken* before = i > 0 ? list[i - 1].get() : nullptr;
        const TTavraCssToken* after = i + 1 < list.size() ? list[i + 1].get() : nullptr;
        if (!keep || !keep(before, after)) {
          list.erase(list.begin() + static_cast<int64_t>(i));
          continue;
        }
      }
      ++i;
    }
  } else {
    std::vector<bool> drop(list.size(), false);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]->Kind == kCssWhitespace) {
        const TTavraCssToken* before = i > 0 ? list[i - 1].get() : nullptr;
        const TTavraCssToken* after = i + 1 < list.size() ? list[i + 1].get() : nullptr;
        drop[i] = !keep || !keep(before, after);
      }
    TTavraCssTokenList kept;
    kept.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(list[i]));
    list = std::move(kept);
  }
  for (auto& t : list)
    if (IsBlock(*t) && !t->Children.empty()) StripWhitespaceTokens(t->Children.List(), keep);
}

TTavraCssTokenList& NormalizeCssTokens(TTavraCssTokenList& list, int32_t flags, const TTavraWhitespaceKeep& keep) {
  if (flags & 1) NestCssTokens(list);
  if (flags & 2) StripWhitespaceTokens(list, keep);
  return list;
}

TTavraCssTokenList TokenizeCssNormalized(std::string_view text, int32_t flags, const TTavraWhitespaceKeep& keep) {
  TTavraCssTokenList list = TokenizeCss(text);
  NormalizeCssTokens(list, flags, keep);
  return list;
}

std::vector<TTavraCssTokenRefs> SplitTokensAtCommas(const TTavraCssTokenRefs& list) {
  std::vector<TTavraCssTokenRefs> groups(1);
  for (const TTavraCssToken* t : list) {
    if (t->Kind == ',') groups.emplace_back();
    else groups.back().push_back(t);
  }
  return groups;
}

std::vector<TTavraCssTokenRefs> SplitTokensAtCommas(const TTavraCssTokenList& list) {
  return SplitTokensAtCommas(RefsOf(list));
}

bool TokensValid(const TTavraCssTokenRefs& list) { return AllValid(list); }
bool TokensValid(const TTavraCssTokenList& list) { return AllValid(RefsOf(list)); }

bool ValueTokensValid(const TTavraCssTokenList& list, int64_t start) {
  if (start < 0 || start >= static_cast<int64_t>(list.size())) return false;
  for (size_t i = static_cast<size_t>(start); i < list.size(); ++i) {
    const TTavraCssToken* t = list[i].get();
    if (t->Kind == '!' || t->Kind == ';' || TokenIsInvalid(t)) return false;
    if (IsBlock(*t) && !AllValid(RefsOf(t->Children))) return false;
  }
  return true;
}

const TTavraCssToken* TokenAt(const TTavraCssTokenList& list, int64_t index) {
  const auto size = static_cast<int64_t>(list.size());
  if (index < 0) index += size;
  if (index < 0 || index >= size) return nullptr;
  return list[static_cast<size_t>(index)].get();
}

void TrimWhitespaceTokens(TTavraCssTokenList& list) {
  while (!list.empty() && list.back()->Kind == kCssWhitespace) list.pop_back();
  size_t first = 0;
  while (first < list.size() && list[first]->Kind == kCssWhitespace) ++first;
  list.erase(list.begin(), list.begin() + static_cast<int64_t>(first));
}

bool SkipWhitespaceTokens(const TTavraCssTokenRefs& list, int64_t& position) {
  const int64_t start = position;
  while (position >= 0 && position < static_cast<int64_t>(list.size()) &&
         list[static_cast<size_t>(position)]->Kind == kCssWhitespace)
    ++position;
  return position != start;
}

bool SkipWhitespaceTokens(const TTavraCssTokenList& list, int64_t& position) {
  return SkipWhitespaceTokens(RefsOf(list), position);
}

}  // namespace tavra
