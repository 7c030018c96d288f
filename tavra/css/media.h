#pragma once
// Media queries: media query lists parsed into a small tree of conditions and evaluated
// against the media features the host reports, with the three-valued logic of Media
// Queries level 4 (true, false, unknown), the range syntax, min-/max- prefixes and boolean
// features. Parsing never fails: a query that does not parse becomes one that never
// matches, so an unreadable media list hides its rules rather than applying them. Nesting
// of parentheses is capped (kMaxMediaNesting); deeper groups count as general-enclosed,
// which keeps parsing and evaluation free of deep recursion.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/csstokens.h"
#include "tavra/base/types.h"

namespace tavra {

constexpr int32_t kMaxMediaNesting = 32;

// Truth values.
constexpr uint8_t kMediaFalse = 0;
constexpr uint8_t kMediaTrue = 1;
constexpr uint8_t kMediaUnknown = 2;

// Comparison codes.
enum : int32_t {
  mcLessEqual = 1,
  mcGreaterEqual = 2,
  mcNotEqual = 3,
  mcLess = 60,
  mcEqual = 61,
  mcGreater = 62,
};

// Media types, numbered by their position in kMediaTypeList (0 unknown).
constexpr std::string_view kMediaTypeList = "all;print;screen;tty;tv;projection;handheld;braille;embossed;aural;speech";
enum : int32_t { kMediaTypeUnknown = 0, kMediaTypeAll = 1, kMediaTypePrint = 2, kMediaTypeScreen = 3 };

// One row of the feature table.
struct TMfInfo {
  uint8_t Kind = 0;       // 0 range, 1 discrete
  uint8_t ValueType = 0;  // 0 length, 1 ratio, 2 resolution, 3 integer, 4 keyword
  std::vector<int32_t> Keywords;
  bool Known = false;
};

// One value read from a feature: a number, dimension or identifier, and for a ratio the
// second number.
struct TMfVal {
  int32_t TokenKind = 0;  // kCssNumber, kCssDimension, kCssIdent; 0 none
  float Value = 0;
  std::string Unit;
  std::string Text;
  bool IsRatio = false;
  float Value2 = 0;
};

uint8_t Not3(uint8_t a);
uint8_t And3(uint8_t a, uint8_t b);
uint8_t Or3(uint8_t a, uint8_t b);
bool CompareMedia(int32_t code, double a, double b);
int32_t FlipComparison(int32_t code);
// The row for a feature name (ASCII case ignored); Known false when absent.
TMfInfo LookupMediaFeature(std::string_view name);

class TTavraMediaFeature {
 public:
  std::string Name;  // without min-/max-
  float Value = 0;
  float Value2 = 0;
  int32_t Op = 0;
  int32_t Op2 = 0;  // 0: one comparison
  bool Evaluate(const TTavraMediaFeatures& features) const;
};

class TTavraMediaCondition;

class TTavraMediaInParens {
 public:
  TTavraMediaInParens();
  ~TTavraMediaInParens();
  uint8_t Kind = 0;  // 0 feature, 1 condition, 2 general-enclosed
  std::unique_ptr<TTavraMediaFeature> Feature;
  std::unique_ptr<TTavraMediaCondition> Condition;
  uint8_t Evaluate(const TTavraMediaFeatures& features) const;
};

class TTavraMediaCondition {
 public:
  TTavraMediaCondition();
  int32_t Op;  // interned id of and, or, not
  std::vector<std::unique_ptr<TTavraMediaInParens>> Operands;
  uint8_t Evaluate(const TTavraMediaFeatures& features) const;
};

class TTavraMediaQuery {
 public:
  // A new query is negated with type all: it never matches.
  bool Negated = true;
  int32_t MediaType = kMediaTypeAll;
  std::unique_ptr<TTavraMediaCondition> Condition;
  uint8_t Evaluate(const TTavraMediaFeatures& features) const;
};

class TTavraMediaQueryList {
 public:
  std::vector<std::unique_ptr<TTavraMediaQuery>> Queries;
  // Only a true result matches; unknown does not. An empty list matches.
  bool Evaluate(const TTavraMediaFeatures& features) const;
  bool IsEmpty() const { return Queries.empty(); }
};

// The media conditions that guard one rule: every list must match. Owns its lists until
// SetOwning(false); a style sheet owns them instead.
class TTavraMediaQueryListList {
 public:
  TTavraMediaQueryListList() = default;
  ~TTavraMediaQueryListList();
  TTavraMediaQueryListList(const TTavraMediaQueryListList&) = delete;
  TTavraMediaQueryListList& operator=(const TTavraMediaQueryListList&) = delete;

  std::vector<TTavraMediaQueryList*> Lists;
  void Add(TTavraMediaQueryList* list) { Lists.push_back(list); }
  void SetOwning(bool owning) { owning_ = owning; }
  bool Owning() const { return owning_; }
  // Whether every list matches (no lists: true), without changing Matches.
  bool WouldMatch(const TTavraMediaFeatures& features) const;
  // Refreshes Matches; true when it changed.
  bool Evaluate(const TTavraMediaFeatures& features);
  bool Matches() const { return matches_; }

 private:
  bool owning_ = true;
  bool matches_ = false;
};

std::unique_ptr<TTavraMediaQueryList> ParseMediaQueryList(std::string_view text);
// Tokens flat or nested (a rule's prelude); only read.
std::unique_ptr<TTavraMediaQueryList> ParseMediaQueryListTokens(const TTavraCssTokenList& tokens);

}  // namespace tavra
