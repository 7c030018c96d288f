#include "tavra/css/selectors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "tavra/css/cssparser.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

TTavraCssSelector::TTavraCssSelector() : Compound(std::make_unique<TTavraCompoundSelector>()) {
  Compound->NamespaceId = EmptyNameId;
  Compound->TagId = EmptyNameId;
}

TTavraCssSelector::TTavraCssSelector(std::unique_ptr<TTavraCompoundSelector> compound) : Compound(std::move(compound)) {}

// The Left chain is released link by link, so even a long chain frees without recursion.
TTavraCssSelector::~TTavraCssSelector() {
  std::unique_ptr<TTavraCssSelector> next = std::move(Left);
  while (next) next = std::move(next->Left);
}

namespace {

const TTavraCssToken& EndToken() {
  static const TTavraCssToken end(kCssEndOfInput);
  return end;
}

// The tokens of one group, read in place: a part of a longer list, never a copy of it.
class TGroupReader {
 public:
  TGroupReader(const TTavraCssToken* const* tokens, size_t size) : tokens_(tokens), size_(static_cast<int64_t>(size)) {}
  explicit TGroupReader(const TTavraCssTokenRefs& tokens) : TGroupReader(tokens.data(), tokens.size()) {}
  const TTavraCssToken& At(int64_t i) const { return i >= 0 && i < size_ ? *tokens_[i] : EndToken(); }
  const TTavraCssToken& Peek(int64_t k = 0) const { return At(pos + k); }
  bool AtEnd() const { return pos >= size_; }
  bool SkipWs() {
    const int64_t start = pos;
    while (Peek().Kind == kCssWhitespace) ++pos;
    return pos != start;
  }
  int64_t pos = 0;

 private:
  const TTavraCssToken* const* tokens_;
  int64_t size_;
};

constexpr const char* kCaseInsensitiveAttributes[] = {
    "accept", "accept-charset", "align", "alink", "axis", "bgcolor", "charset", "checked", "clear", "codetype",
    "color", "compact", "declare", "defer", "dir", "direction", "disabled", "enctype", "face", "frame",
    "hreflang", "http-equiv", "lang", "language", "link", "media", "method", "multiple", "nohref", "noresize",
    "noshade", "nowrap", "readonly", "rel", "rev", "rules", "scope", "scrolling", "selected", "shape",
    "target", "text", "type", "valign", "valuetype", "vlink"};

bool IsCaseInsensitiveAttribute(const std::string& name) {
  static const std::unordered_set<std::string> names(std::begin(kCaseInsensitiveAttributes),
                                                      std::end(kCaseInsensitiveAttributes));
  return names.count(name) != 0;
}

// The stored name of a pseudo-class without arguments, or "" when it is not one.
std::string StoredPseudoClassName(const std::string& lower) {
  static const std::unordered_set<std::string> names = {
      "any-link", "link", "visited", "hover", "active", "focus", "focus-visible", "focus-within",
      "target", "target-within", "scope", "local-link", "checked", "disabled", "enabled", "root",
      "empty", "first-child", "last-child", "only-child", "first-of-type", "last-of-type", "only-of-type"};
  if (!names.count(lower)) return "";
  if (lower == "any-link") return "link";
  if (lower == "focus-visible") return "focus";
  return lower;
}

bool ParseInt32(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') i = 1;
  if (i >= text.size()) return false;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool ParseAnPlusB(const std::string& source, int32_t& a, int32_t& b) {
  const std::string text = LowerCaseAscii(TrimSet(source, " \n\r\t\f"));
  if (text == "even") {
    a = 2, b = 0;
    return true;
  }
  if (text == "odd") {
    a = 2, b = 1;
    return true;
  }
  const size_t n = text.find('n');
  if (n == std::string::npos) {
    a = 0;
    return ParseInt32(text, b);
  }
  const std::string before = text.substr(0, n);
  if (before.empty() || before == "+") a = 1;
  else if (before == "-") a = -1;
  else if (!ParseInt32(before, a)) return false;
  std::string after = TrimSet(text.substr(n + 1), " \n\r\t\f");
  if (after.empty()) {
    b = 0;
    return true;
  }
  if (after[0] == '+' || after[0] == '-') {
    size_t k = 1;
    while (k < after.size() && (after[k] == ' ' || after[k] == '\t' || after[k] == '\n' || after[k] == '\r' ||
                                after[k] == '\f'))
      ++k;
    after = after.substr(0, 1) + after.substr(k);
  }
  return ParseInt32(after, b);
}

class TSelectorParser {
 public:
  TSelectorParser(int32_t quirksMode, int32_t depth) : quirks_(quirksMode), depth_(depth) {}
  std::unique_ptr<TTavraCssSelector> ParseComplex(TGroupReader& r);
  TTavraCssSelectorList ParseList(const TTavraCssTokenRefs& tokens, int32_t flags);

 private:
  std::unique_ptr<TTavraCompoundSelector> ParseCompound(TGroupReader& r);
  int32_t ParseCombinator(TGroupReader& r);
  std::unique_ptr<TTavraAttrSelector> ParseAttribute(const TTavraCssToken& block);
  std::unique_ptr<TTavraAttrSelector> ParsePseudoClass(TGroupReader& r);
  std::unique_ptr<TTavraAttrSelector> ParsePseudoElement(TGroupReader& r);
  std::unique_ptr<TTavraAttrSelector> ParseFunctional(const TTavraCssToken& fn);
  std::unique_ptr<TTavraCssSelectorList> Nested(const TTavraCssTokenRefs& args, int32_t flags);
  std::string CaseName(const std::string& name) const { return quirks_ == 1 ? LowerCaseAscii(name) : name; }

  int32_t quirks_;
  int32_t depth_;
};

TTavraCssSelectorList TSelectorParser::ParseList(const TTavraCssTokenRefs& tokens, int32_t flags) {
  TTavraCssSelectorList result;
  // The groups between top-level commas, read where they lie.
  const TTavraCssToken* const* data = tokens.data();
  const size_t size = tokens.size();
  size_t start = 0;
  for (bool last = false; !last;) {
    size_t end = start;
    while (end < size && data[end]->Kind != ',') ++end;
    TGroupReader group(data + start, end - start);
    last = end >= size;
    start = end + 1;
    auto selector = ParseComplex(group);
    if (selector && (flags & 2) && HasSimpleSelectorKind(*selector, 4)) selector.reset();
    if (!selector) {
      if (flags & 1) continue;
      result.clear();
      return result;
    }
    result.push_back(std::move(selector));
  }
  return result;
}

std::unique_ptr<TTavraCssSelector> TSelectorParser::ParseComplex(TGroupReader& r) {
  r.SkipWs();
  auto compound = ParseCompound(r);
  if (!compound) return nullptr;
  auto selector = std::make_unique<TTavraCssSelector>(std::move(compound));
  int32_t compounds = 1;
  for (;;) {
    const int32_t combinator = ParseCombinator(r);
    if (r.AtEnd()) {
      if (combinator == 0 || combinator == ' ') return selector;
      return nullptr;
    }
    if (combinator == 0) return nullptr;
    if (++compounds > kMaxSelectorCompounds) return nullptr;
    auto next = ParseCompound(r);
    if (!next) return nullptr;
    auto link = std::make_unique<TTavraCssSelector>(std::move(next));
    link->Combinator = combinator;
    link->Left = std::move(selector);
    selector = std::move(link);
  }
}

int32_t TSelectorParser::ParseCombinator(TGroupReader& r) {
  const bool ws = r.SkipWs();
  const int32_t k = r.Peek().Kind;
  if (k == '>' || k == '+' || k == '~') {
    ++r.pos;
    r.SkipWs();
    return k;
  }
  return ws ? ' ' : 0;
}

std::unique_ptr<TTavraCompoundSelector> TSelectorParser::ParseCompound(TGroupReader& r) {
  auto compound = std::make_unique<TTavraCompoundSelector>();
  compound->NamespaceId = EmptyNameId;
  bool hasType = false;
  {
    const int64_t start = r.pos;
    std::string prefix;
    bool hasPrefix = false;
    const TTavraCssToken& a = r.Peek();
    if (a.Kind == '|') {
      hasPrefix = true;
      ++r.pos;
    } else if ((a.Kind == kCssIdent || a.Kind == '*') && r.Peek(1).Kind == '|') {
      prefix = a.Kind == '*' ? "*" : a.Value;
      hasPrefix = true;
      r.pos += 2;
    }
    const TTavraCssToken& name = r.Peek();
    if (name.Kind == kCssIdent || name.Kind == '*') {
      compound->TagId = name.Kind == '*' ? UniversalNameId : StringToId(LowerCaseAscii(name.Value));
      if (hasPrefix) compound->NamespaceId = StringToId(LowerCaseAscii(prefix));
      hasType = true;
      ++r.pos;
    } else {
      r.pos = start;
    }
  }
  // Subclass selectors.
  for (;;) {
    const TTavraCssToken& t = r.Peek();
    if (t.Kind == kCssBracketBlock) {
      auto attr = ParseAttribute(t);
      if (!attr) break;
      compound->Items.push_back(std::move(attr));
      ++r.pos;
    } else if (t.Kind == kCssHash && t.HashIsId) {
      auto item = std::make_unique<TTavraAttrSelector>();
      item->Kind = 1;
      item->Value = CaseName(t.Value);
      item->NameId = InternName(item->Value);
      item->NamespaceId = EmptyNameId;
      compound->Items.push_back(std::move(item));
      ++r.pos;
    } else if (t.Kind == '.' && r.Peek(1).Kind == kCssIdent) {
      auto item = std::make_unique<TTavraAttrSelector>();
      item->Kind = 0;
      item->Value = CaseName(r.Peek(1).Value);
      item->NameId = InternName(item->Value);
      item->NamespaceId = EmptyNameId;
      compound->Items.push_back(std::move(item));
      r.pos += 2;
    } else if (t.Kind == ':') {
      auto pseudo = ParsePseudoClass(r);
      if (!pseudo) break;
      compound->Items.push_back(std::move(pseudo));
    } else {
      break;
    }
  }
  // Pseudo-elements, each followed by pseudo-classes.
  for (;;) {
    auto element = ParsePseudoElement(r);
    if (!element) break;
    compound->Items.push_back(std::move(element));
    while (r.Peek().Kind == ':') {
      auto pseudo = ParsePseudoClass(r);
      if (!pseudo) break;
      compound->Items.push_back(std::move(pseudo));
    }
  }
  if (!hasType && compound->Items.empty()) return nullptr;
  if (!hasType) compound->TagId = UniversalNameId;
  return compound;
}

std::unique_ptr<TTavraAttrSelector> TSelectorParser::ParseAttribute(const TTavraCssToken& block) {
  const TTavraCssTokenRefs children = RefsOf(block.Children);
  TGroupReader r(children);
  r.SkipWs();
  auto item = std::make_unique<TTavraAttrSelector>();
  item->Kind = 2;
  std::string prefix, name;
  bool gotName = false;
  const int64_t start = r.pos;
  const TTavraCssToken& a = r.Peek();
  bool prefixTaken = false;
  if (a.Kind == '|') {
    prefixTaken = true;
    ++r.pos;
  } else if ((a.Kind == kCssIdent || a.Kind == '*') && r.Peek(1).Kind == '|') {
    prefix = a.Kind == '*' ? "*" : a.Value;
    prefixTaken = true;
    r.pos += 2;
  }
  if (r.Peek().Kind == kCssIdent) {
    name = r.Peek().Value;
    gotName = true;
    ++r.pos;
  } else if (prefixTaken) {
    r.pos = start;
    prefix.clear();
    prefixTaken = false;
    if (r.Peek().Kind == kCssIdent) {
      name = r.Peek().Value;
      gotName = true;
      ++r.pos;
    }
  }
  if (!gotName) return nullptr;
  name = LowerCaseAscii(name);
  item->NameId = StringToId(name);
  item->NamespaceId = prefixTaken ? StringToId(LowerCaseAscii(prefix)) : EmptyNameId;
  r.SkipWs();
  if (r.AtEnd()) return item;
  const int32_t op = r.Peek().Kind;
  if (op == '=') {
    ++r.pos;
  } else if ((op == '~' || op == '|' || op == '^' || op == '$' || op == '*') && r.Peek(1).Kind == '=') {
    r.pos += 2;
  } else {
    return nullptr;
  }
  item->Operator = op;
  r.SkipWs();
  const TTavraCssToken& value = r.Peek();
  if (value.Kind != kCssString && value.Kind != kCssIdent) return nullptr;
  std::string text = value.Value;
  ++r.pos;
  r.SkipWs();
  int flag = 0;  // 1 i, 2 s
  if (r.Peek().Kind == kCssIdent) {
    const std::string f = LowerCaseAscii(r.Peek().Value);
    if (f == "i") flag = 1;
    else if (f == "s") flag = 2;
    else return nullptr;
    ++r.pos;
    r.SkipWs();
  }
  if (!r.AtEnd()) return nullptr;
  item->CaseInsensitive = flag == 1 || (flag == 0 && IsCaseInsensitiveAttribute(name));
  item->Value = item->CaseInsensitive ? LowerCaseAscii(text) : text;
  return item;
}

std::unique_ptr<TTavraAttrSelector> TSelectorParser::ParsePseudoClass(TGroupReader& r) {
  if (r.Peek().Kind != ':') return nullptr;
  const TTavraCssToken& next = r.Peek(1);
  if (next.Kind == kCssIdent) {
    const std::string stored = StoredPseudoClassName(LowerCaseAscii(next.Value));
    if (stored.empty()) return nullptr;
    auto item = std::make_unique<TTavraAttrSelector>();
    item->Kind = 3;
    item->NameId = StringToId(stored);
    item->NamespaceId = EmptyNameId;
    r.pos += 2;
    return item;
  }
  if (next.Kind == kCssFunctionBlock) {
    auto item = ParseFunctional(next);
    if (item) r.pos += 2;
    return item;
  }
  return nullptr;
}

std::unique_ptr<TTavraCssSelectorList> TSelectorParser::Nested(const TTavraCssTokenRefs& args, int32_t flags) {
  if (depth_ >= kMaxSelectorNesting) return nullptr;
  TSelectorParser inner(quirks_, depth_ + 1);
  return std::make_unique<TTavraCssSelectorList>(inner.ParseList(args, flags));
}

std::unique_ptr<TTavraAttrSelector> TSelectorParser::ParseFunctional(const TTavraCssToken& fn) {
  const std::string name = LowerCaseAscii(fn.Value);
  const TTavraCssTokenRefs args = RefsOf(fn.Children);
  auto item = std::make_unique<TTavraAttrSelector>();
  item->Kind = 3;
  item->NamespaceId = EmptyNameId;
  if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" || name == "nth-last-of-type") {
    size_t split = args.size();
    if (name == "nth-child" || name == "nth-last-child")
      for (size_t i = 0; i < args.size(); ++i)
        if (LowerIdent(*args[i]) == "of") {
          split = i;
          break;
        }
    if (split < args.size()) {
      TTavraCssTokenRefs rest(args.begin() + static_cast<int64_t>(split) + 1, args.end());
      item->Selectors = Nested(rest, 3);
      if (!item->Selectors) return nullptr;
    }
    const TTavraCssTokenRefs anb(args.begin(), args.begin() + static_cast<int64_t>(split));
    if (!ParseAnPlusB(CssTokensToText(anb, 0, -1, false), item->NthA, item->NthB)) return nullptr;
    item->NameId = name == "nth-child"        ? psid_nth_child
                   : name == "nth-last-child" ? psid_nth_last_child
                   : name == "nth-of-type"    ? psid_nth_of_type
                                              : psid_nth_last_of_type;
    return item;
  }
  if (name == "is" || name == "where") {
    item->Selectors = Nested(args, 3);
    if (!item->Selectors) return nullptr;
    item->NameId = psid_is;
    item->IsWhere = name == "where";
    return item;
  }
  if (name == "not") {
    item->Selectors = Nested(args, 2);
    if (!item->Selectors || item->Selectors->empty()) return nullptr;
    item->NameId = psid_not;
    return item;
  }
  if (name == "lang") {
    item->NameId = psid_lang;
    item->Value = CssTokensToText(args, 0, -1, false);
    return item;
  }
  return nullptr;
}

std::unique_ptr<TTavraAttrSelector> TSelectorParser::ParsePseudoElement(TGroupReader& r) {
  int64_t at = r.pos;
  if (r.At(at).Kind != ':') return nullptr;
  ++at;
  if (r.At(at).Kind == ':') ++at;
  const TTavraCssToken& name = r.At(at);
  if (name.Kind != kCssIdent) return nullptr;
  const std::string lower = LowerCaseAscii(name.Value);
  if (lower != "before" && lower != "after") return nullptr;
  auto item = std::make_unique<TTavraAttrSelector>();
  item->Kind = 4;
  item->NameId = StringToId(lower);
  item->NamespaceId = EmptyNameId;
  r.pos = at + 1;
  return item;
}

void Add(TTavraSpecificity& a, const TTavraSpecificity& b) {
  a.Lead += b.Lead;
  a.Ids += b.Ids;
  a.Classes += b.Classes;
  a.Types += b.Types;
}

bool Before(const TTavraCssSelector* a, const TTavraCssSelector* b) {
  // a goes first unless it is greater than b.
  const int32_t c = CompareSpecificity(a->Specificity, b->Specificity);
  if (c != 0) return c < 0;
  return a->Order <= b->Order;
}

// Merges the sorted runs that begin at bounds (ascending, the first 0) in rounds of
// neighbouring pairs: n log(runs) steps. Single items are runs of one, which makes it a
// plain merge sort.
void MergeRuns(std::vector<TTavraCssSelector*>& items, std::vector<size_t> bounds) {
  const size_t n = items.size();
  if (n < 2) return;
  bounds.push_back(n);
  if (bounds.size() <= 2) return;  // one run: in order already
  std::vector<TTavraCssSelector*> other(n);
  std::vector<TTavraCssSelector*>* from = &items;
  std::vector<TTavraCssSelector*>* to = &other;
  while (bounds.size() > 2) {
    std::vector<size_t> merged;
    merged.reserve(bounds.size() / 2 + 2);
    size_t r = 0;
    for (; r + 2 < bounds.size(); r += 2) {
      const size_t lo = bounds[r], mid = bounds[r + 1], hi = bounds[r + 2];
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) (*to)[k++] = Before((*from)[i], (*from)[j]) ? (*from)[i++] : (*from)[j++];
      while (i < mid) (*to)[k++] = (*from)[i++];
      while (j < hi) (*to)[k++] = (*from)[j++];
      merged.push_back(lo);
    }
    // An odd run at the end moves over unmerged.
    if (r + 1 < bounds.size()) {
      for (size_t k = bounds[r]; k < n; ++k) (*to)[k] = (*from)[k];
      merged.push_back(bounds[r]);
    }
    merged.push_back(n);
    bounds = std::move(merged);
    std::swap(from, to);
  }
  if (from != &items) items = *from;
}

void MergeSort(std::vector<TTavraCssSelector*>& items) {
  std::vector<size_t> bounds(items.size());
  for (size_t i = 0; i < bounds.size(); ++i) bounds[i] = i;
  MergeRuns(items, std::move(bounds));
}

}  // namespace

// With a weaker mix, one of 10,000 numbered class names passed the filter of a plain div chain.
uint32_t SelectorFilterKey(uint32_t kind, int32_t id) {
  uint32_t x = static_cast<uint32_t>(id) * 0x9E3779B1u + kind * 0x85EBCA77u;
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

// Keys of the compounds that must match ancestors of the subject: every compound left of a
// descendant or child combinator. Past a sibling combinator the walk goes on, since a
// sibling shares the subject's ancestors (in ".k > a ~ b + c d" the .k is the parent of an
// ancestor of d), but the compound just left of the sibling combinator is no ancestor. Ids
// first, then classes, then tags, as they reject more often.
void FillAncestorKeys(const TTavraCssSelector& selector) {
  std::vector<uint32_t> ids, classes, tags;
  const TTavraCssSelector* s = &selector;
  while (s->Left) {
    const int32_t combinator = s->Combinator;
    if (combinator != ' ' && combinator != '>' && combinator != '+' && combinator != '~') break;
    s = s->Left.get();
    if (!s->Compound) break;
    if (combinator == '+' || combinator == '~') continue;
    const TTavraCompoundSelector& c = *s->Compound;
    if (c.TagId != UniversalNameId) tags.push_back(SelectorFilterKey(kFilterKeyTag, c.TagId));
    for (const auto& item : c.Items) {
      if (item->Kind == 0) classes.push_back(SelectorFilterKey(kFilterKeyClass, item->NameId));
      else if (item->Kind == 1) ids.push_back(SelectorFilterKey(kFilterKeyId, item->NameId));
    }
  }
  int8_t n = 0;
  for (const auto* list : {&ids, &classes, &tags})
    for (uint32_t key : *list)
      if (n < 4) selector.AncestorKeys[n++] = key;
  selector.AncestorKeyCount = n;
}

bool IsStructuralPseudoClass(int32_t id) { return (id >= psid_root && id <= psid_lang) || id == psid_empty; }

TTavraCssSelectorList ParseSelectorList(const TTavraCssTokenRefs& tokens, int32_t flags, int32_t quirksMode) {
  TSelectorParser parser(quirksMode, 0);
  return parser.ParseList(tokens, flags);
}

TTavraCssSelectorList ParseSelectorList(const TTavraCssTokenList& tokens, int32_t flags, int32_t quirksMode) {
  return ParseSelectorList(RefsOf(tokens), flags, quirksMode);
}

TTavraCssSelectorList ParseSelectorText(std::string_view text, int32_t flags, int32_t quirksMode) {
  TTavraCssTokenList tokens = TokenizeCssNormalized(text, 1);
  return ParseSelectorList(tokens, flags, quirksMode);
}

int32_t CompareSpecificity(const TTavraSpecificity& a, const TTavraSpecificity& b) {
  if (a.Lead != b.Lead) return a.Lead < b.Lead ? -1 : 1;
  if (a.Ids != b.Ids) return a.Ids < b.Ids ? -1 : 1;
  if (a.Classes != b.Classes) return a.Classes < b.Classes ? -1 : 1;
  if (a.Types != b.Types) return a.Types < b.Types ? -1 : 1;
  return 0;
}

void ComputeSpecificity(TTavraCssSelector& selector) {
  // Links of the chain from the left end to the subject, so each adds its Left's total.
  // Short chains, as nearly all are, need no allocation.
  constexpr size_t kShort = 16;
  TTavraCssSelector* shortChain[kShort];
  std::vector<TTavraCssSelector*> longChain;
  size_t length = 0;
  for (TTavraCssSelector* s = &selector; s; s = s->Left.get()) {
    if (length < kShort) {
      shortChain[length] = s;
    } else {
      if (longChain.empty()) longChain.assign(shortChain, shortChain + kShort);
      longChain.push_back(s);
    }
    ++length;
  }
  TTavraCssSelector* const* chain = length <= kShort ? shortChain : longChain.data();
  for (size_t at = length; at-- > 0;) {
    TTavraCssSelector& s = *chain[at];
    s.Specificity = {};
    s.Dynamic = false;
    if (s.Compound->TagId != UniversalNameId) s.Specificity.Types = 1;
    for (const auto& item : s.Compound->Items) {
      if (item->Kind == 3 && !IsStructuralPseudoClass(item->NameId)) s.Dynamic = true;
      if (item->Kind == 1) {
        ++s.Specificity.Ids;
      } else if (item->Kind == 4) {
        ++s.Specificity.Types;
      } else if (item->Kind == 3 && item->Selectors) {
        if (item->NameId != psid_is && item->NameId != psid_not) ++s.Specificity.Classes;
        TTavraSpecificity largest;
        bool first = true;
        for (const auto& inner : *item->Selectors) {
          ComputeSpecificity(*inner);
          if (inner->Dynamic) s.Dynamic = true;
          if (first || CompareSpecificity(inner->Specificity, largest) > 0) largest = inner->Specificity;
          first = false;
        }
        if (!item->IsWhere) Add(s.Specificity, largest);
      } else {
        ++s.Specificity.Classes;
      }
    }
    if (s.Left) {
      Add(s.Specificity, s.Left->Specificity);
      if (s.Left->Dynamic) s.Dynamic = true;
    }
  }
}

void SortSelectorsBySpecificity(std::vector<TTavraCssSelector*>& list) { MergeSort(list); }

void MergeSortedSelectorRuns(std::vector<TTavraCssSelector*>& list, std::vector<size_t> runStarts) {
  MergeRuns(list, std::move(runStarts));
}

void SortSelectorsBySpecificity(TTavraCssSelectorList& list) {
  if (list.size() < 2) return;
  std::vector<TTavraCssSelector*> items;
  items.reserve(list.size());
  for (auto& s : list) items.push_back(s.release());
  MergeSort(items);
  for (size_t i = 0; i < items.size(); ++i) list[i].reset(items[i]);
}

bool HasSimpleSelectorKind(const TTavraCssSelector& selector, uint8_t kind, std::string_view name) {
  for (const TTavraCssSelector* s = &selector; s; s = s->Left.get())
    for (const auto& item : s->Compound->Items)
      if (item->Kind == kind && (name.empty() || SameTextAscii(IdToString(item->NameId), name))) return true;
  return false;
}

}  // namespace tavra
