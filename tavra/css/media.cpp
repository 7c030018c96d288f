/*
 * Parses media query text into a tree and evaluates it against the features of the environment. A
 * query list is split at its commas; each query holds a media type and an optional condition,
 * whose operands are single features, nested conditions or well-formed but unknown syntax. Parsing
 * converts every feature value to one fixed unit or to a string id, so evaluation only has to
 * compare numbers. Results have three values, and unknown survives negation; it turns into no
 * match only at the level of the whole list. A list of lists remembers its last result to report
 * changes.
 */
#include "tavra/css/media.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "tavra/css/cssparser.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

using TFeatureTable = std::unordered_map<std::string, TMfInfo>;

// Range features take min- and max- prefixes and comparison signs; discrete ones can only be
// tested alone or with a colon.
enum : uint8_t { kMfRange = 0, kMfDiscrete = 1 };
// Selects the branch of NormaliseValue, and with it the unit in which values of the feature are
// compared.
enum : uint8_t { kMfLength = 0, kMfRatio = 1, kMfResolution = 2, kMfInteger = 3, kMfKeyword = 4 };

// Built on first use and shared afterwards. A new feature needs an entry here and a branch in
// EnvironmentValue; without the latter it parses but evaluates to false.
const TFeatureTable& FeatureTable() {
  static const TFeatureTable table = [] {
    TFeatureTable t;
    auto add = [&t](const char* name, uint8_t kind, uint8_t type, std::vector<const char*> keywords = {}) {
      TMfInfo info;
      info.Kind = kind;
      info.ValueType = type;
      info.Known = true;
      // Keywords are kept as string ids, so they pass through the same numeric comparison as
      // lengths and ratios.
      for (const char* k : keywords) info.Keywords.push_back(StringToId(k));
      t[name] = std::move(info);
    };
    add("width", kMfRange, kMfLength);
    add("height", kMfRange, kMfLength);
    add("aspect-ratio", kMfRange, kMfRatio);
    add("orientation", kMfDiscrete, kMfKeyword, {"portrait", "landscape"});
    add("prefers-color-scheme", kMfDiscrete, kMfKeyword, {"light", "dark"});
    add("hover", kMfDiscrete, kMfKeyword, {"none", "hover"});
    add("any-hover", kMfDiscrete, kMfKeyword, {"none", "hover"});
    add("pointer", kMfDiscrete, kMfKeyword, {"none", "coarse", "fine"});
    add("any-pointer", kMfDiscrete, kMfKeyword, {"none", "coarse", "fine"});
    add("prefers-reduced-motion", kMfDiscrete, kMfKeyword, {"no-preference", "reduce"});
    add("resolution", kMfRange, kMfResolution);
    add("color", kMfRange, kMfInteger);
    add("color-index", kMfRange, kMfInteger);
    add("monochrome", kMfRange, kMfInteger);
    add("device-width", kMfRange, kMfLength);
    add("device-height", kMfRange, kMfLength);
    add("device-aspect-ratio", kMfRange, kMfRatio);
    return t;
  }();
  return table;
}

// The environment's value of a feature; false when there is none (an unknown name, or an
// aspect ratio of 0 x 0).
bool EnvironmentValue(const std::string& name, const TTavraMediaFeatures& f, double& x) {
  auto ratio = [&x](double w, double h) {
    // A zero height with a positive width counts as extremely wide instead of dividing by zero.
    if (h == 0) {
      if (w <= 0) return false;
      x = 1e9;
      return true;
    }
    x = w / h;
    return true;
  };
  // Keyword features deliver the id of the current word, matching what NormaliseValue stores. A
  // square viewport counts as portrait because of the >=.
  if (name == "width") x = f.Width;
  else if (name == "height") x = f.Height;
  else if (name == "aspect-ratio") return ratio(f.Width, f.Height);
  else if (name == "orientation") x = StringToId(f.Height >= f.Width ? "portrait" : "landscape");
  else if (name == "prefers-color-scheme") x = StringToId(f.ColorScheme != 0 ? "dark" : "light");
  else if (name == "hover" || name == "any-hover") x = StringToId("hover");
  else if (name == "pointer" || name == "any-pointer") x = StringToId("fine");
  else if (name == "prefers-reduced-motion") x = StringToId("no-preference");
  else if (name == "resolution") x = f.Resolution;
  else if (name == "color") x = static_cast<float>(f.Color);
  else if (name == "color-index") x = static_cast<float>(f.ColorIndex);
  else if (name == "monochrome") x = static_cast<float>(f.Monochrome);
  else if (name == "device-width") x = f.DeviceWidth;
  else if (name == "device-height") x = f.DeviceHeight;
  else if (name == "device-aspect-ratio") return ratio(f.DeviceWidth, f.DeviceHeight);
  else return false;
  return true;
}

bool IsIdent(const TTavraCssToken* t, std::string_view lowerWord) {
  return t && t->Kind == kCssIdent && SameAsLowerAscii(t->Value, lowerWord);
}

const TTavraCssToken* At(const TTavraCssTokenRefs& list, size_t pos) { return pos < list.size() ? list[pos] : nullptr; }

// A value normalised by the feature's value type; false rejects the feature.
bool NormaliseValue(const TMfInfo& info, const TMfVal& v, float& out) {
  switch (info.ValueType) {
    case kMfLength: {
      if (v.IsRatio) return false;
      // Zero is the one length that may be written without a unit: "min-width: 0" is accepted and
      // "min-width: 600" is not.
      if (v.TokenKind == kCssNumber) {
        if (v.Value != 0) return false;
        out = 0;
        return true;
      }
      if (v.TokenKind != kCssDimension) return false;
      // Font-relative units use fixed factors, so the result does not depend on any element's
      // font: 40em is 40 * 16 = 640 pixels.
      static const struct {
        const char* Unit;
        double Factor;
      } kUnits[] = {{"px", 1},   {"in", 96},  {"cm", 37.79527559055118}, {"mm", 3.7795275590551185},
                    {"pt", 1.3333333333333333}, {"pc", 16},  {"em", 16}, {"rem", 16},
                    {"ex", 8},   {"ch", 8},   {"vw", 1},   {"vh", 1},  {"vmin", 1}, {"vmax", 1}};
      for (const auto& u : kUnits)
        if (v.Unit == u.Unit) {
          out = static_cast<float>(v.Value * u.Factor);
          return true;
        }
      return false;
    }
    case kMfRatio:
      if (v.TokenKind != kCssNumber || v.Value < 0) return false;
      if (!v.IsRatio) {
        out = v.Value;
      } else if (v.Value2 == 0) {
        // A zero second part means infinitely wide. Handling it here also keeps 0/0 from becoming
        // NaN.
        out = std::numeric_limits<float>::infinity();
      } else {
        out = v.Value / v.Value2;
      }
      return true;
    case kMfResolution:
      if (v.IsRatio) return false;
      if (v.TokenKind == kCssIdent) {
        if (!SameAsLowerAscii(v.Text, "infinite")) return false;
        out = std::numeric_limits<float>::infinity();
        return true;
      }
      if (v.TokenKind != kCssDimension || v.Value < 0) return false;
      // Resolutions are brought to dots per inch: 2dppx gives 192 and 100dpcm gives 254. The
      // environment's Resolution has to be in the same unit.
      if (v.Unit == "dpi") out = v.Value;
      else if (v.Unit == "dpcm") out = static_cast<float>(v.Value * 2.54);
      else if (v.Unit == "dppx" || v.Unit == "x") out = v.Value * 96;
      else return false;
      return true;
    case kMfInteger:
      if (v.IsRatio || v.TokenKind != kCssNumber) return false;
      out = v.Value;
      return true;
    case kMfKeyword: {
      // A word that is not among the feature's own keywords rejects the feature, so "orientation:
      // dark" does not parse although dark is a known word elsewhere.
      if (v.IsRatio || v.TokenKind != kCssIdent) return false;
      const int32_t id = StringToId(v.Text);
      for (int32_t k : info.Keywords)
        if (k == id) {
          out = static_cast<float>(id);
          return true;
        }
      return false;
    }
    default:
      return false;
  }
}

// Reads one value at pos and moves pos past it; on failure pos stays where it was. The result is
// reset first, so nothing from an earlier attempt remains in v.
bool ReadMfValue(const TTavraCssTokenRefs& list, size_t& pos, TMfVal& v) {
  const TTavraCssToken* t = At(list, pos);
  if (!t) return false;
  v = TMfVal{};
  if (t->Kind == kCssNumber) {
    v.TokenKind = kCssNumber;
    v.Value = t->Number;
    const TTavraCssToken* slash = At(list, pos + 1);
    const TTavraCssToken* second = At(list, pos + 2);
    // Three tokens form a ratio only if both numbers are non-negative. Otherwise the first number
    // is taken alone, the slash is left over, and the caller refuses the feature because its
    // tokens are not used up.
    if (t->Number >= 0 && slash && slash->Kind == '/' && second && second->Kind == kCssNumber && second->Number >= 0) {
      v.IsRatio = true;
      v.Value2 = second->Number;
      pos += 3;
      return true;
    }
    ++pos;
    return true;
  }
  if (t->Kind == kCssDimension) {
    v.TokenKind = kCssDimension;
    v.Value = t->Number;
    v.Unit = LowerCaseAscii(t->Value);
    ++pos;
    return true;
  }
  if (t->Kind == kCssIdent) {
    v.TokenKind = kCssIdent;
    v.Text = LowerCaseAscii(t->Value);
    ++pos;
    return true;
  }
  return false;
}

// "=", "<", "<=", ">" or ">="; "<=" and ">=" are two delimiters side by side.
bool ReadComparison(const TTavraCssTokenRefs& list, size_t& pos, int32_t& op) {
  const TTavraCssToken* t = At(list, pos);
  if (!t) return false;
  const TTavraCssToken* next = At(list, pos + 1);
  // Blanks between the two signs have been kept by the tokens' preparation, so an equals sign
  // found here directly follows.
  const bool equalsNext = next && next->Kind == '=';
  if (t->Kind == '=') {
    op = mcEqual;
    ++pos;
  } else if (t->Kind == '<') {
    op = equalsNext ? mcLessEqual : mcLess;
    pos += equalsNext ? 2 : 1;
  } else if (t->Kind == '>') {
    op = equalsNext ? mcGreaterEqual : mcGreater;
    pos += equalsNext ? 2 : 1;
  } else {
    return false;
  }
  return true;
}

bool ReadFeatureName(const TTavraCssTokenRefs& list, size_t& pos, std::string& name) {
  const TTavraCssToken* t = At(list, pos);
  // "infinite" is a resolution value, so it must not be taken for a feature name when the range
  // forms are tried.
  if (!t || t->Kind != kCssIdent || SameAsLowerAscii(t->Value, "infinite")) return false;
  name = LowerCaseAscii(t->Value);
  ++pos;
  return true;
}

// The three ways to write a feature: "(hover)", "(width: 600px)" and "(width >= 600px)".
enum class TFeatureSyntax { Boolean, Plain, Range };

// Checks the name and values against the feature table and builds the node, or returns null. v1
// must be set for the plain and range forms; v2 is null unless there are two comparisons, and op2
// is then 0, which tells Evaluate to test one side only.
std::unique_ptr<TTavraMediaFeature> FinishFeature(TFeatureSyntax syntax, std::string name, const TMfVal* v1,
                                                  const TMfVal* v2, int32_t op, int32_t op2) {
  auto feature = std::make_unique<TTavraMediaFeature>();
  switch (syntax) {
    case TFeatureSyntax::Boolean: {
      const TMfInfo info = LookupMediaFeature(name);
      if (!info.Known) return nullptr;
      // A keyword feature standing alone asks whether it differs from its "off" word, which is
      // no-preference where the feature has that keyword and none otherwise. So "(hover)" is true
      // for hover and false for none.
      if (info.ValueType == kMfKeyword) {
        const int32_t noPreference = StringToId("no-preference");
        bool hasNoPreference = false;
        for (int32_t k : info.Keywords) hasNoPreference = hasNoPreference || k == noPreference;
        feature->Value = static_cast<float>(hasNoPreference ? noPreference : StringToId("none"));
      }
      feature->Op = mcNotEqual;
      break;
    }
    case TFeatureSyntax::Plain: {
      // The prefix is cut off and becomes a comparison: "min-width: 600px" is stored as width with
      // >= 600. The length test makes sure a name remains, and the second letter tells min- from
      // max-.
      if (name.size() >= 5 && (name.compare(0, 4, "min-") == 0 || name.compare(0, 4, "max-") == 0)) {
        const bool isMin = name[1] == 'i';
        name = name.substr(4);
        const TMfInfo info = LookupMediaFeature(name);
        if (!info.Known || info.Kind != kMfRange || !NormaliseValue(info, *v1, feature->Value)) return nullptr;
        feature->Op = isMin ? mcGreaterEqual : mcLessEqual;
      } else {
        const TMfInfo info = LookupMediaFeature(name);
        if (!info.Known || !NormaliseValue(info, *v1, feature->Value)) return nullptr;
        feature->Op = mcEqual;
      }
      break;
    }
    case TFeatureSyntax::Range: {
      const TMfInfo info = LookupMediaFeature(name);
      if (!info.Known || info.Kind != kMfRange || !NormaliseValue(info, *v1, feature->Value)) return nullptr;
      if (v2 && !NormaliseValue(info, *v2, feature->Value2)) return nullptr;
      feature->Op = op;
      feature->Op2 = op2;
      break;
    }
  }
  feature->Name = std::move(name);
  return feature;
}

// Tries the forms in turn on the contents of one pair of parentheses. A form counts only if it
// uses up all tokens and FinishFeature accepts it.
std::unique_ptr<TTavraMediaFeature> ParseMediaFeature(const TTavraCssTokenRefs& c) {
  if (c.size() == 1 && c[0]->Kind == kCssIdent)
    return FinishFeature(TFeatureSyntax::Boolean, LowerCaseAscii(c[0]->Value), nullptr, nullptr, 0, 0);
  if (c.size() >= 3 && c[0]->Kind == kCssIdent && c[1]->Kind == ':') {
    size_t pos = 2;
    TMfVal v;
    // Once the colon form is recognised there is no second try: a bad value or leftover tokens
    // refuse the feature.
    if (!ReadMfValue(c, pos, v) || pos != c.size()) return nullptr;
    return FinishFeature(TFeatureSyntax::Plain, LowerCaseAscii(c[0]->Value), &v, nullptr, 0, 0);
  }
  if (c.size() <= 2) return nullptr;
  std::string name;
  TMfVal v1, v2;
  int32_t op = 0, op2 = 0;
  size_t pos = 0;
  // name, comparison, value
  if (ReadFeatureName(c, pos, name) && ReadComparison(c, pos, op) && ReadMfValue(c, pos, v1) && pos == c.size())
    if (auto f = FinishFeature(TFeatureSyntax::Range, name, &v1, nullptr, op, 0)) return f;
  // value, comparison, name
  pos = 0;
  // Evaluate puts the environment's value on the left of a single comparison, so the sign is
  // turned round: "600px <= width" is stored as width >= 600.
  if (ReadMfValue(c, pos, v1) && ReadComparison(c, pos, op) && ReadFeatureName(c, pos, name) && pos == c.size())
    if (auto f = FinishFeature(TFeatureSyntax::Range, name, &v1, nullptr, FlipComparison(op), 0)) return f;
  // value, comparison, name, comparison, value, both comparisons pointing the same way
  for (bool less : {true, false}) {
    // Each attempt starts from the first token again. In "400px <= width <= 800px" the first sign
    // is not turned round, because Evaluate tests Value against the environment and then the
    // environment against Value2. "400px < width > 200px" is refused, as its signs point in
    // different directions.
    pos = 0;
    auto sameWay = [less](int32_t o) {
      return less ? (o == mcLess || o == mcLessEqual) : (o == mcGreater || o == mcGreaterEqual);
    };
    if (ReadMfValue(c, pos, v1) && ReadComparison(c, pos, op) && sameWay(op) && ReadFeatureName(c, pos, name) &&
        ReadComparison(c, pos, op2) && sameWay(op2) && ReadMfValue(c, pos, v2) && pos == c.size())
      if (auto f = FinishFeature(TFeatureSyntax::Range, name, &v1, &v2, op, op2)) return f;
  }
  return nullptr;
}

// Declared ahead because conditions and parenthesised groups parse each other recursively.
std::unique_ptr<TTavraMediaCondition> ParseMediaCondition(const TTavraCssTokenRefs& list, size_t& pos,
                                                          bool orAllowed, int32_t depth);

// Reads one operand. Kind records what it turned out to be: 0 a feature, 1 a nested condition, 2
// well-formed syntax with no known meaning, which evaluates to unknown. Null means a real syntax
// error and makes the enclosing parse fail or stop.
std::unique_ptr<TTavraMediaInParens> ParseMediaInParens(const TTavraCssToken* t, int32_t depth) {
  if (!t) return nullptr;
  auto generalEnclosed = [] {
    auto p = std::make_unique<TTavraMediaInParens>();
    p->Kind = 2;
    return p;
  };
  if (t->Kind == kCssFunctionBlock) {
    if (t->Children.empty() || TokensValid(t->Children)) return generalEnclosed();
    return nullptr;
  }
  if (t->Kind != kCssParenBlock) return nullptr;
  const TTavraCssTokenRefs contents = RefsOf(t->Children);
  // Past the cap a group is not looked into: it can only be general-enclosed.
  if (depth < kMaxMediaNesting && !contents.empty()) {
    size_t pos = 0;
    // A nested condition is tried before a feature and must use all the contents. For "(width >
    // 1px)" it fails at once, since a bare word is no operand, and the feature parser gets its
    // turn.
    if (auto condition = ParseMediaCondition(contents, pos, true, depth + 1); condition && pos == contents.size()) {
      auto p = std::make_unique<TTavraMediaInParens>();
      p->Kind = 1;
      p->Condition = std::move(condition);
      return p;
    }
    if (auto feature = ParseMediaFeature(contents)) {
      auto p = std::make_unique<TTavraMediaInParens>();
      p->Kind = 0;
      p->Feature = std::move(feature);
      return p;
    }
  }
  // Something like "(foo: bar)" ends up here, so the query around it still parses and the rest of
  // its condition keeps its effect.
  if (contents.empty() || TokensValid(contents)) return generalEnclosed();
  return nullptr;
}

std::unique_ptr<TTavraMediaCondition> ParseMediaCondition(const TTavraCssTokenRefs& list, size_t& pos,
                                                          bool orAllowed, int32_t depth) {
  auto condition = std::make_unique<TTavraMediaCondition>();
  // Takes exactly one operand and returns. In "not (hover) and (color)" the part from "and" on
  // stays unread, and the caller refuses the condition for its leftover tokens.
  if (IsIdent(At(list, pos), "not")) {
    auto operand = ParseMediaInParens(At(list, pos + 1), depth);
    if (!operand) return nullptr;
    condition->Op = psid_not;
    condition->Operands.push_back(std::move(operand));
    pos += 2;
    return condition;
  }
  auto first = ParseMediaInParens(At(list, pos), depth);
  if (!first) return nullptr;
  condition->Operands.push_back(std::move(first));
  ++pos;
  // "and" and "or" cannot be mixed at one level. The loop stops at the first operator of the other
  // kind, which leaves tokens for the caller to refuse; parentheses are needed to combine them.
  bool sawAnd = false, sawOr = false;
  while (pos < list.size()) {
    const TTavraCssToken* t = list[pos];
    if (IsIdent(t, "and") && !sawOr) {
      sawAnd = true;
      condition->Op = psid_and;
    } else if (IsIdent(t, "or") && orAllowed && !sawAnd) {
      sawOr = true;
      condition->Op = psid_or;
    } else {
      break;
    }
    auto operand = ParseMediaInParens(At(list, pos + 1), depth);
    if (!operand) break;  // the operator stays unconsumed
    condition->Operands.push_back(std::move(operand));
    pos += 2;
  }
  return condition;
}

std::unique_ptr<TTavraMediaQuery> ParseMediaQuery(const TTavraCssTokenRefs& list) {
  if (list.empty()) return nullptr;
  size_t pos = 0;
  // The whole query is first tried as a bare condition, so "not (hover)" negates the condition.
  // "not screen" fails here, because screen is no operand, and is read below as a negated media
  // type.
  if (auto condition = ParseMediaCondition(list, pos, true, 0); condition && pos == list.size()) {
    auto query = std::make_unique<TTavraMediaQuery>();
    query->Negated = false;
    query->MediaType = kMediaTypeAll;
    query->Condition = std::move(condition);
    return query;
  }
  auto query = std::make_unique<TTavraMediaQuery>();
  pos = 0;
  bool negated = false;
  if (IsIdent(list[0], "not")) {
    negated = true;
    ++pos;
  } else if (IsIdent(list[0], "only")) {
    ++pos;
  }
  const TTavraCssToken* type = At(list, pos);
  if (!type || type->Kind != kCssIdent) return nullptr;
  const std::string typeName = LowerCaseAscii(type->Value);
  // These words are reserved and cannot name a media type, so "only and (color)" is refused.
  if (InKeywordList(typeName, "only;not;and;or;layer", ';')) return nullptr;
  query->Negated = negated;
  // Stores the list position plus one. A word that is not in the list gives -1 + 1 = 0 and is
  // still a readable query.
  query->MediaType = KeywordIndex(typeName, kMediaTypeList, -1, ';') + 1;
  ++pos;
  if (pos == list.size()) return query;
  if (!IsIdent(list[pos], "and")) return nullptr;
  ++pos;
  // After a media type "or" is not allowed at the top level: "screen and (hover) or (color)"
  // leaves tokens unread and is refused.
  auto condition = ParseMediaCondition(list, pos, false, 0);
  if (!condition || pos != list.size()) return nullptr;
  query->Condition = std::move(condition);
  return query;
}

}  // namespace

// Unknown stays unknown, so negating syntax that is not understood does not make it match.
uint8_t Not3(uint8_t a) { return a == kMediaTrue ? kMediaFalse : a == kMediaFalse ? kMediaTrue : kMediaUnknown; }

// False wins over unknown, since no value of the other operand could make the result true.
uint8_t And3(uint8_t a, uint8_t b) {
  if (a == kMediaFalse || b == kMediaFalse) return kMediaFalse;
  if (a == kMediaTrue && b == kMediaTrue) return kMediaTrue;
  return kMediaUnknown;
}

// Mirrors And3: true wins over unknown, and the result is false only when both operands are.
uint8_t Or3(uint8_t a, uint8_t b) {
  if (a == kMediaTrue || b == kMediaTrue) return kMediaTrue;
  if (a == kMediaFalse && b == kMediaFalse) return kMediaFalse;
  return kMediaUnknown;
}

bool CompareMedia(int32_t code, double a, double b) {
  // Values closer than 0.00001 count as equal, because stored values are floats while the
  // environment's ratios are computed as doubles: 16/9 differs slightly between the two. The
  // strict signs go on to the exact comparison. Two infinities give a NaN difference, skip this
  // block and are found equal in the switch.
  if (std::fabs(a - b) < 1e-5) {
    if (code == mcLessEqual || code == mcGreaterEqual || code == mcEqual) return true;
    if (code == mcNotEqual) return false;
  }
  switch (code) {
    case mcLess: return a < b;
    case mcLessEqual: return a <= b;
    case mcEqual: return a == b;
    case mcGreaterEqual: return a >= b;
    case mcGreater: return a > b;
    case mcNotEqual: return a != b;
    default: return false;
  }
}

// Gives the sign for swapped operands; equality reads the same both ways and comes back unchanged.
int32_t FlipComparison(int32_t code) {
  switch (code) {
    case mcLess: return mcGreater;
    case mcGreater: return mcLess;
    case mcLessEqual: return mcGreaterEqual;
    case mcGreaterEqual: return mcLessEqual;
    default: return code;
  }
}

// Returns a copy, and for an unlisted name a default record, so callers have to test Known before
// using the rest.
TMfInfo LookupMediaFeature(std::string_view name) {
  const auto& table = FeatureTable();
  const auto it = table.find(LowerCaseAscii(name));
  return it == table.end() ? TMfInfo{} : it->second;
}

bool TTavraMediaFeature::Evaluate(const TTavraMediaFeatures& features) const {
  double x = 0;
  // A feature without a value in this environment is false whatever the comparison, even for "not
  // equal".
  if (!EnvironmentValue(Name, features, x)) return false;
  // The two-sided form reads from left to right: with 400 <= width <= 800 and a width of 600, both
  // 400 <= 600 and 600 <= 800 must hold.
  if (Op2 != 0) return CompareMedia(Op, Value, x) && CompareMedia(Op2, x, Value2);
  return CompareMedia(Op, x, Value);
}

TTavraMediaInParens::TTavraMediaInParens() = default;
TTavraMediaInParens::~TTavraMediaInParens() = default;

uint8_t TTavraMediaInParens::Evaluate(const TTavraMediaFeatures& features) const {
  switch (Kind) {
    case 0: return Feature ? (Feature->Evaluate(features) ? kMediaTrue : kMediaFalse) : kMediaUnknown;
    case 1: return Condition ? Condition->Evaluate(features) : kMediaUnknown;
    default: return kMediaUnknown;
  }
}

// Starting as "and" lets a condition with a single operand and no operator evaluate to just that
// operand.
TTavraMediaCondition::TTavraMediaCondition() : Op(psid_and) {}

uint8_t TTavraMediaCondition::Evaluate(const TTavraMediaFeatures& features) const {
  if (Op == psid_not) return Operands.empty() ? kMediaUnknown : Not3(Operands[0]->Evaluate(features));
  if (Op == psid_and) {
    // Starts from the value that does not affect And3. False is final, so the remaining operands
    // need not be evaluated; the "or" branch below does the same with true.
    uint8_t r = kMediaTrue;
    for (const auto& o : Operands) {
      r = And3(r, o->Evaluate(features));
      if (r == kMediaFalse) break;
    }
    return r;
  }
  if (Op == psid_or) {
    uint8_t r = kMediaFalse;
    for (const auto& o : Operands) {
      r = Or3(r, o->Evaluate(features));
      if (r == kMediaTrue) break;
    }
    return r;
  }
  return kMediaFalse;
}

// Negation covers the type and the condition together: "not print" is true on a screen, and an
// unknown condition remains unknown when negated.
uint8_t TTavraMediaQuery::Evaluate(const TTavraMediaFeatures& features) const {
  const bool typeMatches =
      MediaType == kMediaTypeAll ||
      ((MediaType == kMediaTypePrint || MediaType == kMediaTypeScreen) && MediaType == features.MediaType);
  uint8_t r = typeMatches ? kMediaTrue : kMediaFalse;
  // The condition is evaluated only if the type matches. And3 with true returns the other operand,
  // unknown included.
  if (typeMatches && Condition) r = And3(kMediaTrue, Condition->Evaluate(features));
  return Negated ? Not3(r) : r;
}

// An empty list matches everything. Otherwise one true query is enough, and this is where unknown
// finally counts as no match.
bool TTavraMediaQueryList::Evaluate(const TTavraMediaFeatures& features) const {
  if (Queries.empty()) return true;
  uint8_t r = kMediaFalse;
  for (const auto& q : Queries) {
    r = Or3(r, q->Evaluate(features));
    if (r == kMediaTrue) break;
  }
  return r == kMediaTrue;
}

// The lists are plain pointers and are deleted only if this object owns them; otherwise they must
// stay alive for as long as it is evaluated.
TTavraMediaQueryListList::~TTavraMediaQueryListList() {
  if (owning_)
    for (TTavraMediaQueryList* list : Lists) delete list;
}

// All lists have to match, while inside a list one query suffices. With no lists at all the result
// is true.
bool TTavraMediaQueryListList::WouldMatch(const TTavraMediaFeatures& features) const {
  for (const TTavraMediaQueryList* list : Lists)
    if (!list->Evaluate(features)) return false;
  return true;
}

// Returns whether the result changed since the last call, not the result itself, which is kept in
// matches_. WouldMatch gives the result without touching that state.
bool TTavraMediaQueryListList::Evaluate(const TTavraMediaFeatures& features) {
  const bool matches = WouldMatch(features);
  const bool changed = matches != matches_;
  matches_ = matches;
  return changed;
}

std::unique_ptr<TTavraMediaQueryList> ParseMediaQueryList(std::string_view text) {
  return ParseMediaQueryListTokens(TokenizeCss(text));
}

std::unique_ptr<TTavraMediaQueryList> ParseMediaQueryListTokens(const TTavraCssTokenList& tokens) {
  // Nesting and stripping rewrite the token list, so they work on a copy and leave the caller's
  // tokens alone. Nesting comes before the split, so that commas inside parentheses do not
  // separate queries.
  TTavraCssTokenList copy;
  CopyCssTokens(&tokens, copy);
  NestCssTokens(copy);
  // A blank between "<" or ">" and "=" stays, so "< =" is not read as "<=".
  StripWhitespaceTokens(copy, [](const TTavraCssToken* before, const TTavraCssToken* after) {
    return before && after && (before->Kind == '<' || before->Kind == '>') && after->Kind == '=';
  });
  auto list = std::make_unique<TTavraMediaQueryList>();
  // Blank text gives a list without queries, which matches.
  if (copy.empty()) return list;
  for (const TTavraCssTokenRefs& part : SplitTokensAtCommas(copy)) {
    auto query = ParseMediaQuery(part);
    // An unreadable query is replaced by a default one and keeps its place, so its neighbours
    // still count. Dropping it could leave the list empty, and an empty list would match
    // everything.
    list->Queries.push_back(query ? std::move(query) : std::make_unique<TTavraMediaQuery>());
  }
  return list;
}

}  // namespace tavra
