/*
 * Checks the CSS tokenizer against a JSON corpus and against hand-written cases. Corpus tokens and
 * the tokenizer's own are both turned into TNeutral records, so two token models can be compared
 * as plain vectors and printed when they differ. The corpus runs twice: once through TokenizeCss,
 * and once through a stream reading the string in place, whose result must equal TokenizeCss on
 * the same text. The remaining tests pin token kinds, number limits, progress over malformed
 * UTF-8, and the size and copy behaviour of the token record and its texts.
 */
#include "tavra/css/csstokens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace tavra {
namespace {

using nlohmann::json;

// One token in a neutral notation both sides are turned into.
struct TNeutral {
  // raw stays empty on both sides when sources are not to be compared, so operator== needs no
  // separate flag for it.
  std::string type, value, extra, raw;
  double number = 0;
  // number counts only while this is set; otherwise equality and printing pass over it.
  bool hasNumber = false;
  bool operator==(const TNeutral& o) const {
    if (type != o.type || value != o.value || extra != o.extra || raw != o.raw || hasNumber != o.hasNumber) return false;
    if (!hasNumber) return true;
    // The tolerance grows with the right-hand number and never falls below 1e-6: against 1000 a
    // difference of 0.001 passes, against 0.5 only 0.000001. The expected value therefore belongs
    // on the right.
    return std::fabs(number - o.number) <= 1e-6 * std::max(1.0, std::fabs(o.number));
  }
};

// GoogleTest prints the elements of unequal vectors through this operator. A dimension 1.5em with
// its source shows as dimension(em,number,1.5)[1.5em].
std::ostream& operator<<(std::ostream& os, const TNeutral& t) {
  os << t.type << "(" << t.value;
  if (!t.extra.empty()) os << "," << t.extra;
  if (t.hasNumber) os << "," << t.number;
  return os << ")[" << t.raw << "]";
}

// Encodes a code point by hand, since the corpus gives delimiters as text while a token keeps them
// as an integer kind. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give
// E2 82 AC.
std::string DelimText(int32_t kind) {
  std::string s;
  if (kind < 0x80) s.push_back(static_cast<char>(kind));
  else {
    // Non-ASCII delimiters as UTF-8.
    if (kind < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (kind >> 6)));
      s.push_back(static_cast<char>(0x80 | (kind & 0x3F)));
    } else if (kind < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (kind >> 12)));
      s.push_back(static_cast<char>(0x80 | ((kind >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (kind & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (kind >> 18)));
      s.push_back(static_cast<char>(0x80 | ((kind >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((kind >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (kind & 0x3F)));
    }
  }
  return s;
}

// Type names here must match what FromCorpus is left with after cutting "-token", including the
// capitals of CDO and CDC.
std::vector<TNeutral> FromOurs(const TTavraCssTokenList& tokens, bool withRaw) {
  std::vector<TNeutral> out;
  for (const auto& t : tokens) {
    TNeutral n;
    if (withRaw) n.raw = t->Source;
    switch (t->Kind) {
      case kCssWhitespace: n.type = "whitespace"; break;
      case kCssIdent: n.type = "ident", n.value = t->Value; break;
      case kCssFunction: n.type = "function", n.value = t->Value; break;
      case kCssAtKeyword: n.type = "at-keyword", n.value = t->Value; break;
      case kCssHash: n.type = "hash", n.value = t->Value, n.extra = t->HashIsId ? "id" : "unrestricted"; break;
      case kCssString: n.type = "string", n.value = t->Value; break;
      case kCssBadString: n.type = "bad-string"; break;
      case kCssUrl: n.type = "url", n.value = t->Value; break;
      case kCssBadUrl: n.type = "bad-url"; break;
      case kCssCdo: n.type = "CDO"; break;
      case kCssCdc: n.type = "CDC"; break;
      case kCssNumber:
        n.type = "number", n.extra = t->NumberType ? "number" : "integer", n.number = t->Number, n.hasNumber = true;
        break;
      case kCssPercentage: n.type = "percentage", n.number = t->Number, n.hasNumber = true; break;
      case kCssDimension:
        n.type = "dimension", n.value = t->Value, n.extra = t->NumberType ? "number" : "integer";
        n.number = t->Number, n.hasNumber = true;
        break;
      // A single-character token has its code point as its kind, so brackets, comma, colon and
      // semicolon land here together with true delimiters.
      default: n.type = "delim", n.value = DelimText(t->Kind); break;
    }
    out.push_back(n);
  }
  return out;
}

std::vector<TNeutral> FromCorpus(const json& tokens, bool withRaw) {
  // The corpus has separate types for these nine characters. They are folded into "delim" because
  // FromOurs cannot tell them from other single characters.
  static const std::map<std::string, std::string> delims = {
      {"(-token", "("}, {")-token", ")"}, {"[-token", "["}, {"]-token", "]"}, {"{-token", "{"},
      {"}-token", "}"}, {"comma-token", ","}, {"colon-token", ":"}, {"semicolon-token", ";"}};
  std::vector<TNeutral> out;
  for (const auto& t : tokens) {
    const std::string type = t["type"];
    if (type == "comment") continue;
    TNeutral n;
    if (withRaw) n.raw = t["raw"];
    const json& s = t["structured"];
    if (delims.count(type)) {
      n.type = "delim", n.value = delims.at(type);
    } else {
      // The suffix is six characters long, so "ident-token" of 11 keeps its first 5.
      n.type = type.substr(0, type.size() - 6);  // without "-token"
      if (n.type == "delim") n.value = s["value"];
      if (n.type == "ident" || n.type == "function" || n.type == "at-keyword" || n.type == "string" || n.type == "url")
        n.value = s["value"];
      if (n.type == "hash") n.value = s["value"], n.extra = s["type"];
      if (n.type == "number" || n.type == "dimension") n.extra = s["type"];
      if (n.type == "dimension") n.value = s["unit"];
      if (n.type == "number" || n.type == "percentage" || n.type == "dimension") {
        n.number = s["value"].get<double>();
        n.hasNumber = true;
      }
    }
    out.push_back(n);
  }
  return out;
}

// Corpus cases whose expected tokens this tokenizer deliberately does not give.
constexpr const char* kNameCodePoints =
    "every code point from U+0080 up is a name code point here (the corpus follows a newer rule with fixed ranges)";
constexpr const char* kUrlFunctionSource =
    "before a quoted url() argument exactly one whitespace token is left, the rest stays in the function's source";
// Keyed by corpus case name, with the reason as value. Only the key is looked up; the reason is
// there for the reader.
const std::map<std::string, std::string> kDifferent = {
    {"tests/fuzz/b69ece36-057f-4450-9423-a1661787bce6", kNameCodePoints},
    {"tests/ident/0007", kNameCodePoints},
    {"tests/ident/0008", kNameCodePoints},
    {"tests/ident-like/0006", kUrlFunctionSource},
    {"tests/ident-like/0007", kUrlFunctionSource},
};

// If the file cannot be read, json::parse throws on the empty input, so the calling test fails
// instead of passing with no cases.
json LoadCorpus() {
  std::ifstream in(std::filesystem::path(PELMOR_SOURCE_DIR) / "tests/data/css-tokenizer-tests/corpus.json");
  return json::parse(in);
}

TEST(CssTokens, PassTheTokenizerCorpus) {
  const json corpus = LoadCorpus();
  int ran = 0;
  for (auto& [name, c] : corpus.items()) {
    const std::string css = c["css"];
    // Sources are compared only where no input rewriting (NUL, CR, FF) changes the text.
    const bool withRaw = css.find_first_of(std::string("\r\f\0", 3)) == std::string::npos;
    const auto ours = FromOurs(TokenizeCss(css), withRaw);
    const auto expected = FromCorpus(c["tokens"], withRaw);
    // A listed case must still differ. Once the tokenizer gives the corpus result, this fails and
    // the entry has to be removed from kDifferent.
    if (kDifferent.count(name)) {
      EXPECT_NE(ours, expected) << name << " no longer differs";
      continue;
    }
    EXPECT_EQ(ours, expected) << name << ": " << css;
    ++ran;
  }
  // Guards against a corpus that has shrunk or lost its cases, where the loop alone would pass
  // without comparing much.
  EXPECT_GE(ran, 280);
}

// A whole string is read where it lies, ending at its NUL byte: every corpus case gives the
// same tokens as from a copy, also at the end of a heap block of exactly its size (where
// the address sanitizer sees a read past the NUL), and with bytes that need rewriting.
TEST(CssTokens, AStringReadInPlaceGivesTheTokensOfACopy) {
  const json corpus = LoadCorpus();
  int ran = 0;
  for (auto& [name, c] : corpus.items()) {
    const std::string css = c["css"];
    for (const std::string& text : {css, "/* long enough for a heap block */" + css, "a\r\n" + css}) {
      const std::string exact(text);  // a heap block of its size and the NUL byte
      // The stream gets a pointer, not a copy, so exact is declared before it and outlives it.
      TTavraCssTokenStream stream(&exact);
      TTavraCssTokenList inPlace;
      while (auto token = stream.Next()) inPlace.push_back(std::move(token));
      const bool withRaw = text.find_first_of(std::string("\r\f\0", 3)) == std::string::npos;
      ASSERT_EQ(FromOurs(inPlace, withRaw), FromOurs(TokenizeCss(text), withRaw)) << name << ": " << text;
      ++ran;
    }
  }
  // Three texts per case. The cases in kDifferent count here too, because the tokenizer is
  // compared with itself and not with the corpus.
  EXPECT_GE(ran, 3 * 280);
}

struct TKindCase {
  std::string css;
  std::vector<int32_t> kinds;
};

std::vector<int32_t> Kinds(const std::string& css) {
  std::vector<int32_t> kinds;
  for (const auto& t : TokenizeCss(css)) kinds.push_back(t->Kind);
  return kinds;
}

// White space on the two sides of a comment stays two tokens, an unclosed comment swallows the
// rest without a token, and a string cut off by the end of input is still a string, while one cut
// off by a newline is a bad string.
TEST(CssTokens, EdgeCases) {
  const std::vector<TKindCase> cases = {
      {"", {}},
      {"/* a */ /* b */", {kCssWhitespace}},
      {"a /* x */ b", {kCssIdent, kCssWhitespace, kCssWhitespace, kCssIdent}},
      {"a/**/b", {kCssIdent, kCssIdent}},
      {"/* open", {}},
      {"x/* open", {kCssIdent}},
      {"\"abc", {kCssString}},
      {"\"a\nb\"", {kCssBadString, kCssWhitespace, kCssIdent, kCssString}},
      {"url( 'a.png' )", {kCssFunction, kCssWhitespace, kCssString, kCssWhitespace, ')'}},
      {"url(a b)", {kCssBadUrl}},
      {"# x", {'#', kCssWhitespace, kCssIdent}},
      {"-->", {kCssCdc}},
      {"<!--", {kCssCdo}},
      {"<!-", {'<', '!', '-'}},
      {"\\\n", {'\\', kCssWhitespace}},
      {"U+0-7F", {kCssIdent, kCssNumber, kCssDimension}},
  };
  for (const auto& c : cases) EXPECT_EQ(Kinds(c.css), c.kinds) << c.css;

  auto url = TokenizeCss("url( a.png )");
  ASSERT_EQ(url.size(), 1u);
  EXPECT_EQ(url[0]->Kind, kCssUrl);
  EXPECT_EQ(url[0]->Value, "a.png");
  EXPECT_EQ(TokenizeCss("URL(x)")[0]->Kind, kCssUrl);
  // White space takes the odd indices, so the three hashes are at 0, 2 and 4. #123 is no id
  // because its name starts with a digit.
  auto hashes = TokenizeCss("#123 #a1 #-x");
  EXPECT_FALSE(hashes[0]->HashIsId);
  EXPECT_TRUE(hashes[2]->HashIsId);
  EXPECT_TRUE(hashes[4]->HashIsId);
  // The single space after \61 ends the escape and is consumed, which joins "a" and "b". An
  // escaped zero becomes U+FFFD, EF BF BD in UTF-8.
  auto esc = TokenizeCss("\\61 b \\0");
  EXPECT_EQ(esc[0]->Value, "ab");
  EXPECT_EQ(esc[2]->Value, "\xEF\xBF\xBD");
  // CR LF and the lone CR each become one newline before tokenizing, so Source shows the rewritten
  // text: two bytes where the input had three.
  auto crlf = TokenizeCss("a\r\n\rb");
  ASSERT_EQ(crlf.size(), 3u);
  EXPECT_EQ(crlf[1]->Source, "\n\n");
}

// Magnitudes above 1e30 are cut to 1e30 with their sign kept, and 1e-61 becomes 0. The type is 1
// once a fraction or an exponent is present, so 1e3 has type 1, while 1e is the integer 1 with the
// unit "e".
TEST(CssTokens, NumbersAreLimited) {
  struct Case {
    const char* css;
    int32_t kind;
    double value;
    uint8_t type;
  };
  const Case cases[] = {
      {"1.5em", kCssDimension, 1.5, 1}, {"50%", kCssPercentage, 50, 0}, {"3", kCssNumber, 3, 0},
      {"1e3", kCssNumber, 1000, 1},     {"1e", kCssDimension, 1, 0},     {"1e31", kCssNumber, 1e30, 1},
      {"-1e31", kCssNumber, -1e30, 1},  {"1e-61", kCssNumber, 0, 1},     {"-0", kCssNumber, 0, 0},
      {"12345678901234567890", kCssNumber, 12345678901234567890.0, 0},
  };
  for (const auto& c : cases) {
    auto t = TokenizeCss(c.css);
    ASSERT_EQ(t.size(), 1u) << c.css;
    EXPECT_EQ(t[0]->Kind, c.kind) << c.css;
    EXPECT_FLOAT_EQ(t[0]->Number, static_cast<float>(c.value)) << c.css;
    EXPECT_EQ(t[0]->NumberType, c.type) << c.css;
    // EXPECT_FLOAT_EQ takes -0 and 0 as equal, so the sign of zero needs its own check.
    EXPECT_FALSE(std::signbit(TokenizeCss("-0")[0]->Number));
  }
}

// A stray continuation byte (Latin-1 text read as UTF-8) must not make the tokenizer
// step back before the token's start and loop.
TEST(CssTokens, StrayContinuationBytesEndEveryToken) {
  // The first literal is split in two because "b" is a hex digit and would otherwise be read as
  // part of the \xA0 escape.
  for (const std::string& css : {std::string("a:\xA0" "b"), std::string("x \x80y"), std::string("\xA9\xA9-\xA0"),
                                std::string("#\xA0"), std::string("1\xA0"), std::string("u\xA0rl(\xA0)")}) {
    auto tokens = TokenizeCss(css);
    size_t total = 0;
    for (const auto& t : tokens) {
      EXPECT_FALSE(t->Source.empty()) << css;
      total += t->Source.size();
    }
    // The sources must cover the input without gap or overlap. That holds only because none of
    // these inputs has a comment or a byte that gets rewritten.
    EXPECT_EQ(total, css.size()) << css;
  }
}

}  // namespace
}  // namespace tavra

namespace tavra {
namespace {

// A token is kept lean: a page of CSS holds millions of them.
TEST(CssTokens, TokenRecordStaysSmallAndItsTextsSurviveCopies) {
  EXPECT_LE(sizeof(TTavraCssToken), 56u);
  EXPECT_EQ(sizeof(TTavraCssTokenText), 16u);
  // The lengths are 0, 1, 12, 13 and 5003 bytes. The last cannot fit a 16-byte record, so copies
  // and moves of text held outside it are exercised as well.
  for (const std::string& text : std::vector<std::string>{"", "a", "twelve bytes", "thirteen byte", std::string(5000, 'x') + "end"}) {
    TTavraCssTokenText t(text);
    EXPECT_EQ(t, text);
    TTavraCssTokenText copy(t);
    TTavraCssTokenText moved(std::move(t));
    EXPECT_EQ(copy, text);
    EXPECT_EQ(moved, text);
    // Reads t after the move on purpose: a moved-from text is required to be empty, not merely
    // valid.
    EXPECT_TRUE(t.empty());
    copy = copy.substr(text.empty() ? 0 : 1);  // a part of itself
    // The offset is 0 for the empty text because string_view::substr throws when the start lies
    // past the end.
    EXPECT_EQ(copy.view(), std::string_view(text).substr(text.empty() ? 0 : 1));
    moved = TTavraCssTokenText("short");
    EXPECT_EQ(moved, "short");
  }
  // White space sits at 1 and 3. In the string, \69 is "i" and takes the space after it along, so
  // the value is "string" although the source is longer.
  const TTavraCssTokenList more = TokenizeCss("url( long-enough-to-leave-the-record ) 'str\\69 ng' 12.5px");
  ASSERT_EQ(more.size(), 5u);
  EXPECT_EQ(more[0]->Value, "long-enough-to-leave-the-record");
  EXPECT_EQ(more[2]->Value, "string");
  EXPECT_EQ(more[4]->Value, "px");
  EXPECT_EQ(more[4]->Source, "12.5px");
}

}  // namespace
}  // namespace tavra
