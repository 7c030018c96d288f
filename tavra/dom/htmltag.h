#pragma once
// The element of every tag: tag and id names, classes, attributes, the element's own
// declarations, its pseudo-class states and counter bookkeeping, the tree operations, the
// pointer events that move hover and active up the ancestor chain, the property accessors
// the computed-style pass reads declarations through, selector matching (matching.cpp), and
// the cascade onto the element with its presentational helpers (styleapply.cpp).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/style.h"
#include "tavra/dom/element.h"

namespace tavra {

class TTavraHtmlTag : public TTavraElement {
 public:
  explicit TTavraHtmlTag(TTavraDocument* document);
  ~TTavraHtmlTag() override;

  // An anonymous box with the given declarations ("display: block"), parented to element
  // but not in its child list. The caller owns it (the document, once it exists).
  static std::unique_ptr<TTavraHtmlTag> CreateAnonymous(TTavraElement* element, std::string_view styleText);

  void FindAll(const TTavraCssSelector& selector, TTavraElementList& list) override;
  bool AppendChild(TTavraElement* child) override;
  bool InsertChildBefore(TTavraElement* child, TTavraElement* before) override;
  bool RemoveChild(TTavraElement* child) override;
  void ClearChildren() override;
  int32_t GetId() const override { return ElementId; }
  int32_t GetTag() const override { return Tag; }
  void GetTagName(std::string& name) const override;
  void SetTagName(std::string_view name) override;
  void SetData(std::string_view) override {}
  void SetAttr(std::string_view name, std::string_view value) override;
  void GetAttr(std::string& value, std::string_view name, std::string_view defaultValue) const override;
  int32_t MatchSelectorList(const TTavraCssSelectorList& selectors, bool applyStates) override;
  int32_t MatchSelector(const TTavraCssSelector& selector, bool applyStates) override;
  int32_t MatchCompound(const TTavraCompoundSelector& compound, bool applyStates) override;
  TTavraElement* FindAncestorMatching(const TTavraCssSelector& selector, bool applyStates, bool& depends) override;
  TTavraElement* FindPrecedingSiblingMatching(TTavraElement* child, const TTavraCssSelector& selector,
                                              bool applyStates, bool& depends) override;
  TTavraElement* FindEarlierSiblingMatching(TTavraElement* child, const TTavraCssSelector& selector, bool applyStates,
                                            bool& depends) override;
  bool SetPseudoClass(int32_t id, bool on) override;
  bool OnMouseOver() override;
  bool OnMouseLeave() override;
  bool OnLButtonDown() override;
  bool OnLButtonUp(bool isClick) override;
  void OnClick() override;
  void AppendText(std::string& text) const override;
  void SetText(std::string_view text) override;
  void ApplyStylesheet(TTavraStylesheet& sheet) override;
  void ReapplyStyles() override;
  void ComputeStyles(bool recursive) override;
  void ParseAttributes() override;
  void GetContentSize(TTavraSizeF& size, float availableWidth) override;
  bool AddStyle(const TTavraStyle& style) override;
  bool IsNthChild(TTavraElement* child, int32_t a, int32_t b, bool ofType,
                  const TTavraCssSelectorList* selectors) override;
  bool IsNthLastChild(TTavraElement* child, int32_t a, int32_t b, bool ofType,
                      const TTavraCssSelectorList* selectors) override;
  bool IsOnlyChild(TTavraElement* child, bool ofType) override;
  void ResetState() override;
  void GetDebugName(std::string& name) const override;

  // Counter bookkeeping (tagcounters.cpp): a rule's counter-reset and counter-increment,
  // and the undo and redo of them around a restyle.
  void ApplyCounters(const TTavraStyle& style);
  void BeginCounterRestyle();
  void EndCounterRestyle();

  // The presentational half of ParseAttributes; none for a plain tag.
  virtual void ParseOwnAttributes() {}

  // Cascade of one sheet's rule on this element (styleapply.cpp): matched rules are
  // recorded in UsedSelectors, applied or not, so that a state change can replay them.
  void ApplySelector(TTavraCssSelector& selector);

  // Presentational attributes as declarations (styleapply.cpp). Integers are leading
  // digits after trimming; lengths are leading digits and points, with a trailing "%"
  // for a percentage, never negative.
  static bool ParseHtmlInteger(std::string_view text, int32_t& value);
  static bool ParseHtmlLength(std::string_view text, float& value, bool& percent);
  static bool ParseHtmlNonZeroLength(std::string_view text, float& value, bool& percent);
  void AddPxFromHtml(int32_t id, std::string_view text);
  void AddPxFromHtmlOr(int32_t id, std::string_view text, int32_t defaultValue);
  void AddLengthFromHtml(int32_t id, std::string_view text);
  void AddNonZeroLengthFromHtml(int32_t id, std::string_view text);
  void AddAlignFromHtml(std::string_view text);

  // Property accessors: the declared value of the getter's kind, else the parent's field
  // when the property is inherited or declared inherit and there is a parent, else the
  // default.
  int32_t GetIntProperty(int32_t id, bool inherited, int32_t defaultValue, int32_t TTavraCssProperties::*field) const;
  int32_t GetIntProperty(int32_t id, bool inherited, int32_t defaultValue, uint8_t TTavraCssProperties::*field) const;
  TTavraCssLength GetLengthProperty(int32_t id, bool inherited, const TTavraCssLength& defaultValue,
                                    TTavraCssLength TTavraCssProperties::*field) const;
  TTavraWebColor GetColorProperty(int32_t id, bool inherited, const TTavraWebColor& defaultValue,
                                  TTavraWebColor TTavraCssProperties::*field) const;
  std::string GetStringProperty(int32_t id, bool inherited, const std::string& defaultValue,
                                std::string TTavraCssProperties::*field) const;
  float GetNumberProperty(int32_t id, bool inherited, float defaultValue, float TTavraCssProperties::*field) const;
  // The declared list (owned by Declarations), else the default; never inherited.
  const TTavraCssLengthList* GetLengthListProperty(int32_t id, const TTavraCssLengthList* defaultList) const;

  // The tokens of a custom property declared here or on the nearest tag ancestor.
  bool FindCustomProperty(int32_t id, const TTavraCssTokenList*& tokens) const;
  TTavraContainer* GetContainer() const;
  bool MatchesLang(std::string_view text) const;
  TTavraElement* FindBefore(bool create);
  TTavraElement* FindAfter(bool create);
  int32_t ChildIndex(const TTavraElement* child);
  bool CanBeDisabled() const;
  bool IsDisabled() const;
  bool MatchesEmpty() const;
  bool HasAttr(std::string_view name) const { return Attributes.count(std::string(name)) != 0; }
  bool HasPseudoClass(int32_t id) const;

  int32_t Tag = -1;
  int32_t ElementId = -1;
  std::vector<std::string> ClassNames;
  std::vector<int32_t> ClassIds;  // sorted
  TTavraStyle Declarations;
  std::map<std::string, std::string, std::less<>> Attributes;
  std::vector<int32_t> PseudoClasses;
  std::unique_ptr<std::map<int32_t, int32_t>> CounterIncrements;
  std::unique_ptr<std::map<int32_t, int32_t>> CounterResets;
  std::unique_ptr<std::map<int32_t, int32_t>> PreviousResets;
  bool Restyling = false;
  int32_t ChildIndexHint = 0;

 private:
  template <typename Field, typename Value>
  Value Inherited(bool inherited, TTavraValueKind kind, const Value& defaultValue, Field field) const;
};

}  // namespace tavra
