#pragma once
// Selector matching for tag elements. Complex selectors are matched right to left; a
// failed left part reports how far the failure reaches (this candidate only, every further
// sibling, every further ancestor), so descendant and sibling searches stop as soon as no
// candidate can succeed and a chain of k compounds over a tree of depth n costs about n·k
// steps instead of a binomial number. The nested lists of :is(), :not() and nth-child(...
// of S) are remembered per list and element during one match pass, so nesting them does
// not multiply the work either. A pass also remembers the outcome of each backward
// sibling walk (the ~ walks of a row of n siblings cost n steps, not n * n), the places of
// each parent's counted children for the structural pseudo-classes, and the words of each
// attribute value under a ~= test.
#include <cstdint>
#include <string_view>
#include <vector>

#include "tavra/css/selectors.h"

namespace tavra {

class TTavraElement;
class TTavraHtmlTag;

// Keeps the remembered nested-list results alive across matches: open one around a walk
// that matches many elements without changing the tree, attributes or states (a cascade
// pass, FindAll). Without one, each outermost match has its own memory. Passes nest.
class TTavraMatchPass {
 public:
  TTavraMatchPass();
  ~TTavraMatchPass();
  TTavraMatchPass(const TTavraMatchPass&) = delete;
  TTavraMatchPass& operator=(const TTavraMatchPass&) = delete;
};

// The ancestor filter. While a cascade walks the tree, the tag, id and class keys of the
// current element's ancestors sit in a small counting Bloom filter; a selector whose
// descendant or child combinators need an ancestor tag, id or class the filter lacks fails
// at once, without walking the ancestors (sibling combinators between them included). A
// scope makes the filter describe element's ancestors (building it from the root when it
// does not already, and putting the earlier filter back when it ends); Enter adds element
// itself before its children are walked.
// The filter only rejects: whatever it lets through is matched as before.
class TTavraAncestorFilterScope {
 public:
  explicit TTavraAncestorFilterScope(const TTavraElement* element);
  ~TTavraAncestorFilterScope();
  TTavraAncestorFilterScope(const TTavraAncestorFilterScope&) = delete;
  TTavraAncestorFilterScope& operator=(const TTavraAncestorFilterScope&) = delete;
  void Enter();

 private:
  const TTavraElement* element_;
  bool entered_ = false;
  bool built_ = false;
  void* saved_ = nullptr;  // the filter in force before, when this scope built its own
};

// Whether the filter in force, when it describes element's ancestors, proves that selector
// cannot match element (counted in AncestorFilterRejectCount).
bool AncestorFilterRejects(const TTavraElement* element, const TTavraCssSelector& selector);
// The same for the rules of one index run: appends to out those the filter lets through,
// as one or more sub-lists each in the run's order, and pushes where each non-empty
// sub-list starts onto runStarts (for MergeSortedSelectorRuns). The element's candidate
// list is built this way, so the rules the filter drops are never copied.
void AppendAncestorFilterSurvivors(const TTavraElement* element, const TTavraSelectorRun& run,
                                   std::vector<TTavraCssSelector*>& out, std::vector<size_t>& runStarts);
// How many matches the ancestor filter has rejected since the program started.
uint64_t AncestorFilterRejectCount();
// How many rules the filter has looked at (read a key of) since the program started.
uint64_t AncestorFilterTestCount();

// Matching of one element. The element is a tag, or it matches nothing (and, as a parent,
// has no children that count); the TTavraHtmlTag overloads skip that test. A result is 0 or
// the kMatch* bits (tavra/dom/element.h). The Find* searches tell through depends whether
// the match they found rests on an assumed state. A list matches with its first selector
// that matches: an argument list, or a list of selectors parsed on their own.
int32_t MatchSelectorList(TTavraHtmlTag& tag, const TTavraSelectorArgs& selectors, bool applyStates);
int32_t MatchSelectorList(TTavraElement& element, const TTavraSelectorArgs& selectors, bool applyStates);
int32_t MatchSelectorList(TTavraHtmlTag& tag, const TTavraCssSelectorList& selectors, bool applyStates);
int32_t MatchSelectorList(TTavraElement& element, const TTavraCssSelectorList& selectors, bool applyStates);
int32_t MatchSelector(TTavraHtmlTag& tag, const TTavraCssSelector& selector, bool applyStates);
int32_t MatchSelector(TTavraElement& element, const TTavraCssSelector& selector, bool applyStates);
int32_t MatchCompound(TTavraHtmlTag& tag, const TTavraCompoundSelector& compound, bool applyStates);
int32_t MatchCompound(TTavraElement& element, const TTavraCompoundSelector& compound, bool applyStates);
TTavraElement* FindAncestorMatching(TTavraHtmlTag& tag, const TTavraCssSelector& selector, bool applyStates,
                                    bool& depends);
TTavraElement* FindAncestorMatching(TTavraElement& element, const TTavraCssSelector& selector, bool applyStates,
                                    bool& depends);
TTavraElement* FindPrecedingSiblingMatching(TTavraHtmlTag& tag, TTavraElement* child,
                                            const TTavraCssSelector& selector, bool applyStates, bool& depends);
TTavraElement* FindPrecedingSiblingMatching(TTavraElement& parent, TTavraElement* child,
                                            const TTavraCssSelector& selector, bool applyStates, bool& depends);
TTavraElement* FindEarlierSiblingMatching(TTavraHtmlTag& tag, TTavraElement* child,
                                          const TTavraCssSelector& selector, bool applyStates, bool& depends);
TTavraElement* FindEarlierSiblingMatching(TTavraElement& parent, TTavraElement* child,
                                          const TTavraCssSelector& selector, bool applyStates, bool& depends);
// The structural tests of child among parent's counted children (not text runs, not
// generated boxes), optionally only those matching selectors (nth-child(... of S)).
bool IsNthChild(TTavraHtmlTag& tag, TTavraElement* child, int32_t a, int32_t b, bool ofType,
                const TTavraSelectorArgs* selectors);
bool IsNthChild(TTavraElement& parent, TTavraElement* child, int32_t a, int32_t b, bool ofType,
                const TTavraSelectorArgs* selectors);
bool IsNthLastChild(TTavraHtmlTag& tag, TTavraElement* child, int32_t a, int32_t b, bool ofType,
                    const TTavraSelectorArgs* selectors);
bool IsNthLastChild(TTavraElement& parent, TTavraElement* child, int32_t a, int32_t b, bool ofType,
                    const TTavraSelectorArgs* selectors);
bool IsOnlyChild(TTavraHtmlTag& tag, TTavraElement* child, bool ofType);
bool IsOnlyChild(TTavraElement& parent, TTavraElement* child, bool ofType);
// Every element from root down (root included) that matches selector, in document order
// (tagstyle.cpp).
void FindAll(TTavraHtmlTag& tag, const TTavraCssSelector& selector, std::vector<TTavraElement*>& list);
void FindAll(TTavraElement& root, const TTavraCssSelector& selector, std::vector<TTavraElement*>& list);
// The place of child among tag's children, or -1; remembers the last place in
// ChildIndexHint, so that a walk along the children costs one step each (tagstyle.cpp).
int32_t ChildIndex(TTavraHtmlTag& tag, const TTavraElement* child);

// How many compound selectors have been tested since the program started (a work measure).
uint64_t MatchCompoundCount();
// How many children the sibling lookups and structural tests have stepped over since the
// program started (a work measure); ChildIndex reports its scans here.
uint64_t MatchSiblingStepCount();
void AddMatchSiblingSteps(uint64_t steps);
// How many ancestors the descendant and child combinators have stepped to since the program
// started (a work measure).
uint64_t MatchAncestorStepCount();
// How many attribute values a pass has split into words for a "~=" test since the program
// started (a work measure).
uint64_t MatchWordSplitCount();

// One attribute condition against an attribute value (already found).
bool MatchAttributeValue(const TTavraAttrSelector& condition, std::string_view value);

// The an+b test for a 1-based position, in 64 bits.
bool NthPositionMatches(int64_t position, int64_t a, int64_t b);

}  // namespace tavra
