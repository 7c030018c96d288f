#include "tavra/css/stylesheet.h"

#include <cstring>
#include <utility>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

TTavraCssTokenRefs WithoutWhitespace(const TTavraCssTokenRefs& tokens) {
  TTavraCssTokenRefs out;
  for (const TTavraCssToken* t : tokens)
    if (t->Kind != kCssWhitespace) out.push_back(t);
  return out;
}

// Where a declaration block's key goes: onto the end of a string, or compared with the last
// block's key while it is made, so that a block equal to the last one writes nothing and
// one that differs stops at the first difference.
class TKeyWriter {
 public:
  explicit TKeyWriter(std::string* out) : out_(out) {}
  explicit TKeyWriter(const std::string& expected) : expected_(&expected) {}
  void Put(const void* data, size_t size) {
    if (out_) {
      out_->append(static_cast<const char*>(data), size);
      return;
    }
    if (!same_) return;
    same_ = size <= expected_->size() - at_ && std::memcmp(expected_->data() + at_, data, size) == 0;
    at_ += size;
  }
  // Whether nothing more can change the result.
  bool Settled() const { return !out_ && !same_; }
  bool Same() const { return same_ && at_ == expected_->size(); }

 private:
  std::string* out_ = nullptr;
  const std::string* expected_ = nullptr;
  size_t at_ = 0;
  bool same_ = true;
};

// Everything a declaration block's tokens say, written out so that two blocks give equal
// keys only when their tokens are equal: every field, lengths before texts.
void WriteTokensKey(const TTavraCssTokenList& tokens, TKeyWriter& out) {
  const size_t count = tokens.size();
  out.Put(&count, sizeof count);
  for (const TTavraCssTokenPtr& token : tokens) {
    if (out.Settled()) return;
    const std::string_view value = token->Value.view(), source = token->Source.view();
    const int32_t kind = token->Kind;
    const uint8_t flags = static_cast<uint8_t>(token->NumberType | (token->HashIsId ? 2u : 0u));
    const float number = token->Number;
    const size_t sizes[3] = {value.size(), source.size(), token->Children.size()};
    // The fixed fields in one piece.
    char fixed[sizeof kind + sizeof flags + sizeof number + sizeof sizes];
    std::memcpy(fixed, &kind, sizeof kind);
    std::memcpy(fixed + sizeof kind, &flags, sizeof flags);
    std::memcpy(fixed + sizeof kind + sizeof flags, &number, sizeof number);
    std::memcpy(fixed + sizeof kind + sizeof flags + sizeof number, sizes, sizeof sizes);
    out.Put(fixed, sizeof fixed);
    out.Put(value.data(), value.size());
    out.Put(source.data(), source.size());
    // Read without List(), which would give every token an empty list of its own.
    if (!token->Children.empty()) WriteTokensKey(std::as_const(token->Children).List(), out);
  }
}

}  // namespace

TTavraStylesheet::~TTavraStylesheet() {
  // The contexts refer to lists MediaLists owns; they must never free them.
  for (auto& context : MediaListLists) context->SetOwning(false);
}

TTavraMediaQueryListList* TTavraStylesheet::Adopt(std::unique_ptr<TTavraMediaQueryListList> media) {
  if (!media) return nullptr;
  // The lists move into MediaLists (unless the context did not own them) and the context
  // stops owning them.
  if (media->Owning())
    for (TTavraMediaQueryList* list : media->Lists) MediaLists.emplace_back(list);
  media->SetOwning(false);
  TTavraMediaQueryListList* context = media.get();
  MediaListLists.push_back(std::move(media));
  return context;
}

void TTavraStylesheet::AddCss(std::string_view text, const std::string& baseUrl, int32_t quirksMode,
                              std::unique_ptr<TTavraMediaQueryListList> media, bool topLevel) {
  TTavraCssTokenStream stream(text);
  AddRulesOfStream(stream, baseUrl, quirksMode, std::move(media), topLevel);
}

void TTavraStylesheet::AddCssString(const std::string& text, const std::string& baseUrl, int32_t quirksMode,
                                    std::unique_ptr<TTavraMediaQueryListList> media) {
  TTavraCssTokenStream stream(&text);
  AddRulesOfStream(stream, baseUrl, quirksMode, std::move(media), true);
}

void TTavraStylesheet::AddRulesOfStream(TTavraCssTokenStream& stream, const std::string& baseUrl, int32_t quirksMode,
                                        std::unique_ptr<TTavraMediaQueryListList> media, bool topLevel) {
  TTavraMediaQueryListList* context = Adopt(std::move(media));
  // Each rule is tokenized, added and dropped in turn: a large sheet never holds all its
  // tokens at once, and the next rule's tokens reuse the memory of the last.
  ParseCssRulesOfStream(stream, topLevel, [&](std::unique_ptr<TTavraCssRawRule> rule) {
    AddParsedRuleAt(*rule, baseUrl, quirksMode, context, 0);
  });
}

void TTavraStylesheet::AddRulesAt(const TTavraCssTokenList& tokens, const std::string& baseUrl, int32_t quirksMode,
                                  TTavraMediaQueryListList* media, bool topLevel, int32_t depth) {
  AddParsedRulesAt(ParseCssRules(tokens, topLevel), baseUrl, quirksMode, media, depth);
}

void TTavraStylesheet::AddParsedRulesAt(const TTavraCssRawRuleList& rules, const std::string& baseUrl,
                                        int32_t quirksMode, TTavraMediaQueryListList* media, int32_t depth) {
  for (const auto& rule : rules) AddParsedRuleAt(*rule, baseUrl, quirksMode, media, depth);
}

void TTavraStylesheet::AddParsedRuleAt(const TTavraCssRawRule& rule, const std::string& baseUrl, int32_t quirksMode,
                                       TTavraMediaQueryListList* media, int32_t depth) {
  if (rule.Kind == 0) {
    AddRule(rule, baseUrl, quirksMode, media);
    return;
  }
  const int32_t name = StringToId(LowerCaseAscii(rule.Name));
  // charset and import are ignored: imported sheets come through link elements.
  if (name == psid_media) {
    if (depth < kMaxSheetNesting) AddMediaRuleAt(rule, baseUrl, quirksMode, media, depth + 1);
  } else if (name == psid_layer) {
    if (rule.Block && depth < kMaxSheetNesting)
      AddRulesAt(rule.Block->Children, baseUrl, quirksMode, media, false, depth + 1);
  } else if (name == psid_supports) {
    if (rule.Block && depth < kMaxSheetNesting && EvaluateSupports(RefsOf(rule.Prelude), 0))
      AddRulesAt(rule.Block->Children, baseUrl, quirksMode, media, false, depth + 1);
  } else if (name == psid_font_face) {
    if (rule.Block && FontFaces)
      if (auto entry = ParseFontFace(rule.Block->Children, baseUrl)) FontFaces->Entries.push_back(std::move(entry));
  }
}

void TTavraStylesheet::AddRule(const TTavraCssRawRule& rule, const std::string& baseUrl, int32_t quirksMode,
                               TTavraMediaQueryListList* media) {
  // The rule parser nested the prelude already (its blocks are component values), so the
  // selectors are read from it as it is, without a copy.
  ruleSelectors_.clear();
  if (AppendSelectorList(rule.Prelude, 0, quirksMode, ruleSelectors_) == 0) return;
  Styles.push_back(std::make_unique<TTavraStyle>());
  TTavraStyle* style = Styles.back().get();
  if (rule.Block) {
    // Generated sheets repeat one declaration block rule after rule: an equal block (same
    // tokens, same base) takes the values the last one made instead of its own copy.
    // Whoever changes them later copies first, so the sharing shows nowhere.
    const TTavraCssTokenList& declarations = rule.Block->Children.List();
    bool same = false;
    if (lastDeclarations_ && baseUrl == lastDeclarationBase_) {
      TKeyWriter compare(lastDeclarationKey_);
      WriteTokensKey(declarations, compare);
      same = compare.Same();
    }
    if (same) {
      style->SetState(*lastDeclarations_);
    } else {
      style->AddRawDeclarations(rule.Block->Children, baseUrl);
      // The state as read, held here: a later change to that rule's style copies first.
      lastDeclarations_ = std::make_unique<TTavraStyle::TState>(style->State());
      lastDeclarationKey_.clear();
      TKeyWriter write(&lastDeclarationKey_);
      WriteTokensKey(declarations, write);
      lastDeclarationBase_ = baseUrl;
    }
  }
  for (auto& selector : ruleSelectors_) {
    selector->Style = style;
    selector->Media = media;
    // The parser gave it its specificity already.
    AddSelector(std::move(selector));
  }
  ruleSelectors_.clear();
}

void TTavraStylesheet::AddMediaRuleAt(const TTavraCssRawRule& rule, const std::string& baseUrl, int32_t quirksMode,
                                      TTavraMediaQueryListList* media, int32_t depth) {
  if (!rule.Block) return;
  MediaLists.push_back(ParseMediaQueryListTokens(rule.Prelude));
  auto context = std::make_unique<TTavraMediaQueryListList>();
  context->SetOwning(false);
  // A nested rule needs every enclosing condition too.
  if (media)
    for (TTavraMediaQueryList* list : media->Lists) context->Add(list);
  context->Add(MediaLists.back().get());
  TTavraMediaQueryListList* inner = context.get();
  MediaListLists.push_back(std::move(context));
  AddRulesAt(rule.Block->Children, baseUrl, quirksMode, inner, false, depth);
}

void TTavraStylesheet::AddSelector(std::unique_ptr<TTavraCssSelector> selector) {
  selector->Order = SelectorCounter++;
  Selectors.push_back(std::move(selector));
}

void TTavraStylesheet::Prepare() {
  SortSelectorsBySpecificity(Selectors);
  BuildIndexes();
}

void TTavraStylesheet::BuildIndexes() {
  tagIndex_.clear();
  classIndex_.clear();
  idIndex_.clear();
  otherSelectors_ = {};
  for (const auto& selector : Selectors) {
    const TTavraCompoundSelector* compound = selector->Compound.get();
    const TTavraAttrSelector* id = nullptr;
    const TTavraAttrSelector* cls = nullptr;
    if (compound)
      for (const auto& item : compound->Items) {
        if (item->Kind == 1 && !id) id = item.get();
        if (item->Kind == 0 && !cls) cls = item.get();
      }
    TTavraSelectorRun& run = id    ? idIndex_[id->NameId]
                             : cls ? classIndex_[cls->NameId]
                             : compound && compound->TagId != UniversalNameId ? tagIndex_[compound->TagId]
                                                                              : otherSelectors_;
    uint64_t key = 0;
    if (compound) {
      if (selector->AncestorKeyCount < 0) FillAncestorKeys(*selector);
      if (selector->AncestorKeyCount > 0) key = (uint64_t{1} << 32) | selector->AncestorKeys[0];
    }
    run.Refs.push_back(selector.get());
    run.FirstAncestorKeys.push_back(key);
  }
  auto group = [](TTavraSelectorRun& run) {
    if (run.Refs.size() >= kSelectorRunGroupMin) run.GroupByFirstKey();
  };
  for (auto* index : {&tagIndex_, &classIndex_, &idIndex_})
    for (auto& [key, run] : *index) group(run);
  group(otherSelectors_);
  indexed_ = true;
}

void TTavraSelectorRun::GroupByFirstKey() {
  Keyless.clear();
  Grouped.clear();
  Groups.clear();
  const size_t size = std::min(Refs.size(), FirstAncestorKeys.size());
  // Counting sort by key: sizes first, then each rule at its group's next place.
  for (size_t i = 0; i < size; ++i)
    if ((FirstAncestorKeys[i] >> 32) != 0) ++Groups[static_cast<uint32_t>(FirstAncestorKeys[i])].End;
  uint32_t at = 0;
  for (auto& [key, group] : Groups) {
    group.Begin = at;
    at += group.End;
    group.End = group.Begin;
  }
  Grouped.resize(at);
  for (size_t i = 0; i < Refs.size(); ++i) {
    if (i < size && (FirstAncestorKeys[i] >> 32) != 0) Grouped[Groups[static_cast<uint32_t>(FirstAncestorKeys[i])].End++] = Refs[i];
    else Keyless.push_back(Refs[i]);
  }
  IsGrouped = true;
}

const TTavraSelectorRun* TTavraStylesheet::Find(const TIndex& index, int32_t key) const {
  if (!indexed_) return nullptr;
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &it->second;
}

void TTavraStylesheet::EvaluateMedia(const TTavraMediaFeatures& features) {
  for (auto& context : MediaListLists) context->Evaluate(features);
}

bool TTavraStylesheet::MediaChanged(const TTavraMediaFeatures& a, const TTavraMediaFeatures& b) const {
  for (const auto& context : MediaListLists)
    if (context->WouldMatch(a) != context->WouldMatch(b)) return true;
  return false;
}

bool EvaluateSupports(const TTavraCssTokenRefs& tokens, int32_t depth) {
  const TTavraCssTokenRefs t = WithoutWhitespace(tokens);
  if (t.empty()) return false;
  if (t[0]->Kind == kCssIdent && SameAsLowerAscii(t[0]->Value, "not")) {
    if (t.size() != 2 || (t[1]->Kind != kCssParenBlock && t[1]->Kind != kCssFunctionBlock)) return false;
    return !EvaluateSupportsInParens(*t[1], depth);
  }
  if (t.size() % 2 == 0) return false;
  bool result = EvaluateSupportsInParens(*t[0], depth);
  std::string op;
  for (size_t i = 1; i + 1 < t.size(); i += 2) {
    if (t[i]->Kind != kCssIdent || (t[i]->Value != "and" && t[i]->Value != "or")) return false;
    if (!op.empty() && op != t[i]->Value) return false;
    op = t[i]->Value;
    const bool next = EvaluateSupportsInParens(*t[i + 1], depth);
    result = op == "and" ? (result && next) : (result || next);
  }
  return result;
}

bool EvaluateSupportsInParens(const TTavraCssToken& token, int32_t depth) {
  if (token.Children.empty() || depth > kMaxSupportsNesting) return false;
  if (token.Kind == kCssFunctionBlock) {
    if (token.Value != "selector") return false;
    return !ParseSelectorList(token.Children, 0, 0).empty();
  }
  if (token.Kind != kCssParenBlock) return false;
  const TTavraCssTokenRefs inner = WithoutWhitespace(RefsOf(token.Children));
  if (inner.size() >= 2 && inner[0]->Kind == kCssIdent && inner[1]->Kind == ':') {
    if (!IsCssPropertyName(inner[0]->Value)) return false;
    TTavraStyle probe;
    probe.AddRawDeclarations(token.Children, "");
    return !probe.Properties().empty();
  }
  return EvaluateSupports(RefsOf(token.Children), depth + 1);
}

}  // namespace tavra
