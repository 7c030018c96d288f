#include "tavra/style/matching.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

constexpr std::string_view kAttributeWordSpace = " \n\r\t\f";

uint64_t compoundCount = 0;
uint64_t siblingSteps = 0;
uint64_t ancestorSteps = 0;
uint64_t wordSplits = 0;

// Pointers of one pass's keys differ in regular steps: combined by plain multiplies,
// keys of a selector chain over a row of siblings fell into a few buckets.
size_t MixKey(const void* a, const void* b, uint64_t small) {
  uint64_t x = reinterpret_cast<uintptr_t>(a) * 0x9E3779B97F4A7C15ULL;
  x ^= (reinterpret_cast<uintptr_t>(b) + small) * 0xC2B2AE3D27D4EB4FULL + (x >> 29);
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  return static_cast<size_t>(x);
}

// The memory of one match pass: nested list results per (list, element, test).
struct TMemoKey {
  const void* List;
  const void* Element;
  bool Test;
  bool operator==(const TMemoKey&) const = default;
};
struct TMemoHash {
  size_t operator()(const TMemoKey& k) const {
    return MixKey(k.List, k.Element, k.Test ? 1 : 0);
  }
};

// How far a failure reaches.
enum class TReach : uint8_t {
  Matched,
  ThisCandidate,     // another sibling or ancestor may still match
  EverySibling,      // no further sibling can match; a further ancestor may
  Everything,        // no further candidate of any kind can match
};
struct TResult {
  TReach Reach;
  int32_t Flags;
};

// A backward sibling walk of one left part that starts at one sibling: its result is the
// same for every right part that starts it there, and a walk from a later sibling ends
// with it once it gets there. Keyed by the sibling, not its place, which a generated box
// inserted first would shift.
struct TWalkKey {
  const void* Selector;
  const void* Start;
  bool Test;
  bool operator==(const TWalkKey&) const = default;
};
struct TWalkHash {
  size_t operator()(const TWalkKey& k) const {
    return MixKey(k.Selector, k.Start, k.Test ? 1 : 0);
  }
};

// The 1-based places of the counted children of one parent (all, those of one tag, or
// those matching an "of S" list), from the front or from the back, found in one walk.
struct TPlacesKey {
  const void* Parent;
  const void* List;
  int32_t Tag;  // -1: any tag
  bool FromEnd;
  bool operator==(const TPlacesKey&) const = default;
};
struct TPlacesHash {
  size_t operator()(const TPlacesKey& k) const {
    return MixKey(k.Parent, k.List, (static_cast<uint64_t>(static_cast<uint32_t>(k.Tag)) << 1) | (k.FromEnd ? 1 : 0));
  }
};
struct TPlaces {
  std::unordered_map<const TTavraElement*, int64_t> Of;
  int64_t Count = 0;
};

// The words of one attribute value (lower-cased for an "i" test), split once a pass.
struct TWordsKey {
  const void* Value;
  bool Lower;
  bool operator==(const TWordsKey&) const = default;
};
struct TWordsHash {
  size_t operator()(const TWordsKey& k) const { return MixKey(k.Value, nullptr, k.Lower ? 1 : 0); }
};

// Looked up with a selector's value as it lies, without a copy.
struct TWordHash {
  using is_transparent = void;
  size_t operator()(std::string_view word) const { return std::hash<std::string_view>()(word); }
};
using TWordSet = std::unordered_set<std::string, TWordHash, std::equal_to<>>;

struct TPassState {
  int32_t Open = 0;  // explicit passes and outermost matches in progress
  std::unordered_map<TMemoKey, int32_t, TMemoHash> Memo;
  std::unordered_map<TWalkKey, TResult, TWalkHash> Walks;
  std::unordered_map<TPlacesKey, TPlaces, TPlacesHash> Places;
  std::unordered_map<TWordsKey, TWordSet, TWordsHash> Words;
  void Clear() {
    Memo.clear();
    Walks.clear();
    Places.clear();
    Words.clear();
  }
};
TPassState pass;

// Opens the memory for the duration of one outermost match when no pass is open.
class TPassScope {
 public:
  TPassScope() { ++pass.Open; }
  ~TPassScope() {
    if (--pass.Open == 0) pass.Clear();
  }
};

bool IsTextRun(const TTavraElement* e) { return e->GetCss().Display == kDisplayInlineText; }
bool IsGeneratedBox(const TTavraElement* e) {
  const int32_t tag = e->GetTag();
  return tag == psid__tag_before || tag == psid__tag_after;
}

int32_t IndexInParent(TTavraElement* parent, const TTavraElement* child) {
  if (auto* tag = dynamic_cast<TTavraHtmlTag*>(parent)) return ChildIndex(*tag, child);
  const auto& c = parent->GetChildren();
  const auto it = std::find(c.begin(), c.end(), child);
  return it == c.end() ? -1 : static_cast<int32_t>(it - c.begin());
}

// The sibling before index that is not a text run, or null.
TTavraElement* PreviousCandidate(TTavraElement* parent, int32_t& index) {
  const auto& c = parent->GetChildren();
  while (--index >= 0)
    if (c[index] && !IsTextRun(c[index])) return c[index];
  return nullptr;
}

TResult WalkEarlierSiblings(TTavraElement* parent, int32_t index, const TTavraSelectorLink& left, bool test);

// index is e's place among its parent's children when the caller knows it (a sibling walk),
// else -1: asking the parent again would scan its children for every step of the walk.
TResult MatchComplex(TTavraElement* e, const TTavraSelectorLink& selector, bool test, int32_t index = -1) {
  const int32_t r = MatchCompound(*e, *selector.Compound, test);
  if (r == 0) return {TReach::ThisCandidate, 0};
  if (!selector.Left) return {TReach::Matched, r};
  TTavraElement* parent = e->GetParent();
  if (!parent) return {TReach::Everything, 0};
  const TTavraSelectorLink& left = *selector.Left;
  switch (selector.Combinator) {
    case '>': {
      ++ancestorSteps;
      const TResult sub = MatchComplex(parent, left, test);
      if (sub.Reach == TReach::Matched) return {TReach::Matched, r | sub.Flags};
      if (sub.Reach == TReach::Everything) return sub;
      return {TReach::EverySibling, 0};
    }
    case ' ': {
      for (TTavraElement* a = parent; a; a = a->GetParent()) {
        ++ancestorSteps;
        const TResult sub = MatchComplex(a, left, test);
        if (sub.Reach == TReach::Matched) return {TReach::Matched, r | (sub.Flags & kMatchAssumedState)};
        if (sub.Reach == TReach::Everything) return sub;
      }
      return {TReach::Everything, 0};
    }
    case '+': {
      if (IsTextRun(e)) return {TReach::ThisCandidate, 0};
      if (index < 0) index = IndexInParent(parent, e);
      if (index < 0) return {TReach::ThisCandidate, 0};
      TTavraElement* s = PreviousCandidate(parent, index);
      if (!s) return {TReach::EverySibling, 0};
      const TResult sub = MatchComplex(s, left, test, index);
      if (sub.Reach == TReach::Matched) return {TReach::Matched, r | (sub.Flags & kMatchAssumedState)};
      return sub;
    }
    case '~': {
      if (IsTextRun(e)) return {TReach::ThisCandidate, 0};
      if (index < 0) index = IndexInParent(parent, e);
      if (index < 0) return {TReach::ThisCandidate, 0};
      const TResult sub = WalkEarlierSiblings(parent, index, left, test);
      if (sub.Reach == TReach::Matched) return {TReach::Matched, r | (sub.Flags & kMatchAssumedState)};
      return sub;
    }
    default:
      return {TReach::ThisCandidate, 0};
  }
}

// The siblings before index, nearest first, against left until one matches or a failure
// reaches every further sibling. Every sibling passed on the way remembers the outcome, so
// the walks of a whole row of siblings cost one step per sibling together, not n * n.
TResult WalkEarlierSiblings(TTavraElement* parent, int32_t index, const TTavraSelectorLink& left, bool test) {
  // Most walks stop at their first sibling: that one needs no list.
  const TTavraElement* first = nullptr;
  std::vector<const TTavraElement*> passed;
  TResult result{TReach::EverySibling, 0};
  while (TTavraElement* s = PreviousCandidate(parent, index)) {
    const auto known = pass.Walks.find(TWalkKey{&left, s, test});
    if (known != pass.Walks.end()) {
      result = known->second;
      break;
    }
    if (!first) first = s;
    else passed.push_back(s);
    const TResult sub = MatchComplex(s, left, test, index);
    if (sub.Reach != TReach::ThisCandidate) {
      result = sub;
      break;
    }
  }
  if (first) pass.Walks[TWalkKey{&left, first, test}] = result;
  for (const TTavraElement* s : passed) pass.Walks[TWalkKey{&left, s, test}] = result;
  return result;
}

bool MatchAttribute(const TTavraHtmlTag& e, const TTavraAttrSelector& condition) {
  const auto it = e.Attributes.find(IdToString(condition.NameId));
  if (it == e.Attributes.end()) return false;
  if (condition.Operator != '~' || condition.Value.empty()) return MatchAttributeValue(condition, it->second);
  // Splitting a long value again for every "~=" rule made rules times length.
  TPassScope scope;
  const TWordsKey key{&it->second, condition.CaseInsensitive};
  auto words = pass.Words.find(key);
  if (words == pass.Words.end()) {
    std::vector<std::string> list;
    ++wordSplits;
    SplitTokens(condition.CaseInsensitive ? LowerCaseAscii(it->second) : it->second, list, kAttributeWordSpace, "",
                "\"");
    words = pass.Words.emplace(key, TWordSet(list.begin(), list.end())).first;
  }
  return words->second.count(condition.Value) != 0;
}

// A counting Bloom filter of the ancestors' keys: 4096 counters, two probes a key.
constexpr uint32_t kFilterBits = 4096;
struct TAncestorFilter {
  std::vector<uint32_t> Counts = std::vector<uint32_t>(kFilterBits, 0);
  std::vector<const TTavraElement*> Chain;  // root first; exactly the described ancestors
  // The keys each chain element added, from KeyStarts[i] on: taken out as they were put in,
  // even when the element's classes or id changed meanwhile.
  std::vector<uint32_t> Keys;
  std::vector<size_t> KeyStarts;
  // Exactly the keys in the chain, with how many times each is in: a grouped index list
  // is read through these, one lookup per distinct key.
  std::unordered_map<uint32_t, uint32_t> Present;
};
TAncestorFilter* filter = nullptr;  // null: no walk keeps one
uint64_t filterRejects = 0;
uint64_t filterTests = 0;

template <typename Visit>
void VisitElementKeys(const TTavraElement* e, Visit visit) {
  visit(SelectorFilterKey(kFilterKeyTag, e->GetTag()));
  if (e->GetId() >= 0) visit(SelectorFilterKey(kFilterKeyId, e->GetId()));
  if (const auto* tag = dynamic_cast<const TTavraHtmlTag*>(e))
    for (int32_t c : tag->ClassIds) visit(SelectorFilterKey(kFilterKeyClass, c));
}

void FilterPush(TAncestorFilter& f, const TTavraElement* e) {
  f.Chain.push_back(e);
  f.KeyStarts.push_back(f.Keys.size());
  VisitElementKeys(e, [&f](uint32_t key) {
    f.Keys.push_back(key);
    ++f.Counts[key % kFilterBits];
    ++f.Counts[(key >> 16) % kFilterBits];
    ++f.Present[key];
  });
}

void FilterPop(TAncestorFilter& f) {
  for (size_t i = f.KeyStarts.back(); i < f.Keys.size(); ++i) {
    --f.Counts[f.Keys[i] % kFilterBits];
    --f.Counts[(f.Keys[i] >> 16) % kFilterBits];
    const auto it = f.Present.find(f.Keys[i]);
    if (it != f.Present.end() && --it->second == 0) f.Present.erase(it);
  }
  f.Keys.resize(f.KeyStarts.back());
  f.KeyStarts.pop_back();
  f.Chain.pop_back();
}

bool CountsMayHold(const uint32_t* counts, uint32_t key) {
  return counts[key % kFilterBits] != 0 && counts[(key >> 16) % kFilterBits] != 0;
}

bool FilterMayHold(const TAncestorFilter& f, uint32_t key) { return CountsMayHold(f.Counts.data(), key); }

bool FilterDescribesAncestorsOf(const TTavraElement* e) {
  if (!filter) return false;
  return filter->Chain.empty() ? e->GetParent() == nullptr : filter->Chain.back() == e->GetParent();
}


}  // namespace

TTavraAncestorFilterScope::TTavraAncestorFilterScope(const TTavraElement* element) : element_(element) {
  if (FilterDescribesAncestorsOf(element)) return;
  // Built from the root down; the filter of an outer walk waits until this scope ends.
  saved_ = filter;
  built_ = true;
  filter = new TAncestorFilter;
  std::vector<const TTavraElement*> ancestors;
  for (const TTavraElement* a = element->GetParent(); a; a = a->GetParent()) ancestors.push_back(a);
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) FilterPush(*filter, *it);
}

TTavraAncestorFilterScope::~TTavraAncestorFilterScope() {
  if (entered_ && filter && !filter->Chain.empty() && filter->Chain.back() == element_) FilterPop(*filter);
  if (built_) {
    delete filter;
    filter = static_cast<TAncestorFilter*>(saved_);
  }
}

void TTavraAncestorFilterScope::Enter() {
  if (entered_ || !FilterDescribesAncestorsOf(element_)) return;
  FilterPush(*filter, element_);
  entered_ = true;
}

bool AncestorFilterRejects(const TTavraElement* element, const TTavraCssSelector& selector) {
  if (!FilterDescribesAncestorsOf(element)) return false;
  if (selector.AncestorKeyCount < 0) FillAncestorKeys(selector);
  ++filterTests;
  for (int8_t i = 0; i < selector.AncestorKeyCount; ++i)
    if (!FilterMayHold(*filter, selector.AncestorKeys[i])) {
      ++filterRejects;
      return true;
    }
  return false;
}

namespace {

// Hands each selector of [in, in + size) the filter cannot reject to keep, in order.
template <typename TKeep>
void KeepFilterSurvivors(TTavraCssSelector* const* in, size_t size, TKeep keep) {
  const uint32_t* counts = filter->Counts.data();  // read once: keep cannot move it
  uint64_t rejects = 0;
  for (size_t i = 0; i < size; ++i) {
    TTavraCssSelector* selector = in[i];
    bool rejected = false;
    // A selector without a compound matches nothing anyway; the matcher says so.
    if (selector->Compound) {
      if (selector->AncestorKeyCount < 0) FillAncestorKeys(*selector);
      for (int8_t k = 0; k < selector->AncestorKeyCount && !rejected; ++k)
        rejected = !CountsMayHold(counts, selector->AncestorKeys[k]);
    }
    if (rejected) ++rejects;
    else keep(selector);
  }
  filterRejects += rejects;
  filterTests += size;
}

}  // namespace

void AppendAncestorFilterSurvivors(const TTavraElement* element, const TTavraSelectorRun& run,
                                   std::vector<TTavraCssSelector*>& out, std::vector<size_t>& runStarts) {
  const TTavraSelectorRefs& refs = run.Refs;
  if (refs.empty()) return;
  const size_t first = out.size();
  auto keep = [&out](TTavraCssSelector* s) { out.push_back(s); };
  if (!FilterDescribesAncestorsOf(element)) {
    out.insert(out.end(), refs.begin(), refs.end());
    runStarts.push_back(first);
    return;
  }
  // A long list grouped by first key, under fewer distinct ancestor keys than it has rules:
  // only the groups of keys some ancestor carries can hold survivors. Each group is in list
  // order, so each becomes a sub-list of its own for the merge.
  if (run.IsGrouped && filter->Present.size() * 4 < refs.size()) {
    auto take = [&](TTavraCssSelector* const* in, size_t size) {
      const size_t start = out.size();
      KeepFilterSurvivors(in, size, keep);
      if (out.size() != start) runStarts.push_back(start);
    };
    take(run.Keyless.data(), run.Keyless.size());
    for (const auto& present : filter->Present) {
      const auto group = run.Groups.find(present.first);
      if (group != run.Groups.end())
        take(run.Grouped.data() + group->second.Begin, group->second.End - group->second.Begin);
    }
    // Whatever was not taken, the filter rejected: each rule not in a group of a present
    // key needs a key no ancestor has.
    filterRejects += refs.size() - (out.size() - first);
    return;
  }
  // Most rules fail on their first key, read from the run's own array without touching
  // the rule; the rest are tried in full. Only the survivors are written.
  const uint32_t* counts = filter->Counts.data();
  const uint64_t* keys = run.FirstAncestorKeys.data();
  const size_t size = std::min(refs.size(), run.FirstAncestorKeys.size());
  uint64_t rejects = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint64_t key = keys[i];
    if ((key >> 32) != 0 && !CountsMayHold(counts, static_cast<uint32_t>(key))) {
      ++rejects;
      ++filterTests;
      continue;
    }
    KeepFilterSurvivors(refs.data() + i, 1, keep);
  }
  if (size < refs.size()) KeepFilterSurvivors(refs.data() + size, refs.size() - size, keep);
  filterRejects += rejects;
  if (out.size() != first) runStarts.push_back(first);
}

uint64_t AncestorFilterRejectCount() { return filterRejects; }
uint64_t AncestorFilterTestCount() { return filterTests; }

TTavraMatchPass::TTavraMatchPass() { ++pass.Open; }
TTavraMatchPass::~TTavraMatchPass() {
  if (--pass.Open == 0) pass.Clear();
}

uint64_t MatchCompoundCount() { return compoundCount; }
uint64_t MatchSiblingStepCount() { return siblingSteps; }
uint64_t MatchAncestorStepCount() { return ancestorSteps; }
void AddMatchSiblingSteps(uint64_t steps) { siblingSteps += steps; }
uint64_t MatchWordSplitCount() { return wordSplits; }

bool NthPositionMatches(int64_t position, int64_t a, int64_t b) {
  if (a == 0) return position == b;
  const int64_t d = position - b;
  return d * a >= 0 && d % a == 0;
}

bool MatchAttributeValue(const TTavraAttrSelector& condition, std::string_view value) {
  const std::string v = condition.CaseInsensitive ? LowerCaseAscii(value) : std::string(value);
  const std::string_view s = condition.Value;
  switch (condition.Operator) {
    case 0:
      return true;
    case '=':
      return v == s;
    case '~': {
      if (s.empty()) return false;
      std::vector<std::string> words;
      SplitTokens(v, words, kAttributeWordSpace, "", "\"");
      return std::find(words.begin(), words.end(), s) != words.end();
    }
    case '|':
      return v == s || (v.size() > s.size() && v.compare(0, s.size(), s) == 0 && v[s.size()] == '-');
    case '^':
      return !s.empty() && v.compare(0, s.size(), s) == 0;
    case '$':
      return !s.empty() && v.size() >= s.size() && v.compare(v.size() - s.size(), s.size(), s) == 0;
    case '*':
      return !s.empty() && v.find(s) != std::string::npos;
    default:
      return false;
  }
}

namespace {

// A list's result, remembered for the pass by the list's address.
template <typename TList>
int32_t MatchAnyOf(TTavraHtmlTag& tag, const TList& selectors, bool applyStates) {
  TPassScope scope;
  const TMemoKey key{&selectors, &tag, applyStates};
  if (const auto it = pass.Memo.find(key); it != pass.Memo.end()) return it->second;
  int32_t result = 0;
  for (const auto& selector : selectors) {
    if (!selector) continue;
    result = MatchSelector(tag, *selector, applyStates);
    if (result != 0) break;
  }
  pass.Memo[key] = result;
  return result;
}

}  // namespace

int32_t MatchSelectorList(TTavraHtmlTag& tag, const TTavraSelectorArgs& selectors, bool applyStates) {
  return MatchAnyOf(tag, selectors, applyStates);
}

int32_t MatchSelectorList(TTavraHtmlTag& tag, const TTavraCssSelectorList& selectors, bool applyStates) {
  return MatchAnyOf(tag, selectors, applyStates);
}

int32_t MatchSelector(TTavraHtmlTag& tag, const TTavraCssSelector& selector, bool applyStates) {
  if (!selector.Compound) return 0;
  if (AncestorFilterRejects(&tag, selector)) return 0;
  TPassScope scope;
  const TResult r = MatchComplex(&tag, selector, applyStates);
  return r.Reach == TReach::Matched ? r.Flags : 0;
}

int32_t MatchCompound(TTavraHtmlTag& tag, const TTavraCompoundSelector& compound, bool applyStates) {
  ++compoundCount;
  int32_t flags = kMatchYes;
  if (compound.TagId != UniversalNameId && compound.TagId != tag.Tag) return 0;
  TTavraElement* p = tag.Parent;
  for (const auto& item : compound.Items) {
    const TTavraAttrSelector& c = *item;
    switch (c.Kind) {
      case 0:
        if (!std::binary_search(tag.ClassIds.begin(), tag.ClassIds.end(), c.NameId)) return 0;
        break;
      case 1:
        if (c.NameId != tag.ElementId) return 0;
        break;
      case 2:
        if (!MatchAttribute(tag, c)) return 0;
        break;
      case 3: {
        if (!applyStates) {
          flags |= kMatchAssumedState;
          break;
        }
        const int64_t a = c.NthA, b = c.NthB;
        bool holds = false;
        switch (c.NameId) {
          case psid_only_child: holds = p && IsOnlyChild(*p, &tag, false); break;
          case psid_only_of_type: holds = p && IsOnlyChild(*p, &tag, true); break;
          case psid_first_child: holds = p && IsNthChild(*p, &tag, 0, 1, false, nullptr); break;
          case psid_first_of_type: holds = p && IsNthChild(*p, &tag, 0, 1, true, nullptr); break;
          case psid_last_child: holds = p && IsNthLastChild(*p, &tag, 0, 1, false, nullptr); break;
          case psid_last_of_type: holds = p && IsNthLastChild(*p, &tag, 0, 1, true, nullptr); break;
          case psid_nth_child:
            holds = p && (a != 0 || b != 0) && IsNthChild(*p, &tag, c.NthA, c.NthB, false, c.Selectors.get());
            break;
          case psid_nth_of_type:
            holds = p && (a != 0 || b != 0) && IsNthChild(*p, &tag, c.NthA, c.NthB, true, nullptr);
            break;
          case psid_nth_last_child:
            holds = p && (a != 0 || b != 0) && IsNthLastChild(*p, &tag, c.NthA, c.NthB, false, c.Selectors.get());
            break;
          case psid_nth_last_of_type:
            holds = p && (a != 0 || b != 0) && IsNthLastChild(*p, &tag, c.NthA, c.NthB, true, nullptr);
            break;
          case psid_is: holds = c.Selectors && MatchSelectorList(tag, *c.Selectors, true) != 0; break;
          case psid_not: holds = !(c.Selectors && MatchSelectorList(tag, *c.Selectors, true) != 0); break;
          case psid_lang: holds = tag.MatchesLang(c.Value); break;
          case psid_disabled: holds = tag.IsDisabled(); break;
          case psid_enabled: holds = tag.CanBeDisabled() && !tag.IsDisabled(); break;
          case psid_empty: holds = tag.MatchesEmpty(); break;
          default: holds = tag.HasPseudoClass(c.NameId); break;
        }
        if (!holds) return 0;
        break;
      }
      case 4: {
        // A bare ::before or ::after matches the generated box itself; p::before matches
        // the p and tells the cascade to style (or make) its box.
        const bool bare = compound.Items.size() == 1 && compound.TagId == UniversalNameId;
        if (c.NameId == psid_after) {
          if (bare && tag.Tag != psid__tag_after) return 0;
          flags |= kMatchAfter;
        } else if (c.NameId == psid_before) {
          if (bare && tag.Tag != psid__tag_before) return 0;
          flags |= kMatchBefore;
        } else {
          return 0;
        }
        break;
      }
      default:
        return 0;
    }
  }
  return flags;
}

TTavraElement* FindAncestorMatching(TTavraHtmlTag& tag, const TTavraCssSelector& selector, bool applyStates,
                                    bool& depends) {
  TPassScope scope;
  for (TTavraElement* a = tag.Parent; a; a = a->GetParent()) {
    const int32_t r = MatchSelector(*a, selector, applyStates);
    if (r != 0) {
      depends = (r & kMatchAssumedState) != 0;
      return a;
    }
  }
  return nullptr;
}

TTavraElement* FindPrecedingSiblingMatching(TTavraHtmlTag& tag, TTavraElement* child,
                                            const TTavraCssSelector& selector, bool applyStates, bool& depends) {
  if (!child || IsTextRun(child)) return nullptr;
  int32_t index = ChildIndex(tag, child);
  if (index < 0) return nullptr;
  TTavraElement* s = PreviousCandidate(&tag, index);
  if (!s) return nullptr;
  const int32_t r = MatchSelector(*s, selector, applyStates);
  if (r == 0) return nullptr;
  depends = (r & kMatchAssumedState) != 0;
  return s;
}

TTavraElement* FindEarlierSiblingMatching(TTavraHtmlTag& tag, TTavraElement* child,
                                          const TTavraCssSelector& selector, bool applyStates, bool& depends) {
  if (!child || IsTextRun(child)) return nullptr;
  const int32_t index = ChildIndex(tag, child);
  TPassScope scope;
  for (int32_t i = 0; i < index; ++i) {
    TTavraElement* s = tag.Children[i];
    if (!s || IsTextRun(s)) continue;
    const int32_t r = MatchSelector(*s, selector, applyStates);
    if (r != 0) {
      depends = (r & kMatchAssumedState) != 0;
      return s;
    }
  }
  return nullptr;
}

namespace {

// Counted children of a structural test: all but text runs and generated boxes.
bool Counts(const TTavraElement* child) { return !IsTextRun(child) && !IsGeneratedBox(child); }

// The places of parent's counted children, remembered for the pass: asking each child of a
// long row for its place walked the row once per child.
const TPlaces& CountedPlaces(const TTavraElementList& children, const void* parent, int32_t tag,
                             const TTavraSelectorArgs* list, bool fromEnd) {
  const TPlacesKey key{parent, list, tag, fromEnd};
  if (const auto it = pass.Places.find(key); it != pass.Places.end()) return it->second;
  TPlaces places;
  const auto visit = [&](TTavraElement* s) {
    if (!s || !Counts(s)) return;
    const bool counted =
        list ? MatchSelectorList(*s, *list, true) != 0 : (tag < 0 || s->GetTag() == tag);
    if (counted) places.Of[s] = ++places.Count;
  };
  AddMatchSiblingSteps(children.size());
  if (fromEnd) {
    for (auto it = children.rbegin(); it != children.rend(); ++it) visit(*it);
  } else {
    for (TTavraElement* s : children) visit(s);
  }
  return pass.Places.emplace(key, std::move(places)).first->second;
}

}  // namespace

bool IsNthChild(TTavraHtmlTag& tag, TTavraElement* child, int32_t a, int32_t b, bool ofType,
                const TTavraSelectorArgs* selectors) {
  TPassScope scope;
  const TTavraSelectorArgs* list = selectors && !selectors->empty() && !ofType ? selectors : nullptr;
  const TPlaces& places = CountedPlaces(tag.Children, &tag, ofType ? child->GetTag() : -1, list, false);
  const auto it = places.Of.find(child);
  return it != places.Of.end() && NthPositionMatches(it->second, a, b);
}

bool IsNthLastChild(TTavraHtmlTag& tag, TTavraElement* child, int32_t a, int32_t b, bool ofType,
                    const TTavraSelectorArgs* selectors) {
  TPassScope scope;
  const TTavraSelectorArgs* list = selectors && !selectors->empty() && !ofType ? selectors : nullptr;
  const TPlaces& places = CountedPlaces(tag.Children, &tag, ofType ? child->GetTag() : -1, list, true);
  const auto it = places.Of.find(child);
  return it != places.Of.end() && NthPositionMatches(it->second, a, b);
}

bool IsOnlyChild(TTavraHtmlTag& tag, TTavraElement* child, bool ofType) {
  TPassScope scope;
  return CountedPlaces(tag.Children, &tag, ofType ? child->GetTag() : -1, nullptr, false).Count < 2;
}

// An element that is not a tag (a comment, a stand-in of a test) matches nothing and has
// no children to count; a tag answers with the functions above.
int32_t MatchSelectorList(TTavraElement& element, const TTavraSelectorArgs& selectors, bool applyStates) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&element);
  return tag ? MatchSelectorList(*tag, selectors, applyStates) : 0;
}

int32_t MatchSelectorList(TTavraElement& element, const TTavraCssSelectorList& selectors, bool applyStates) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&element);
  return tag ? MatchSelectorList(*tag, selectors, applyStates) : 0;
}

int32_t MatchSelector(TTavraElement& element, const TTavraCssSelector& selector, bool applyStates) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&element);
  return tag ? MatchSelector(*tag, selector, applyStates) : 0;
}

int32_t MatchCompound(TTavraElement& element, const TTavraCompoundSelector& compound, bool applyStates) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&element);
  return tag ? MatchCompound(*tag, compound, applyStates) : 0;
}

TTavraElement* FindAncestorMatching(TTavraElement& element, const TTavraCssSelector& selector, bool applyStates,
                                    bool& depends) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&element);
  return tag ? FindAncestorMatching(*tag, selector, applyStates, depends) : nullptr;
}

TTavraElement* FindPrecedingSiblingMatching(TTavraElement& parent, TTavraElement* child,
                                            const TTavraCssSelector& selector, bool applyStates, bool& depends) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&parent);
  return tag ? FindPrecedingSiblingMatching(*tag, child, selector, applyStates, depends) : nullptr;
}

TTavraElement* FindEarlierSiblingMatching(TTavraElement& parent, TTavraElement* child,
                                          const TTavraCssSelector& selector, bool applyStates, bool& depends) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&parent);
  return tag ? FindEarlierSiblingMatching(*tag, child, selector, applyStates, depends) : nullptr;
}

bool IsNthChild(TTavraElement& parent, TTavraElement* child, int32_t a, int32_t b, bool ofType,
                const TTavraSelectorArgs* selectors) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&parent);
  return tag && IsNthChild(*tag, child, a, b, ofType, selectors);
}

bool IsNthLastChild(TTavraElement& parent, TTavraElement* child, int32_t a, int32_t b, bool ofType,
                    const TTavraSelectorArgs* selectors) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&parent);
  return tag && IsNthLastChild(*tag, child, a, b, ofType, selectors);
}

bool IsOnlyChild(TTavraElement& parent, TTavraElement* child, bool ofType) {
  auto* tag = dynamic_cast<TTavraHtmlTag*>(&parent);
  return tag && IsOnlyChild(*tag, child, ofType);
}

}  // namespace tavra
