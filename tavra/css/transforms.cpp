/*
 * Turns the text of transform and transform-origin into values for computed style. The property
 * readers registered at the end store each declaration as text, and for transform they also run
 * the list parser and attach its result. The list parser finds each function's name and closing
 * parenthesis, splits the arguments at top-level commas, and passes them to the number, length and
 * angle readers. Those readers give zero for text they cannot read, so one bad argument does not
 * stop the list.
 */
#include "tavra/css/transforms.h"

#include <cmath>

#include "tavra/css/cssparser.h"
#include "tavra/css/style.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is signed
// and so counting as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Sign, digits with at most one dot (at least one digit), optional exponent with digits.
bool IsWholeNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the dot share one count, so "5." and ".5" pass but "." and "+" do not.
  size_t digits = 0;
  while (i < s.size() && IsDigitChar(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigitChar(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigitChar(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// The words are views into text, so the caller's string must outlive them.
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A missing argument reads as 0, the same as an unreadable one.
float Arg(const TTavraArgArray& args, size_t i) { return i < args.size() ? ParseNumberOrZero(args[i]) : 0.0f; }

}  // namespace

// value is written only on success, so callers can preset a fallback.
bool ParseCssNumber(std::string_view text, float& value) {
  std::string s(TrimBlank(text));
  if (s.empty()) return false;
  if (s[0] == '.') s.insert(0, "0");
  else if (s.size() > 1 && (s[0] == '-' || s[0] == '+') && s[1] == '.') s.insert(1, "0");
  if (!IsWholeNumber(s)) return false;
  value = static_cast<float>(CssNumberValue(s));
  return true;
}

void SplitNumberAndUnit(std::string_view text, std::string& number, std::string& unit) {
  const std::string_view s = TrimBlank(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && (IsDigitChar(s[i]) || s[i] == '.')) ++i;
  // An "e" belongs to the number only if digits follow: "2e3px" splits into "2e3" and "px", while
  // "1.5em" stops at "1.5" and keeps "em" as its unit. A run with too many dots, such as "1.2.3",
  // is left for ParseCssNumber to reject.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsDigitChar(s[j])) {
      while (j < s.size() && IsDigitChar(s[j])) ++j;
      i = j;
    }
  }
  number = std::string(s.substr(0, i));
  unit = LowerCaseAscii(TrimBlank(s.substr(i)));
}

TTavraCssLength ParseTransformLength(std::string_view text) {
  TTavraCssLength length = MakeCssLength(cssUnitsPx, 0);
  std::string number, unit;
  SplitNumberAndUnit(text, number, unit);
  float value = 0;
  if (!ParseCssNumber(number, value)) return length;
  // The position in this list is cast straight to TTavraCssUnits, so the two must keep the same
  // order. "2em" gives index 5; "none" at 0 and the -1 of an unknown unit both fall back to px.
  const int32_t index = KeywordIndex(unit, "none;%;in;cm;mm;em;ex;pt;pc;px;vw;vh;vmin;vmax;rem;ch;fr;cqw;cqh;cqi;cqb;cqmin;cqmax", -1, ';');
  const TTavraCssUnits units = index >= 1 ? static_cast<TTavraCssUnits>(index) : cssUnitsPx;
  return MakeCssLength(units, value);
}

float ParseNumberOrZero(std::string_view text) {
  float value = 0;
  return ParseCssNumber(TrimBlank(text), value) ? value : 0.0f;
}

float ParseAngleDegrees(std::string_view text) {
  std::string number, unit;
  SplitNumberAndUnit(text, number, unit);
  float value = 0;
  if (!ParseCssNumber(number, value)) return 0;
  // 0.25turn gives 90, and so does 100grad. A unit not tested here falls through and counts as
  // degrees.
  if (unit == "rad") return static_cast<float>(value * 180.0 / M_PI);
  if (unit == "turn") return value * 360.0f;
  if (unit == "grad") return value * 0.9f;
  return value;
}

void SplitTransformArgs(std::string_view text, TTavraArgArray& args) {
  args.clear();
  if (TrimBlank(text).empty()) return;
  int64_t depth = 0;
  size_t start = 0;
  // Empty pieces are dropped, not kept as blanks, so "1,,2" yields two arguments and the later one
  // moves up.
  auto take = [&](size_t end) {
    const std::string_view piece = TrimBlank(text.substr(start, end - start));
    if (!piece.empty()) args.emplace_back(piece);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // "10px, calc(1px, 2px)" gives two pieces, as the inner comma sits at depth 1. A stray closing
    // parenthesis takes the depth below zero; testing for <= 0 lets later commas still cut.
    if (text[i] == '(') ++depth;
    else if (text[i] == ')') --depth;
    else if (text[i] == ',' && depth <= 0) {
      take(i);
      start = i + 1;
    }
  }
  take(text.size());
}

void ParseTransformList(std::string_view text, TTavraTransformOps& ops) {
  ops.clear();
  const std::string s = LowerCaseAscii(text);
  size_t pos = 0;
  TTavraArgArray args;
  while (true) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == ',')) ++pos;
    if (pos >= s.size()) break;
    const size_t open = s.find('(', pos);
    // Trailing text without a parenthesis ends the parse; operations already read are kept.
    if (open == std::string::npos) break;
    // Everything up to the parenthesis is the name, so "rotate (45deg)" works, while a stray word
    // in front makes the whole function unknown.
    const std::string name(TrimBlank(std::string_view(s).substr(pos, open - pos)));
    size_t i = open + 1;
    // Looks for the parenthesis that closes this function, past nested ones. If it is missing, i
    // stops at the end of the text and the rest counts as arguments.
    int64_t depth = 1;
    for (; i < s.size(); ++i) {
      if (s[i] == '(') ++depth;
      else if (s[i] == ')' && --depth == 0) break;
    }
    SplitTransformArgs(std::string_view(s).substr(open + 1, i - open - 1), args);
    // Must advance before the branches, because their continue statements go straight back to the
    // loop head.
    pos = i < s.size() ? i + 1 : s.size();

    TTavraTransformOp op;
    if (name == "translate" || name == "translatex" || name == "translatey" || name == "translate3d") {
      op.Kind = tkTranslate;
      op.TranslateX = MakeCssLength(cssUnitsPx, 0);
      op.TranslateY = MakeCssLength(cssUnitsPx, 0);
      if (name == "translatey") {
        if (!args.empty()) op.TranslateY = ParseTransformLength(args[0]);
      } else {
        if (!args.empty()) op.TranslateX = ParseTransformLength(args[0]);
        // A single argument leaves y at 0px; the z of translate3d is ignored.
        if (name != "translatex" && args.size() > 1) op.TranslateY = ParseTransformLength(args[1]);
      }
    } else if (name == "scale" || name == "scalex" || name == "scaley" || name == "scale3d") {
      op.Kind = tkScale;
      op.A = op.B = 1;
      if (name == "scalex") {
        op.A = Arg(args, 0);
      } else if (name == "scaley") {
        op.B = Arg(args, 0);
      } else {
        op.A = Arg(args, 0);
        // One factor scales both axes: scale(2) gives 2 and 2.
        op.B = args.size() > 1 ? Arg(args, 1) : op.A;
      }
    } else if (name == "rotate" || name == "rotatez") {
      op.Kind = tkRotate;
      op.A = args.empty() ? 0 : ParseAngleDegrees(args[0]);
    } else if (name == "rotate3d") {
      if (args.size() < 4) continue;
      const float x = Arg(args, 0), y = Arg(args, 1), z = Arg(args, 2);
      // Only an axis along z keeps the turn in the plane. Its length does not matter but its sign
      // does: (0, 0, -1, 30deg) becomes -30 degrees.
      if (x != 0 || y != 0 || z == 0) continue;
      op.Kind = tkRotate;
      op.A = ParseAngleDegrees(args[3]);
      if (z < 0) op.A = -op.A;
    } else if (name == "rotatex" || name == "rotatey") {
      op.Kind = tkScale;
      op.A = op.B = 1;
      // Seen flat, a turn about one axis shortens the other by the cosine: rotatex(60deg) gives a
      // y factor of 0.5, and rotatex(180deg) gives -1, a mirror image.
      const float c = static_cast<float>(std::cos((args.empty() ? 0.0 : ParseAngleDegrees(args[0])) * M_PI / 180.0));
      if (name == "rotatex") op.B = c;
      else op.A = c;
    } else if (name == "skew" || name == "skewx" || name == "skewy") {
      op.Kind = tkSkew;
      if (name == "skewy") {
        op.B = args.empty() ? 0 : ParseAngleDegrees(args[0]);
      } else {
        op.A = args.empty() ? 0 : ParseAngleDegrees(args[0]);
        if (name == "skew" && args.size() > 1) op.B = ParseAngleDegrees(args[1]);
      }
    } else if (name == "matrix") {
      if (args.size() < 6) continue;
      op.Kind = tkMatrix;
      op.A = Arg(args, 0), op.B = Arg(args, 1), op.C = Arg(args, 2);
      op.D = Arg(args, 3), op.E = Arg(args, 4), op.F = Arg(args, 5);
    } else if (name == "matrix3d") {
      if (args.size() < 16) continue;
      op.Kind = tkMatrix;
      // The sixteen values run column by column, so 0, 1, 4 and 5 hold the 2D part, and 12 and 13
      // the x and y shift.
      op.A = Arg(args, 0), op.B = Arg(args, 1), op.C = Arg(args, 4);
      op.D = Arg(args, 5), op.E = Arg(args, 12), op.F = Arg(args, 13);
    } else {
      continue;
    }
    ops.push_back(op);
  }
}

TTavraCssLength ParseOriginKeyword(std::string_view word) {
  if (word == "left" || word == "top") return MakeCssLength(cssUnitsPercentage, 0);
  if (word == "right" || word == "bottom") return MakeCssLength(cssUnitsPercentage, 100);
  if (word == "center") return MakeCssLength(cssUnitsPercentage, 50);
  return ParseTransformLength(word);
}

void ParseTransformOrigin(std::string_view text, TTavraCssLength& x, TTavraCssLength& y) {
  x = MakeCssLength(cssUnitsPercentage, 50);
  y = MakeCssLength(cssUnitsPercentage, 50);
  const std::string s = LowerCaseAscii(TrimBlank(text));
  if (s.empty()) return;
  const std::vector<std::string_view> words = SplitWords(s);
  if (words.empty()) return;
  // One word sets one axis and the other stays at 50%: "top" and "bottom" set y, anything else,
  // such as "center" or a length, sets x.
  if (words.size() == 1) {
    if (words[0] == "top" || words[0] == "bottom") y = ParseOriginKeyword(words[0]);
    else x = ParseOriginKeyword(words[0]);
    return;
  }
  // Either word can reveal vertical-first order: "top 20px" and "center left" are swapped so that
  // x takes the second word, while "center top" is already in order. A third word is ignored.
  const bool swapped = words[0] == "top" || words[0] == "bottom" || words[1] == "left" || words[1] == "right";
  x = ParseOriginKeyword(swapped ? words[1] : words[0]);
  y = ParseOriginKeyword(swapped ? words[0] : words[1]);
}

void RegisterTransformReaders() {
  for (int32_t id : {static_cast<int32_t>(psid_transform), static_cast<int32_t>(psid_transform_origin)})
    RegisterPropertyReader(id, [](TTavraStyle& style, const TTavraDeclarationInput& in) {
      TTavraPropertyValue value = MakeStringValue(CssTokensToText(in.Tokens, 0, -1, true), in.Important);
      // transform-origin keeps only its text, which ParseTransformOrigin reads.
      if (in.Id == psid_transform) {
        // Parsed here once; every element the declaration reaches shares the list.
        auto ops = std::make_shared<TTavraTransformOps>();
        ParseTransformList(value.Text.str(), *ops);
        value.TransformOps = std::move(ops);
      }
      style.AddValue(in.Id, std::move(value));
      return true;
    });
}

}  // namespace tavra
