// Reading calc(), min(), max() and clamp() from component-value tokens. Every level of
// nesting is one bounded step of recursion (kMaxCalcNesting), sums and products are read
// in loops, and every arithmetic step is clamped, so no input can overflow the stack or
// produce an infinity.
#include <algorithm>
#include <cmath>

#include "tavra/css/lengths.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

// Shared by all readers and set through TTavraCalcContextScope. While it is null, absolute units
// still work but font and viewport units are refused. The pointer is not owned, so the context
// must outlive its scope.
const TTavraCalcContext* gCalcContext = nullptr;

// Two values at this limit multiply to 1e60, well inside a double, and the limit itself still fits
// a float.
constexpr double kCalcLimit = 1e30;

// NaN is tested first because clamp would hand it back unchanged; an infinity becomes the limit
// with its sign.
double Limit(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, -kCalcLimit, kCalcLimit);
}

// An intermediate result: pixels plus a percentage, or a bare number (in Px).
struct TCalcSum {
  double Px = 0;
  double Pct = 0;
  // Tells 2 from 2px, which both store 2 in Px. A bare value has no percentage part.
  bool Bare = false;
};

// Recursive descent over one token list: Sum reads Terms, Term reads Factors, and a Factor is an
// Operand or a nested block read by a new reader with its own position. After a false result the
// output may be half written, so callers drop it.
class TCalcReader {
 public:
  TCalcReader(const TTavraCssTokenList& tokens, int32_t depth) : tokens_(tokens), depth_(depth) {}

  // Stops with success at the first token that is not plus or minus and leaves it to the caller,
  // which is how ParseMathFunction finds its commas. For 10px + 50% - 4px the result is 6 pixels
  // and 50 percent.
  bool Sum(TCalcSum& out) {
    if (!Term(out)) return false;
    for (;;) {
      const TTavraCssToken* t = Peek();
      if (!t || (t->Kind != '+' && t->Kind != '-')) return true;
      // Moving the position does not disturb t, which points at the token itself and is read again
      // below for the sign.
      ++pos_;
      TCalcSum right;
      if (!Term(right)) return false;
      // A bare number may join a length only if it is zero: 0 + 5px gives 5px, but 1 + 5px fails.
      if (out.Bare != right.Bare) {
        if ((out.Bare && out.Px != 0) || (right.Bare && right.Px != 0)) return false;
        out.Bare = false;
      }
      const double sign = t->Kind == '+' ? 1 : -1;
      out.Px = Limit(out.Px + sign * right.Px);
      out.Pct = Limit(out.Pct + sign * right.Pct);
    }
  }

  // The next token that is not white space, or null at the end.
  const TTavraCssToken* Peek() {
    while (pos_ < tokens_.size() && tokens_[pos_]->Kind == kCssWhitespace) ++pos_;
    return pos_ < tokens_.size() ? tokens_[pos_].get() : nullptr;
  }
  // Call it after Peek, which has already moved past white space, so that the token seen is the
  // one skipped.
  void Skip() { ++pos_; }

 private:
  bool Term(TCalcSum& out) {
    if (!Factor(out)) return false;
    for (;;) {
      const TTavraCssToken* t = Peek();
      if (!t || (t->Kind != '*' && t->Kind != '/')) return true;
      ++pos_;
      TCalcSum right;
      if (!Factor(right)) return false;
      if (t->Kind == '*') {
        if (right.Bare) {
          out.Px = Limit(out.Px * right.Px);
          out.Pct = Limit(out.Pct * right.Px);
        } else if (out.Bare) {
          // The number is saved first because Px is overwritten before the percentage is scaled by
          // it: 2 * 3px gives 6px.
          const double n = out.Px;
          out.Px = Limit(right.Px * n);
          out.Pct = Limit(right.Pct * n);
          out.Bare = false;
        } else {
          // Neither side is a plain number, and a length times a length is not a length.
          return false;
        }
      } else {
        // Only a plain, nonzero number can divide, so 10px / 2px fails as well as 10px / 0.
        if (!right.Bare || right.Px == 0) return false;
        out.Px = Limit(out.Px / right.Px);
        out.Pct = Limit(out.Pct / right.Px);
      }
    }
  }

  bool Factor(TCalcSum& out) {
    const TTavraCssToken* t = Peek();
    if (!t) return false;
    const bool nested = t->Kind == kCssParenBlock || (t->Kind == kCssFunctionBlock && SameAsLowerAscii(t->Value, "calc"));
    if (nested) {
      // The outermost reader has depth 0, so kMaxCalcNesting levels of blocks are read and one
      // more is refused.
      if (depth_ >= kMaxCalcNesting) return false;
      TCalcReader inner(t->Children, depth_ + 1);
      if (!inner.Sum(out)) return false;
      ++pos_;
      return true;
    }
    if (!Operand(*t, out)) return false;
    ++pos_;
    return true;
  }

  // Percentages stay apart since their base is unknown here, while lengths become pixels at 96 to
  // the inch: 72pt, 2.54cm and 1in all give 96.
  static bool Operand(const TTavraCssToken& t, TCalcSum& out) {
    out = TCalcSum();
    const double v = t.Number;
    if (t.Kind == kCssPercentage) {
      out.Pct = v;
      return true;
    }
    if (t.Kind == kCssNumber) {
      out.Px = v;
      out.Bare = true;
      return true;
    }
    if (t.Kind != kCssDimension) return false;
    const std::string unit = LowerCaseAscii(t.Value);
    double px;
    if (unit == "px") px = v;
    else if (unit == "pt") px = v * 96.0 / 72.0;
    else if (unit == "in") px = v * 96.0;
    else if (unit == "cm") px = v * 96.0 / 2.54;
    else if (unit == "mm") px = v * 96.0 / 25.4;
    else if (unit == "pc") px = v * 96.0 / 6.0;
    else {
      // Only units that need a font or viewport size get this far. An ex or ch size of zero counts
      // as unknown and falls through to the refusal.
      const TTavraCalcContext* c = gCalcContext;
      if (!c) return false;
      if (unit == "em") px = v * c->FontSize;
      else if (unit == "rem") px = v * c->RootFontSize;
      else if (unit == "ex" && c->ExSize != 0) px = v * c->ExSize;
      else if (unit == "ch" && c->ChSize != 0) px = v * c->ChSize;
      else if (unit == "vw") px = v * c->ViewportWidth / 100.0;
      else if (unit == "vh") px = v * c->ViewportHeight / 100.0;
      else if (unit == "vmin") px = v * std::min(c->ViewportWidth, c->ViewportHeight) / 100.0;
      else if (unit == "vmax") px = v * std::max(c->ViewportWidth, c->ViewportHeight) / 100.0;
      else return false;
    }
    out.Px = Limit(px);
    return true;
  }

  const TTavraCssTokenList& tokens_;
  int32_t depth_;
  size_t pos_ = 0;
};

}  // namespace

const TTavraCalcContext* CurrentCalcContext() { return gCalcContext; }

// Keeps the earlier context for the destructor to put back, so scopes nest and must end in reverse
// order. A null context switches relative units off meanwhile.
TTavraCalcContextScope::TTavraCalcContextScope(const TTavraCalcContext* context) : previous_(gCalcContext) {
  gCalcContext = context;
}
TTavraCalcContextScope::~TTavraCalcContextScope() { gCalcContext = previous_; }

bool ParseCalc(const TTavraCssTokenList& tokens, bool nonNegative, bool numbersAllowed, TTavraCssLength& length) {
  if (tokens.empty()) return false;
  TCalcReader reader(tokens, 0);
  TCalcSum sum;
  if (!reader.Sum(sum)) return false;
  double px = std::clamp(sum.Px, -10000000.0, 10000000.0);
  double pct = std::clamp(sum.Pct, -10000000.0, 10000000.0);
  // Parts of opposite sign are kept, as in 50% - 10px, because the sign of the result depends on
  // the size the percentage is taken of.
  if (nonNegative && px <= 0 && pct <= 0) px = pct = 0;
  // A bare zero skips this branch and is stored as a length, even where numbers are not allowed.
  if (sum.Bare && px != 0) {
    if (!numbersAllowed) return false;
    length = MakeCssLength(cssUnitsNone, static_cast<float>(px));
    return true;
  }
  length = MakeCalcLength(static_cast<float>(px), static_cast<float>(pct));
  return true;
}

bool IsMathFunctionName(std::string_view name) {
  return SameAsLowerAscii(name, "min") || SameAsLowerAscii(name, "max") || SameAsLowerAscii(name, "clamp");
}

bool ParseMathFunction(std::string_view name, const TTavraCssTokenList& tokens, TTavraCssLength& length) {
  TTavraMathKind kind;
  if (SameAsLowerAscii(name, "min")) kind = mkMin;
  else if (SameAsLowerAscii(name, "max")) kind = mkMax;
  else if (SameAsLowerAscii(name, "clamp")) kind = mkClamp;
  else return false;
  if (tokens.empty()) return false;

  TCalcReader reader(tokens, 0);
  std::vector<TCalcSum> args;
  for (;;) {
    TCalcSum sum;
    if (!reader.Sum(sum)) return false;
    args.push_back(sum);
    // Stops early, so a long argument list is not collected only to be refused.
    if (kind == mkClamp && args.size() > 3) return false;
    const TTavraCssToken* next = reader.Peek();
    if (!next) break;
    if (next->Kind != ',') return false;
    reader.Skip();
  }

  // Parallel lists: entry i of both together is one argument.
  std::vector<float> px, pct;
  if (kind == mkClamp) {
    if (args.size() != 3) return false;
    // The three arguments have different roles, so their order is kept and nothing is folded.
    for (const auto& a : args) {
      px.push_back(static_cast<float>(a.Px));
      pct.push_back(static_cast<float>(a.Pct));
    }
    length = MakeMathLength(kind, px, pct);
    return true;
  }
  // Pixel-only and percentage-only arguments fold into one each; mixed ones stay.
  auto better = [&](double a, double b) { return kind == mkMin ? std::min(a, b) : std::max(a, b); };
  bool havePx = false, havePct = false;
  double foldedPx = 0, foldedPct = 0;
  // For min(10px, 20px, 50%, 30%) this leaves 10px and 30%, two entries in place of four.
  for (const auto& a : args) {
    if (a.Pct == 0) {
      foldedPx = havePx ? better(foldedPx, a.Px) : a.Px;
      havePx = true;
    } else if (a.Px == 0) {
      foldedPct = havePct ? better(foldedPct, a.Pct) : a.Pct;
      havePct = true;
    } else {
      if (px.size() == 3) return false;
      px.push_back(static_cast<float>(a.Px));
      pct.push_back(static_cast<float>(a.Pct));
    }
  }
  if (havePx) {
    px.push_back(static_cast<float>(foldedPx));
    pct.push_back(0);
  }
  if (havePct) {
    px.push_back(0);
    pct.push_back(static_cast<float>(foldedPct));
  }
  // The folded entries count towards the three as well: two mixed arguments plus a pixel and a
  // percentage one make four and fail.
  if (px.empty() || px.size() > 3) return false;
  length = MakeMathLength(kind, px, pct);
  return true;
}

}  // namespace tavra
