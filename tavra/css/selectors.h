#pragma once
// Selectors: selector lists parsed from nested tokens into chains of compounds (subject
// first, Left towards the left), their specificity and whether interaction state can
// change their match, and the stable sort by specificity and source order. Hostile input
// stays bounded: a chain of more than 256 compounds is invalid, and argument lists of :is,
// :not, :where and nth-child(... of S) nest at most 16 deep.
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavra/css/csstokens.h"

namespace tavra {

class TTavraStyle;
class TTavraMediaQueryListList;
struct TTavraCssSelector;
struct TTavraSelectorLink;
using TTavraCssSelectorList = std::vector<std::unique_ptr<TTavraCssSelector>>;

constexpr int32_t kMaxSelectorCompounds = 256;
constexpr int32_t kMaxSelectorNesting = 16;

// A node of a selector's block, referred to by another node of it: the block owns them all
// and frees them together (see TTavraCssSelector).
template <typename T>
class TTavraSelectorNodeRef {
 public:
  TTavraSelectorNodeRef() = default;
  explicit TTavraSelectorNodeRef(T* node) : node_(node) {}
  T* get() const { return node_; }
  T& operator*() const { return *node_; }
  T* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  T* node_ = nullptr;
};

// The selectors of an argument list (:is, :where, :not, nth-child(... of S)), which lie in
// the block of the selector that holds the list.
class TTavraSelectorArgs {
 public:
  using TRef = TTavraSelectorNodeRef<TTavraCssSelector>;
  TTavraSelectorArgs(const TRef* data, uint32_t size) : data_(data), size_(size) {}
  const TRef* begin() const { return data_; }
  const TRef* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TRef& operator[](size_t i) const { return data_[i]; }

 private:
  const TRef* data_;
  uint32_t size_;
};

struct TTavraAttrSelector {
  uint8_t Kind = 0;  // 0 class, 1 id, 2 attribute, 3 pseudo-class, 4 pseudo-element
  bool CaseInsensitive = false;
  bool IsWhere = false;
  int32_t NamespaceId = 0;
  int32_t NameId = 0;
  int32_t Operator = 0;  // 0 presence, else '=', '~', '|', '^', '$', '*'
  int32_t NthA = 0;
  int32_t NthB = 0;
  // A class's or id's name (the interned name's text), an attribute's value or the
  // argument of :lang (kept in the selector's block).
  std::string_view Value;
  TTavraSelectorNodeRef<TTavraSelectorArgs> Selectors;  // :is, :where, :not, nth-child(... of S)
};

struct TTavraCompoundSelector {
  int32_t NamespaceId = 0;
  int32_t TagId = 0;
  std::span<const TTavraSelectorNodeRef<TTavraAttrSelector>> Items;
};

struct TTavraSpecificity {
  int32_t Lead = 0, Ids = 0, Classes = 0, Types = 0;
  bool operator==(const TTavraSpecificity&) const = default;
};

// One compound of a chain and how it stands to the link on its left. Only the subject's
// link is a whole TTavraCssSelector: the others carry no more than the matcher walks.
struct TTavraSelectorLink {
  TTavraSelectorNodeRef<TTavraSelectorLink> Left;
  TTavraSelectorNodeRef<TTavraCompoundSelector> Compound;
  int32_t Combinator = ' ';  // ' ' descendant, '>' child, '+' next sibling, '~' subsequent sibling

 protected:
  friend class TTavraSelectorBlock;
  TTavraSelectorLink() = default;
};

// Only the parser makes selectors. Every node of one complex selector (its links, their
// compounds and items, the selectors of its argument lists and their nodes, the texts of
// its values) lies in one block of memory that its subject's link owns: a selector costs
// an allocation instead of one per node, and deleting the subject frees the whole chain at
// once, without recursion. No node needs a destructor.
struct TTavraCssSelector : TTavraSelectorLink {
  // A copy would share the block and free it twice.
  TTavraCssSelector(const TTavraCssSelector&) = delete;
  TTavraCssSelector& operator=(const TTavraCssSelector&) = delete;
  static void operator delete(TTavraCssSelector* selector, std::destroying_delete_t);
  TTavraSpecificity Specificity;
  int32_t Order = 0;
  bool Dynamic = false;
  // The ancestor filter's keys (tags, ids and classes of the compounds the subject needs
  // among its ancestors, nearest first), at most four; set by the matcher on first use,
  // AncestorKeyCount -1 until then.
  mutable int8_t AncestorKeyCount = -1;
  mutable uint32_t AncestorKeys[4] = {};
  TTavraStyle* Style = nullptr;               // not owned
  TTavraMediaQueryListList* Media = nullptr;  // not owned

 private:
  friend class TTavraSelectorBlock;
  TTavraCssSelector() = default;
  void* block_ = nullptr;  // the chunks of the block; null for a selector of an argument list
};

struct TTavraUsedSelector {
  TTavraUsedSelector(TTavraCssSelector* selector, bool applied) : Selector(selector), Applied(applied) {}
  TTavraCssSelector* Selector;  // not owned
  bool Applied;
};

// Flags: 1 forgiving (invalid selectors are left out), 2 a pseudo-element makes a selector
// invalid. Only quirksMode 1 lower-cases class and id names.
TTavraCssSelectorList ParseSelectorList(const TTavraCssTokenRefs& tokens, int32_t flags, int32_t quirksMode);
TTavraCssSelectorList ParseSelectorList(const TTavraCssTokenList& tokens, int32_t flags, int32_t quirksMode);
// The same list appended to out (nothing when the list is invalid); returns how many.
size_t AppendSelectorList(const TTavraCssTokenList& tokens, int32_t flags, int32_t quirksMode,
                          TTavraCssSelectorList& out);
// Parses selector text (tokenized and nested first).
TTavraCssSelectorList ParseSelectorText(std::string_view text, int32_t flags = 0, int32_t quirksMode = 0);

// The selector's Specificity and Dynamic from its compounds (and, first, those of the
// selectors of its argument lists); the parser sets them already.
void ComputeSpecificity(TTavraCssSelector& selector);
int32_t CompareSpecificity(const TTavraSpecificity& a, const TTavraSpecificity& b);
// Stable: by specificity, then by Order.
void SortSelectorsBySpecificity(TTavraCssSelectorList& list);
void SortSelectorsBySpecificity(std::vector<TTavraCssSelector*>& list);
// The same order for a list made of runs already in that order, each beginning at one of
// runStarts (ascending, the first 0): a merge of the runs instead of a whole sort.
void MergeSortedSelectorRuns(std::vector<TTavraCssSelector*>& list, std::vector<size_t> runStarts);
bool HasSimpleSelectorKind(const TTavraCssSelector& selector, uint8_t kind, std::string_view name = {});

using TTavraSelectorRefs = std::vector<TTavraCssSelector*>;

// An index list with, for each rule, the first key the ancestor filter must hold for it
// (bit 32 set when it has one): a filter reads these without touching the rules.
// A long list is also kept grouped by that key (GroupByFirstKey), so an element can take
// the groups of the keys its ancestors carry instead of testing every rule: thousands of
// rules under ancestors no element has then cost nothing per element.
struct TTavraSelectorRun {
  TTavraSelectorRefs Refs;
  std::vector<uint64_t> FirstAncestorKeys;

  struct TKeyGroup {
    uint32_t Begin = 0, End = 0;  // in Grouped
  };
  bool IsGrouped = false;
  TTavraSelectorRefs Keyless;  // the rules with no first key, in list order
  TTavraSelectorRefs Grouped;  // the others, grouped by first key, each group in list order
  std::unordered_map<uint32_t, TKeyGroup> Groups;

  // Fills Keyless, Grouped and Groups from Refs and FirstAncestorKeys.
  void GroupByFirstKey();
};
// Lists at least this long are grouped when the index is built.
constexpr size_t kSelectorRunGroupMin = 64;

// The ancestor filter's key of a tag, id or class name (kFilterKey* kinds). Fully mixed,
// so that the filter's two probes (low bits and bits 16 up) are independent.
enum : uint32_t { kFilterKeyTag = 1, kFilterKeyId = 2, kFilterKeyClass = 3 };
uint32_t SelectorFilterKey(uint32_t kind, int32_t id);
// Sets the selector's AncestorKeys and AncestorKeyCount: the keys of the compounds its
// subject needs among its ancestors.
void FillAncestorKeys(const TTavraCssSelector& selector);

// Pseudo-class ids that depend on the document tree only.
bool IsStructuralPseudoClass(int32_t id);

}  // namespace tavra
