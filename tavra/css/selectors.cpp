#include "tavra/css/selectors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "tavra/css/cssparser.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

// The memory of one complex selector: its nodes are taken in turn from one chunk sized to
// what the selector can need, and since none needs a destructor, freeing the block, whether
// the parse ended in a selector or not, gives back its chunks and nothing else.
class TTavraSelectorBlock {
 public:
  // firstBytes: what the selector can need at most; the first chunk holds that much.
  explicit TTavraSelectorBlock(size_t firstBytes) : firstBytes_(firstBytes) {}
  ~TTavraSelectorBlock() { Free(chunks_); }
  TTavraSelectorBlock(const TTavraSelectorBlock&) = delete;
  TTavraSelectorBlock& operator=(const TTavraSelectorBlock&) = delete;

  TTavraCssSelector* NewSubject() { return new (Take(sizeof(TTavraCssSelector))) TTavraCssSelector(); }
  TTavraSelectorLink* NewLink() { return new (Take(sizeof(TTavraSelectorLink))) TTavraSelectorLink(); }
  TTavraCompoundSelector* NewCompound() { return new (Take(sizeof(TTavraCompoundSelector))) TTavraCompoundSelector(); }
  TTavraAttrSelector* NewItem() { return new (Take(sizeof(TTavraAttrSelector))) TTavraAttrSelector(); }
  // An item of kind 3 (a pseudo-class) with no namespace.
  TTavraAttrSelector* NewPseudoClass(int32_t nameId) {
    TTavraAttrSelector* item = NewItem();
    item->Kind = 3;
    item->NameId = nameId;
    item->NamespaceId = EmptyNameId;
    return item;
  }
  std::string_view NewText(std::string_view text) {
    if (text.empty()) return {};
    char* at = static_cast<char*>(Take(text.size()));
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
  template <typename T>
  std::span<const TTavraSelectorNodeRef<T>> NewRefs(T* const* nodes, size_t count) {
    using TRef = TTavraSelectorNodeRef<T>;
    auto* refs = static_cast<TRef*>(Take(sizeof(TRef) * count));
    for (size_t i = 0; i < count; ++i) new (refs + i) TRef(nodes[i]);
    return {refs, count};
  }
  TTavraSelectorArgs* NewArgs(TTavraCssSelector* const* selectors, size_t count) {
    const auto refs = NewRefs(selectors, count);
    return new (Take(sizeof(TTavraSelectorArgs))) TTavraSelectorArgs(refs.data(), static_cast<uint32_t>(count));
  }
  // The subject's link takes the block: deleting it frees every node.
  std::unique_ptr<TTavraCssSelector> HandTo(TTavraCssSelector* subject) {
    subject->block_ = chunks_;
    chunks_ = nullptr;
    used_ = end_ = nullptr;
    return std::unique_ptr<TTavraCssSelector>(subject);
  }
  static void Free(void* chunks);

 private:
  // Only the link to the next chunk stays with a selector: where the newest chunk is used
  // up to matters only while it is parsed.
  struct TChunk {
    TChunk* Next;
  };
  // Freeing a block only gives its chunks back.
  static_assert(std::is_trivially_destructible_v<TTavraCssSelector> &&
                std::is_trivially_destructible_v<TTavraSelectorLink> &&
                std::is_trivially_destructible_v<TTavraCompoundSelector> &&
                std::is_trivially_destructible_v<TTavraAttrSelector> &&
                std::is_trivially_destructible_v<TTavraSelectorArgs>);
  static_assert(alignof(TTavraCssSelector) <= 8 && alignof(TTavraAttrSelector) <= 8 &&
                alignof(TTavraCompoundSelector) <= 8 && alignof(TTavraSelectorArgs) <= 8);
  static_assert(sizeof(TChunk) % 8 == 0);

  void* Take(size_t size) {
    const size_t need = (size + 7) / 8 * 8;
    if (static_cast<size_t>(end_ - used_) >= need) return TakeHere(need);
    return TakeFromNewChunk(need);
  }
  void* TakeHere(size_t need) {
    void* at = used_;
    used_ += need;
    return at;
  }
  void* TakeFromNewChunk(size_t need);

  TChunk* chunks_ = nullptr;  // the newest first
  char* used_ = nullptr;       // in the newest chunk
  char* end_ = nullptr;
  size_t firstBytes_;
};

// The bytes a node takes in a block.
constexpr size_t BlockBytes(size_t size) { return (size + 7) / 8 * 8; }

void* TTavraSelectorBlock::TakeFromNewChunk(size_t need) {
  // Past the bound (which only a :lang argument can pass) another chunk takes what does not fit.
  const size_t bytes = sizeof(TChunk) + std::max(need, chunks_ ? size_t{256} : firstBytes_);
  auto* chunk = static_cast<TChunk*>(::operator new(bytes));
  chunk->Next = chunks_;
  chunks_ = chunk;
  used_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + bytes;
  return TakeHere(need);
}

void TTavraSelectorBlock::Free(void* chunks) {
  for (auto* chunk = static_cast<TChunk*>(chunks); chunk;) {
    TChunk* next = chunk->Next;
    ::operator delete(chunk);
    chunk = next;
  }
}

void TTavraCssSelector::operator delete(TTavraCssSelector* selector, std::destroying_delete_t) {
  // Only a subject's link owns a block; the others go with it.
  TTavraSelectorBlock::Free(selector->block_);
}

namespace {

const TTavraCssToken& EndToken() {
  static const TTavraCssToken end(kCssEndOfInput);
  return end;
}

// Tokens read where they lie, in a list that owns them or one that refers to them: the
// parser never copies a prelude or a block's children.
class TTokenSpan {
 public:
  TTokenSpan() = default;
  TTokenSpan(const TTavraCssToken* const* refs, size_t size) : refs_(refs), size_(size) {}
  TTokenSpan(const TTavraCssTokenPtr* owned, size_t size) : owned_(owned), size_(size) {}
  explicit TTokenSpan(const TTavraCssTokenRefs& refs) : TTokenSpan(refs.data(), refs.size()) {}
  explicit TTokenSpan(const TTavraCssTokenList& list) : TTokenSpan(list.data(), list.size()) {}
  size_t size() const { return size_; }
  const TTavraCssToken& operator[](size_t i) const { return refs_ ? *refs_[i] : *owned_[i]; }
  TTokenSpan Sub(size_t start, size_t end) const {
    return refs_ ? TTokenSpan(refs_ + start, end - start) : TTokenSpan(owned_ + start, end - start);
  }

 private:
  const TTavraCssToken* const* refs_ = nullptr;
  const TTavraCssTokenPtr* owned_ = nullptr;
  size_t size_ = 0;
};

// The tokens of one group, read in place: a part of a longer list, never a copy of it.
class TGroupReader {
 public:
  explicit TGroupReader(TTokenSpan tokens)
      : tokens_(tokens), size_(static_cast<int64_t>(tokens.size())), end_(&EndToken()) {}
  const TTavraCssToken& At(int64_t i) const { return i >= 0 && i < size_ ? tokens_[static_cast<size_t>(i)] : *end_; }
  const TTavraCssToken& Peek(int64_t k = 0) const { return At(pos + k); }
  bool AtEnd() const { return pos >= size_; }
  bool SkipWs() {
    const int64_t start = pos;
    while (Peek().Kind == kCssWhitespace) ++pos;
    return pos != start;
  }
  int64_t pos = 0;

 private:
  TTokenSpan tokens_;
  int64_t size_;
  const TTavraCssToken* end_;
};

// What the nodes of a complex selector can need at most, counted on its tokens.
struct TNodeCounts {
  size_t Subjects = 0, Links = 0, Items = 0, Lists = 0, TextBytes = 0;
  size_t Bytes() const {
    constexpr size_t ref = sizeof(TTavraSelectorNodeRef<TTavraCssSelector>);
    constexpr size_t compound = BlockBytes(sizeof(TTavraCompoundSelector));
    return Subjects * (BlockBytes(sizeof(TTavraCssSelector)) + compound + ref) +
           Links * (BlockBytes(sizeof(TTavraSelectorLink)) + compound) +
           Items * (BlockBytes(sizeof(TTavraAttrSelector)) + ref) + Lists * BlockBytes(sizeof(TTavraSelectorArgs)) +
           TextBytes;
  }
};

void CountArguments(const TTavraCssToken& fn, TNodeCounts& counts, int32_t depth);

// Finds the end of the group that begins at start (the next top-level comma, or the end)
// and adds its nodes to counts. Every compound but the first follows a run of whitespace
// and combinators, every item takes a token of its own ('.', a hash, a '[' block or a ':'),
// the selectors of an argument list lie in its function's tokens and a value's text in its
// '[' block, so these counts bound the nodes.
void ScanGroup(const TTokenSpan& tokens, size_t start, size_t& end, TNodeCounts& counts, int32_t depth) {
  size_t compounds = 1;
  bool seenCompound = false, inRun = false;
  size_t i = start;
  for (; i < tokens.size(); ++i) {
    const TTavraCssToken& token = tokens[i];
    const int32_t kind = token.Kind;
    if (kind == ',') break;
    const bool separator = kind == kCssWhitespace || kind == '>' || kind == '+' || kind == '~';
    if (!separator) {
      if (inRun && seenCompound) ++compounds;
      seenCompound = true;
    }
    inRun = separator;
    if (kind == kCssHash || kind == '.' || kind == ':') {
      ++counts.Items;
    } else if (kind == kCssBracketBlock) {
      ++counts.Items;
      for (const auto& child : token.Children.List()) counts.TextBytes += BlockBytes(child->Value.size());
    } else if (kind == kCssFunctionBlock) {
      ++counts.Lists;
      CountArguments(token, counts, depth);
    }
  }
  end = i;
  ++counts.Subjects;
  counts.Links += compounds - 1;
}

// Adds the nodes of a pseudo-class function's argument list, which the parser reads at
// depth + 1: the selectors of :is, :where, :not and nth-child(... of S), the text of :lang.
void CountArguments(const TTavraCssToken& fn, TNodeCounts& counts, int32_t depth) {
  const TTavraCssTokenList& children = fn.Children.List();
  const std::string_view name = fn.Value.view();
  if (SameTextAscii(name, "lang")) {
    for (const auto& child : children) counts.TextBytes += BlockBytes(child->Value.size() + child->Source.size());
    return;
  }
  size_t start = 0;
  if (SameTextAscii(name, "nth-child") || SameTextAscii(name, "nth-last-child")) {
    auto isOf = [](const TTavraCssToken& t) { return t.Kind == kCssIdent && SameTextAscii(t.Value.view(), "of"); };
    while (start < children.size() && !isOf(*children[start])) ++start;
    ++start;
  } else if (!SameTextAscii(name, "is") && !SameTextAscii(name, "where") && !SameTextAscii(name, "not")) {
    return;
  }
  if (depth >= kMaxSelectorNesting || start >= children.size()) return;
  const TTokenSpan args(children);
  while (start < children.size()) {
    size_t end = start;
    ScanGroup(args, start, end, counts, depth + 1);
    start = end + 1;
  }
}

// A short list kept inline, moving to the heap only past N: the items of a compound, the
// links of a chain.
template <typename T, size_t N = 16>
class TInlineList {
 public:
  void push_back(T item) {
    if (size_ < N) {
      inline_[size_] = item;
    } else {
      if (more_.empty()) more_.assign(inline_, inline_ + N);
      more_.push_back(item);
    }
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const T* data() const { return size_ <= N ? inline_ : more_.data(); }

 private:
  T inline_[N];
  std::vector<T> more_;
  size_t size_ = 0;
};

// The ids of names met lately, as sheets name the same tags and classes rule after rule:
// a hit spares the name table's hashing and a lower-cased copy. Names are interned for
// good, so an id once found stays right. Kind 0 is a tag as written (lower-cased for its
// id), 1 a name interned as it is.
struct TNameIdCacheEntry {
  uint64_t Text[3];  // the name, zero-padded
  uint32_t Size;     // 0: empty
  int32_t Id;
};
thread_local TNameIdCacheEntry nameIdCache[2][256];

int32_t CachedNameId(std::string_view name, uint8_t kind) {
  auto fresh = [&] { return kind == 0 ? StringToId(LowerCaseAscii(name)) : InternName(name); };
  uint64_t text[3] = {};
  if (name.empty() || name.size() > sizeof text) return fresh();
  std::memcpy(text, name.data(), name.size());
  uint64_t h = (text[0] ^ (text[1] * 0x9E3779B97F4A7C15ull) ^ (text[2] * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
  TNameIdCacheEntry& e = nameIdCache[kind][(h >> 56) ^ (name.size() & 255)];
  if (e.Size == name.size() && e.Text[0] == text[0] && e.Text[1] == text[1] && e.Text[2] == text[2]) return e.Id;
  const int32_t id = fresh();
  std::memcpy(e.Text, text, sizeof text);
  e.Size = static_cast<uint32_t>(name.size());
  e.Id = id;
  return id;
}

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

void Add(TTavraSpecificity& a, const TTavraSpecificity& b) {
  a.Lead += b.Lead;
  a.Ids += b.Ids;
  a.Classes += b.Classes;
  a.Types += b.Types;
}

// Adds a compound's specificity to its chain's, and whether interaction state can change
// its match; the selectors of its argument lists must have theirs already.
void AddCompoundSpecificity(const TTavraCompoundSelector& compound, TTavraSpecificity& specificity, bool& dynamic) {
  if (compound.TagId != UniversalNameId) ++specificity.Types;
  for (const auto& item : compound.Items) {
    if (item->Kind == 3 && !IsStructuralPseudoClass(item->NameId)) dynamic = true;
    if (item->Kind == 1) {
      ++specificity.Ids;
    } else if (item->Kind == 4) {
      ++specificity.Types;
    } else if (item->Kind == 3 && item->Selectors) {
      if (item->NameId != psid_is && item->NameId != psid_not) ++specificity.Classes;
      TTavraSpecificity largest;
      bool first = true;
      for (const auto& inner : *item->Selectors) {
        if (inner->Dynamic) dynamic = true;
        if (first || CompareSpecificity(inner->Specificity, largest) > 0) largest = inner->Specificity;
        first = false;
      }
      if (!item->IsWhere) Add(specificity, largest);
    } else {
      ++specificity.Classes;
    }
  }
}

// The subject's Specificity and Dynamic: the sums over its chain's compounds.
void SetChainSpecificity(TTavraCssSelector& subject) {
  TTavraSpecificity specificity;
  bool dynamic = false;
  for (const TTavraSelectorLink* s = &subject; s; s = s->Left.get())
    AddCompoundSpecificity(*s->Compound, specificity, dynamic);
  subject.Specificity = specificity;
  subject.Dynamic = dynamic;
}

class TSelectorParser {
 public:
  TSelectorParser(int32_t quirksMode, int32_t depth) : quirks_(quirksMode), depth_(depth) {}
  // Appends the list's selectors to out, each in a block of its own; an invalid list
  // (unless forgiving) appends none.
  void ParseList(const TTokenSpan& tokens, int32_t flags, TTavraCssSelectorList& out);

 private:
  // The selectors of the group, in block, or null when it is invalid.
  TTavraCssSelector* ParseComplex(TGroupReader& r, int32_t flags, TTavraSelectorBlock& block);
  TTavraCompoundSelector* ParseCompound(TGroupReader& r, TTavraSelectorBlock& block);
  int32_t ParseCombinator(TGroupReader& r);
  TTavraAttrSelector* ParseAttribute(const TTavraCssToken& bracket, TTavraSelectorBlock& block);
  TTavraAttrSelector* ParsePseudoClass(TGroupReader& r, TTavraSelectorBlock& block);
  TTavraAttrSelector* ParsePseudoElement(TGroupReader& r, TTavraSelectorBlock& block);
  TTavraAttrSelector* ParseFunctional(const TTavraCssToken& fn, TTavraSelectorBlock& block);
  // An argument list's selectors, in block; null when it is invalid or nests too deep.
  TTavraSelectorArgs* Nested(const TTokenSpan& args, int32_t flags, TTavraSelectorBlock& block);
  // A class's or id's item; only quirks mode lower-cases the name.
  TTavraAttrSelector* NewNameItem(uint8_t kind, std::string_view name, TTavraSelectorBlock& block) const {
    TTavraAttrSelector* item = block.NewItem();
    item->Kind = kind;
    item->NameId = CachedNameId(quirks_ == 1 ? std::string_view(LowerCaseAscii(name)) : name, 1);
    item->Value = IdToString(item->NameId);  // interned for good
    item->NamespaceId = EmptyNameId;
    return item;
  }

  int32_t quirks_;
  int32_t depth_;
};

void TSelectorParser::ParseList(const TTokenSpan& tokens, int32_t flags, TTavraCssSelectorList& out) {
  const size_t first = out.size();
  const size_t size = tokens.size();
  // The groups between top-level commas, read where they lie.
  size_t start = 0;
  for (bool last = false; !last;) {
    size_t end = start;
    TNodeCounts counts;
    ScanGroup(tokens, start, end, counts, depth_);
    last = end >= size;
    if (start == 0) {
      // Room for every group at once, growing as push_back would when out is long already.
      size_t groups = 1;
      for (size_t i = end; i < size; ++i) groups += tokens[i].Kind == ',' ? 1 : 0;
      if (out.capacity() < first + groups) out.reserve(std::max(first + groups, 2 * out.capacity()));
    }
    TGroupReader group(tokens.Sub(start, end));
    start = end + 1;
    TTavraSelectorBlock block(counts.Bytes());
    if (TTavraCssSelector* selector = ParseComplex(group, flags, block)) {
      out.push_back(block.HandTo(selector));
    } else if (!(flags & 1)) {
      out.erase(out.begin() + static_cast<int64_t>(first), out.end());
      return;
    }
  }
}

TTavraCssSelector* TSelectorParser::ParseComplex(TGroupReader& r, int32_t flags, TTavraSelectorBlock& block) {
  // The compounds from the left, each with its combinator to the one before.
  struct TStep {
    TTavraCompoundSelector* Compound;
    int32_t Combinator;
  };
  TInlineList<TStep> steps;
  r.SkipWs();
  TTavraCompoundSelector* compound = ParseCompound(r, block);
  if (!compound) return nullptr;
  steps.push_back({compound, ' '});
  for (;;) {
    const int32_t combinator = ParseCombinator(r);
    if (r.AtEnd()) {
      if (combinator == 0 || combinator == ' ') break;
      return nullptr;
    }
    if (combinator == 0) return nullptr;
    if (steps.size() >= static_cast<size_t>(kMaxSelectorCompounds)) return nullptr;
    TTavraCompoundSelector* next = ParseCompound(r, block);
    if (!next) return nullptr;
    steps.push_back({next, combinator});
  }
  // The links from the left end; only the last, the subject's, is a whole selector.
  TTavraSelectorLink* left = nullptr;
  const size_t count = steps.size();
  for (size_t i = 0; i < count; ++i) {
    TTavraSelectorLink* link = i + 1 < count ? block.NewLink() : block.NewSubject();
    link->Compound = TTavraSelectorNodeRef<TTavraCompoundSelector>(steps.data()[i].Compound);
    link->Combinator = steps.data()[i].Combinator;
    link->Left = TTavraSelectorNodeRef<TTavraSelectorLink>(left);
    left = link;
  }
  auto* subject = static_cast<TTavraCssSelector*>(left);
  SetChainSpecificity(*subject);
  if ((flags & 2) && HasSimpleSelectorKind(*subject, 4)) return nullptr;
  return subject;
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

TTavraCompoundSelector* TSelectorParser::ParseCompound(TGroupReader& r, TTavraSelectorBlock& block) {
  int32_t namespaceId = EmptyNameId;
  int32_t tagId = UniversalNameId;
  bool hasType = false;
  {
    const int64_t start = r.pos;
    std::string_view prefix;
    bool hasPrefix = false;
    const TTavraCssToken& a = r.Peek();
    if (a.Kind == '|') {
      hasPrefix = true;
      ++r.pos;
    } else if ((a.Kind == kCssIdent || a.Kind == '*') && r.Peek(1).Kind == '|') {
      prefix = a.Kind == '*' ? std::string_view("*") : a.Value.view();
      hasPrefix = true;
      r.pos += 2;
    }
    const TTavraCssToken& name = r.Peek();
    if (name.Kind == kCssIdent || name.Kind == '*') {
      tagId = name.Kind == '*' ? UniversalNameId : CachedNameId(name.Value, 0);
      if (hasPrefix) namespaceId = StringToId(LowerCaseAscii(prefix));
      hasType = true;
      ++r.pos;
    } else {
      r.pos = start;
    }
  }
  TInlineList<TTavraAttrSelector*> items;  // gathered before the compound's list is made
  // Subclass selectors.
  for (;;) {
    const TTavraCssToken& t = r.Peek();
    if (t.Kind == kCssBracketBlock) {
      TTavraAttrSelector* attr = ParseAttribute(t, block);
      if (!attr) break;
      items.push_back(attr);
      ++r.pos;
    } else if (t.Kind == kCssHash && t.HashIsId) {
      items.push_back(NewNameItem(1, t.Value.view(), block));
      ++r.pos;
    } else if (t.Kind == '.' && r.Peek(1).Kind == kCssIdent) {
      items.push_back(NewNameItem(0, r.Peek(1).Value.view(), block));
      r.pos += 2;
    } else if (t.Kind == ':') {
      TTavraAttrSelector* pseudo = ParsePseudoClass(r, block);
      if (!pseudo) break;
      items.push_back(pseudo);
    } else {
      break;
    }
  }
  // Pseudo-elements, each followed by pseudo-classes.
  for (;;) {
    TTavraAttrSelector* element = ParsePseudoElement(r, block);
    if (!element) break;
    items.push_back(element);
    while (r.Peek().Kind == ':') {
      TTavraAttrSelector* pseudo = ParsePseudoClass(r, block);
      if (!pseudo) break;
      items.push_back(pseudo);
    }
  }
  if (!hasType && items.empty()) return nullptr;
  TTavraCompoundSelector* compound = block.NewCompound();
  compound->NamespaceId = namespaceId;
  compound->TagId = tagId;
  if (!items.empty()) compound->Items = block.NewRefs(items.data(), items.size());
  return compound;
}

TTavraAttrSelector* TSelectorParser::ParseAttribute(const TTavraCssToken& bracket, TTavraSelectorBlock& block) {
  TGroupReader r{TTokenSpan(bracket.Children.List())};
  r.SkipWs();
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
  const int32_t nameId = StringToId(name);
  const int32_t namespaceId = prefixTaken ? StringToId(LowerCaseAscii(prefix)) : EmptyNameId;
  auto make = [&] {
    TTavraAttrSelector* item = block.NewItem();
    item->Kind = 2;
    item->NameId = nameId;
    item->NamespaceId = namespaceId;
    return item;
  };
  r.SkipWs();
  if (r.AtEnd()) return make();
  const int32_t op = r.Peek().Kind;
  if (op == '=') {
    ++r.pos;
  } else if ((op == '~' || op == '|' || op == '^' || op == '$' || op == '*') && r.Peek(1).Kind == '=') {
    r.pos += 2;
  } else {
    return nullptr;
  }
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
  TTavraAttrSelector* item = make();
  item->Operator = op;
  item->CaseInsensitive = flag == 1 || (flag == 0 && IsCaseInsensitiveAttribute(name));
  item->Value = block.NewText(item->CaseInsensitive ? LowerCaseAscii(text) : text);
  return item;
}

TTavraAttrSelector* TSelectorParser::ParsePseudoClass(TGroupReader& r, TTavraSelectorBlock& block) {
  if (r.Peek().Kind != ':') return nullptr;
  const TTavraCssToken& next = r.Peek(1);
  if (next.Kind == kCssIdent) {
    const std::string stored = StoredPseudoClassName(LowerCaseAscii(next.Value));
    if (stored.empty()) return nullptr;
    r.pos += 2;
    return block.NewPseudoClass(StringToId(stored));
  }
  if (next.Kind == kCssFunctionBlock) {
    TTavraAttrSelector* item = ParseFunctional(next, block);
    if (item) r.pos += 2;
    return item;
  }
  return nullptr;
}

TTavraSelectorArgs* TSelectorParser::Nested(const TTokenSpan& args, int32_t flags, TTavraSelectorBlock& block) {
  if (depth_ >= kMaxSelectorNesting) return nullptr;
  TSelectorParser inner(quirks_, depth_ + 1);
  TInlineList<TTavraCssSelector*> selectors;
  const size_t size = args.size();
  for (size_t start = 0; start <= size;) {
    size_t end = start;
    while (end < size && args[end].Kind != ',') ++end;
    TGroupReader group(args.Sub(start, end));
    start = end + 1;
    if (TTavraCssSelector* selector = inner.ParseComplex(group, flags, block)) selectors.push_back(selector);
    else if (!(flags & 1)) return nullptr;
  }
  return block.NewArgs(selectors.data(), selectors.size());
}

TTavraAttrSelector* TSelectorParser::ParseFunctional(const TTavraCssToken& fn, TTavraSelectorBlock& block) {
  const std::string lowered = LowerCaseAscii(fn.Value);
  const std::string_view name = lowered;
  const TTavraCssTokenList& children = fn.Children.List();
  const TTokenSpan args(children);
  if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" || name == "nth-last-of-type") {
    size_t split = args.size();
    if (name == "nth-child" || name == "nth-last-child")
      for (size_t i = 0; i < args.size(); ++i)
        if (LowerIdent(args[i]) == "of") {
          split = i;
          break;
        }
    TTavraSelectorArgs* of = nullptr;
    if (split < args.size()) {
      of = Nested(args.Sub(split + 1, args.size()), 3, block);
      if (!of) return nullptr;
    }
    int32_t a = 0, b = 0;
    std::string anb;
    for (size_t i = 0; i < split; ++i) anb += CssTokenToText(args[i], false);
    if (!ParseAnPlusB(anb, a, b)) return nullptr;
    TTavraAttrSelector* item = block.NewPseudoClass(name == "nth-child"        ? psid_nth_child
                                                    : name == "nth-last-child" ? psid_nth_last_child
                                                    : name == "nth-of-type"    ? psid_nth_of_type
                                                                               : psid_nth_last_of_type);
    item->Selectors = TTavraSelectorNodeRef<TTavraSelectorArgs>(of);
    item->NthA = a;
    item->NthB = b;
    return item;
  }
  const bool is = name == "is" || name == "where";
  if (is || name == "not") {
    TTavraSelectorArgs* list = Nested(args, is ? 3 : 2, block);
    if (!list || (!is && list->empty())) return nullptr;
    TTavraAttrSelector* item = block.NewPseudoClass(is ? psid_is : psid_not);
    item->Selectors = TTavraSelectorNodeRef<TTavraSelectorArgs>(list);
    item->IsWhere = name == "where";
    return item;
  }
  if (name == "lang") {
    TTavraAttrSelector* item = block.NewPseudoClass(psid_lang);
    item->Value = block.NewText(CssTokensToText(children, 0, -1, false));
    return item;
  }
  return nullptr;
}

TTavraAttrSelector* TSelectorParser::ParsePseudoElement(TGroupReader& r, TTavraSelectorBlock& block) {
  int64_t at = r.pos;
  if (r.At(at).Kind != ':') return nullptr;
  ++at;
  if (r.At(at).Kind == ':') ++at;
  const TTavraCssToken& name = r.At(at);
  if (name.Kind != kCssIdent) return nullptr;
  const std::string lower = LowerCaseAscii(name.Value);
  if (lower != "before" && lower != "after") return nullptr;
  TTavraAttrSelector* item = block.NewItem();
  item->Kind = 4;
  item->NameId = StringToId(lower);
  item->NamespaceId = EmptyNameId;
  r.pos = at + 1;
  return item;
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
  // Only the first four keys are kept, so four of each kind are all that can be needed.
  struct TKeys {
    uint32_t Keys[4];
    int8_t Count = 0;
    void Add(uint32_t key) {
      if (Count < 4) Keys[Count++] = key;
    }
  } ids, classes, tags;
  const TTavraSelectorLink* s = &selector;
  while (s->Left) {
    const int32_t combinator = s->Combinator;
    if (combinator != ' ' && combinator != '>' && combinator != '+' && combinator != '~') break;
    s = s->Left.get();
    if (!s->Compound) break;
    if (combinator == '+' || combinator == '~') continue;
    const TTavraCompoundSelector& c = *s->Compound;
    if (c.TagId != UniversalNameId) tags.Add(SelectorFilterKey(kFilterKeyTag, c.TagId));
    for (const auto& item : c.Items) {
      if (item->Kind == 0) classes.Add(SelectorFilterKey(kFilterKeyClass, item->NameId));
      else if (item->Kind == 1) ids.Add(SelectorFilterKey(kFilterKeyId, item->NameId));
    }
  }
  int8_t n = 0;
  for (const TKeys* list : {&ids, &classes, &tags})
    for (int8_t i = 0; i < list->Count && n < 4; ++i) selector.AncestorKeys[n++] = list->Keys[i];
  selector.AncestorKeyCount = n;
}

bool IsStructuralPseudoClass(int32_t id) { return (id >= psid_root && id <= psid_lang) || id == psid_empty; }

TTavraCssSelectorList ParseSelectorList(const TTavraCssTokenRefs& tokens, int32_t flags, int32_t quirksMode) {
  TTavraCssSelectorList list;
  TSelectorParser(quirksMode, 0).ParseList(TTokenSpan(tokens), flags, list);
  return list;
}

TTavraCssSelectorList ParseSelectorList(const TTavraCssTokenList& tokens, int32_t flags, int32_t quirksMode) {
  TTavraCssSelectorList list;
  AppendSelectorList(tokens, flags, quirksMode, list);
  return list;
}

size_t AppendSelectorList(const TTavraCssTokenList& tokens, int32_t flags, int32_t quirksMode,
                          TTavraCssSelectorList& out) {
  const size_t before = out.size();
  TSelectorParser(quirksMode, 0).ParseList(TTokenSpan(tokens), flags, out);
  return out.size() - before;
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
  for (const TTavraSelectorLink* s = &selector; s; s = s->Left.get())
    for (const auto& item : s->Compound->Items)
      if (item->Kind == 3 && item->Selectors)
        for (const auto& inner : *item->Selectors) ComputeSpecificity(*inner);
  SetChainSpecificity(selector);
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
  for (const TTavraSelectorLink* s = &selector; s; s = s->Left.get())
    for (const auto& item : s->Compound->Items)
      if (item->Kind == kind && (name.empty() || SameTextAscii(IdToString(item->NameId), name))) return true;
  return false;
}

}  // namespace tavra
