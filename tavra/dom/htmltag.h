#pragma once
// The element of every tag: tag and id names, classes, attributes, the element's own
// declarations, its pseudo-class states and counter bookkeeping, the tree operations, the
// pointer events that move hover and active up the ancestor chain, the property accessors
// the computed-style pass reads declarations through and the presentational helpers
// (presentational.cpp). Selector matching and the cascade onto a tag are styling's
// (tavra/style): free functions there, or registered behind ApplyStylesheet, ReapplyStyles,
// ComputeStyles and AddStyle.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/style.h"
#include "tavra/dom/element.h"

namespace tavra {

class TTavraHtmlTag;

// The cascade onto a tag: its bodies are styling's (tavra/style, above this folder), which
// registers them at start-up (InstallTagStyling). They stay behind the tag's virtual
// operations because subclasses wrap them (an anchor's link state before its sheet, an
// image's load after its style). An absent entry does what a plain element does.
struct TTavraTagStyling {
  void (*ApplyStylesheet)(TTavraHtmlTag& tag, TTavraStylesheet& sheet) = nullptr;
  void (*ReapplyStyles)(TTavraHtmlTag& tag) = nullptr;
  void (*ComputeStyles)(TTavraHtmlTag& tag, bool recursive) = nullptr;
  bool (*AddStyle)(TTavraHtmlTag& tag, const TTavraStyle& style) = nullptr;
};
void RegisterTagStyling(const TTavraTagStyling& styling);

class TTavraHtmlTag : public TTavraElement {
 public:
  explicit TTavraHtmlTag(TTavraDocument* document);
  ~TTavraHtmlTag() override;

  // An anonymous box with the given declarations ("display: block"), parented to element
  // but not in its child list. The caller owns it (the document, once it exists).
  static std::unique_ptr<TTavraHtmlTag> CreateAnonymous(TTavraElement* element, std::string_view styleText);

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
  void ResetState() override;
  void GetDebugName(std::string& name) const override;

  // Counter bookkeeping (tagcounters.cpp): a rule's counter-reset and counter-increment,
  // and the undo and redo of them around a restyle.
  void ApplyCounters(const TTavraStyle& style);
  void BeginCounterRestyle();
  void EndCounterRestyle();

  // The presentational half of ParseAttributes; none for a plain tag.
  virtual void ParseOwnAttributes() {}

  // Presentational attributes as declarations (presentational.cpp). Integers are leading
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
  bool CanBeDisabled() const;
  bool IsDisabled() const;
  bool MatchesEmpty() const;
  bool HasAttr(std::string_view name) const { return Attributes.count(std::string(name)) != 0; }
  bool HasPseudoClass(int32_t id) const;

  // The small fields first, in the room the element leaves after its own last field.
  bool Restyling = false;
  int32_t Tag = -1;
  int32_t ElementId = -1;
  int32_t ChildIndexHint = 0;  // where ChildIndex (tavra/style/matching.h) found the last child
  std::vector<std::string> ClassNames;
  std::vector<int32_t> ClassIds;  // sorted, each once
  TTavraStyle Declarations;
  std::map<std::string, std::string, std::less<>> Attributes;
  std::vector<int32_t> PseudoClasses;
  std::unique_ptr<std::map<int32_t, int32_t>> CounterIncrements;
  std::unique_ptr<std::map<int32_t, int32_t>> CounterResets;
  std::unique_ptr<std::map<int32_t, int32_t>> PreviousResets;

 private:
  template <typename Field, typename Value>
  Value Inherited(bool inherited, TTavraValueKind kind, const Value& defaultValue, Field field) const;
};

}  // namespace tavra
