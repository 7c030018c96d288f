/*
 * Runs the HTML tokenizer over the shared html5lib test data and over cases of its own, comparing
 * token streams and the amount of work done. For the shared data, input and expected output are
 * first unescaped where the test says so, then the expected side is normalised, and the real
 * tokens are turned into the same JSON notation, so that plain equality decides. Tests that look
 * at single tokens skip the notation and read the token fields directly. The tests on long and
 * hostile input rely on the tokenizer's own step counter, which does not vary with the speed of
 * the machine.
 */
#include "tavra/dom/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tavra/base/unicode.h"

namespace tavra {
namespace {

using nlohmann::json;

// State, last start tag and CDATA permission are set before the first token is read, since they
// decide how the input's first bytes are taken. The end-of-file token stays in the result, so the
// list is not empty and a single-token input gives two entries.
std::vector<TTavraToken> TokenizeAll(const std::string& input, TTavraTokenizerState state = TTavraTokenizerState::tsData,
                                     const std::string& lastStartTag = "", bool allowCdata = false) {
  TTavraTokenizer tokenizer(input);
  tokenizer.SetState(state);
  tokenizer.SetLastStartTagName(lastStartTag);
  tokenizer.SetAllowCdata(allowCdata);
  std::vector<TTavraToken> tokens;
  for (;;) {
    tokens.push_back(tokenizer.NextToken());
    if (tokens.back().Kind == TTavraTokenKind::tkEndOfFile) break;
  }
  return tokens;
}

// The tokens in the shared test data's own notation, adjacent characters merged, end-tag
// attributes dropped, absent DOCTYPE identifiers as empty strings.
json ToTestNotation(const std::vector<TTavraToken>& tokens) {
  json out = json::array();
  for (const auto& t : tokens) {
    switch (t.Kind) {
      case TTavraTokenKind::tkCharacter: {
        std::string data = t.Data;
        // A NUL in the data state arrives as code point 0 with empty Data; the byte is put back
        // here, or it would be lost from the merged text.
        if (t.CodePoint == 0 && data.empty()) data.push_back('\0');
        if (!out.empty() && out.back()[0] == "Character") out.back()[1] = out.back()[1].get<std::string>() + data;
        else out.push_back({"Character", data});
        break;
      }
      case TTavraTokenKind::tkStartTag: {
        json attrs = json::object();
        // The object is keyed by name, so the comparison ignores the order of attributes.
        for (const auto& a : t.Attributes) attrs[a.Name] = a.Value;
        json tag = {"StartTag", t.Name, attrs};
        // The fourth element exists for self-closing tags alone; NormaliseExpected erases an
        // explicit false to match.
        if (t.SelfClosing) tag.push_back(true);
        out.push_back(tag);
        break;
      }
      case TTavraTokenKind::tkEndTag: out.push_back({"EndTag", t.Name}); break;
      case TTavraTokenKind::tkComment: out.push_back({"Comment", t.Data}); break;
      case TTavraTokenKind::tkDoctype:
        // The notation's last field says the DOCTYPE is correct, the opposite of ForceQuirks.
        out.push_back({"DOCTYPE", t.Name, t.PublicId, t.SystemId, !t.ForceQuirks});
        break;
      case TTavraTokenKind::tkEndOfFile: break;
    }
  }
  return out;
}

// Undoes the data's \uXXXX escaping; false for a lone surrogate, which UTF-8 cannot carry.
bool Unescape(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    // An escape takes six characters, i to i + 5, so one cut short by the end of the string is
    // copied as it stands.
    if (in[i] == '\\' && i + 5 < in.size() + 0 && in[i + 1] == 'u') {
      int32_t cp = std::stoi(in.substr(i + 2, 4), nullptr, 16);
      // Leaves i on the last hex digit; the loop's own increment then steps past the escape.
      i += 5;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 6 < in.size() && in[i + 1] == '\\' && in[i + 2] == 'u') {
          const int32_t low = std::stoi(in.substr(i + 3, 4), nullptr, 16);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + (0x3D << 10)
          // + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else {
          return false;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return false;
      }
      if (cp == 0) out.push_back('\0');
      else AppendUtf8(out, cp);
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// Unescapes strings at every depth; numbers, booleans and null pass unchanged. On false the value
// may be partly converted, so the caller has to drop it.
bool UnescapeJson(json& value) {
  if (value.is_string()) {
    std::string s;
    if (!Unescape(value.get<std::string>(), s)) return false;
    value = s;
    return true;
  }
  if (value.is_array() || value.is_object()) {
    if (value.is_object()) {
      // Keys can be escaped as well, being attribute names, and a key cannot be renamed in place,
      // so the object is rebuilt.
      json copy = json::object();
      for (auto& [k, v] : value.items()) {
        std::string key;
        if (!Unescape(k, key)) return false;
        json item = v;
        if (!UnescapeJson(item)) return false;
        copy[key] = item;
      }
      value = copy;
      return true;
    }
    for (auto& v : value)
      if (!UnescapeJson(v)) return false;
  }
  return true;
}

// Brings the data's spellings of the same result to the one ToTestNotation writes: null DOCTYPE
// fields become empty strings, a false self-closing flag goes, and neighbouring character tokens
// join. Escapes must be undone before this, as the caller does.
json NormaliseExpected(json expected) {
  for (auto& token : expected) {
    if (token[0] == "DOCTYPE")
      for (int i = 1; i <= 3; ++i)
        if (token[i].is_null()) token[i] = "";
    if (token[0] == "StartTag" && token.size() == 4 && token[3] == false) token.erase(3);
  }
  // The data splits character runs in places; merge them as our notation does.
  json merged = json::array();
  for (auto& token : expected) {
    if (token[0] == "Character" && !merged.empty() && merged.back()[0] == "Character")
      merged.back()[1] = merged.back()[1].get<std::string>() + token[1].get<std::string>();
    else
      merged.push_back(token);
  }
  return merged;
}

TTavraTokenizerState StateNamed(const std::string& name) {
  static const std::map<std::string, TTavraTokenizerState> states = {
      {"Data state", TTavraTokenizerState::tsData},
      {"PLAINTEXT state", TTavraTokenizerState::tsPlaintext},
      {"RCDATA state", TTavraTokenizerState::tsRcdata},
      {"RAWTEXT state", TTavraTokenizerState::tsRawtext},
      {"Script data state", TTavraTokenizerState::tsScriptData},
      {"CDATA section state", TTavraTokenizerState::tsCdataSection},
  };
  auto it = states.find(name);
  // An unknown name throws, so a state new to the data fails the test and is not run in the wrong
  // state.
  if (it == states.end()) throw std::runtime_error("unknown initial state " + name);
  return it->second;
}

// What of the shared data is not run, each with its reason.
const std::map<std::string, std::string> kSkipped = {
    {"xmlViolation.test", "describes an XML-compatible tokenizer mode that HTML parsing does not have"},
    {"lone surrogate", "UTF-8 cannot carry a lone surrogate, so such an input can never reach the tokenizer"},
};

TEST(HtmlTokenizer, PassesTheSharedTokenizerTests) {
  const std::filesystem::path folder = std::filesystem::path(PELMOR_SOURCE_DIR) / "tests/data/html5lib-tokenizer";
  int ran = 0, loneSurrogates = 0;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".test") files.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the order of failures the same from run to run.
  std::sort(files.begin(), files.end());
  // Without this check an empty folder would leave the loop nothing to compare.
  ASSERT_GE(files.size(), 13u);
  for (const auto& path : files) {
    if (kSkipped.count(path.filename().string())) continue;
    std::ifstream in(path);
    json doc = json::parse(in);
    const char* key = doc.contains("tests") ? "tests" : "xmlViolationTests";
    for (auto test : doc[key]) {
      const std::string description = test.value("description", "");
      std::string input = test["input"].get<std::string>();
      json expected = test["output"];
      if (test.value("doubleEscaped", false)) {
        std::string raw;
        // The expected output can hold a lone surrogate when the input has none, so both are tried
        // and either one drops the test.
        if (!Unescape(input, raw) || !UnescapeJson(expected)) {
          ++loneSurrogates;  // kSkipped: "lone surrogate"
          continue;
        }
        input = raw;
      }
      expected = NormaliseExpected(expected);
      std::vector<std::string> states = {"Data state"};
      // A test may name several initial states and is run once in each; without a list it runs in
      // the data state.
      if (test.contains("initialStates")) states = test["initialStates"].get<std::vector<std::string>>();
      for (const auto& state : states) {
        const auto tokens = TokenizeAll(input, StateNamed(state), test.value("lastStartTag", ""));
        EXPECT_EQ(ToTestNotation(tokens), expected)
            << path.filename() << ": " << description << " [" << state << "] input: " << input;
        ++ran;
      }
    }
  }
  // Counts runs, not tests: one test with three initial states adds three.
  EXPECT_GT(ran, 6000);
  EXPECT_GT(loneSurrogates, 0);
}

TEST(HtmlTokenizer, EdgeCases) {
  struct Case {
    std::string input;
    json expected;
  };
  // The expected lists are wrapped in json::array because a bare list of pairs that start with a
  // string would become a JSON object. Among the rules covered: a repeated attribute loses to the
  // first even in another case, and a tag cut off by the end of input yields no token.
  const std::vector<Case> cases = {
      {"a\r\nb", json::array({{"Character", "a\nb"}})},
      {"a\rb", json::array({{"Character", "a\nb"}})},
      {"</>", json::array()},
      {"</ x>", json::array({{"Comment", " x"}})},
      {"<?xml version=1?>", json::array({{"Comment", "?xml version=1?"}})},
      {"<a href=x HREF=y title>", json::array({{"StartTag", "a", {{"href", "x"}, {"title", ""}}}})},
      {"<!DOCTYPE>", json::array({{"DOCTYPE", "", "", "", false}})},
      {"<!doctype html>", json::array({{"DOCTYPE", "html", "", "", true}})},
      {"<!-- a --!>", json::array({{"Comment", " a "}})},
      {"<!-->", json::array({{"Comment", ""}})},
      {"<!-- a", json::array({{"Comment", " a"}})},
      {"<![CDATA[x]]>", json::array({{"Comment", "[CDATA[x]]"}})},
      {"a<3", json::array({{"Character", "a<3"}})},
      {"<div", json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(ToTestNotation(TokenizeAll(c.input)), c.expected) << c.input;
}

TEST(HtmlTokenizer, CdataOnlyInForeignContent) {
  // The same input gives a comment in EdgeCases, where CDATA is not allowed.
  auto tokens = TokenizeAll("<![CDATA[x]]>", TTavraTokenizerState::tsData, "", true);
  EXPECT_EQ(ToTestNotation(tokens), json::array({{"Character", "x"}}));
}

TEST(HtmlTokenizer, RcdataEndsOnlyAtTheAppropriateEndTag) {
  // "titlex" merely begins with the expected name, so it stays text; "TITLE" matches despite its
  // case and the space after it.
  EXPECT_EQ(ToTestNotation(TokenizeAll("</titlex></TITLE >", TTavraTokenizerState::tsRcdata, "title")),
            json::array({{"Character", "</titlex>"}, {"EndTag", "title"}}));
  // After "<!--<script>" the first "</script>" closes the inner script and not the element, so the
  // whole input is text.
  EXPECT_EQ(ToTestNotation(TokenizeAll("<!--<script>x</script>-->", TTavraTokenizerState::tsScriptData, "script")),
            json::array({{"Character", "<!--<script>x</script>-->"}}));
}

TEST(HtmlTokenizer, NulIsKeptInDataAndReplacedInRcdata) {
  // The length is given because the constructor from a plain literal would stop at the NUL and
  // make an empty string.
  auto data = TokenizeAll(std::string("\0", 1));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].CodePoint, 0);
  EXPECT_EQ(data[0].Data, "");
  auto rcdata = TokenizeAll(std::string("\0", 1), TTavraTokenizerState::tsRcdata);
  EXPECT_EQ(rcdata[0].CodePoint, 0xFFFD);
}

TEST(HtmlTokenizer, TwentyAttributesAndARepeatKeepTwenty) {
  std::string tag = "<p";
  for (int i = 0; i < 20; ++i) tag += " a" + std::to_string(i) + "=" + std::to_string(i);
  // Repeats the name a2 with a new value. The count must stay 20 and a2 must keep "2", the first
  // value.
  tag += " a2=again>";
  auto tokens = TokenizeAll(tag);
  ASSERT_EQ(tokens[0].Kind, TTavraTokenKind::tkStartTag);
  ASSERT_EQ(tokens[0].Attributes.size(), 20u);
  EXPECT_EQ(tokens[0].Attributes[2].Value, "2");
}

// A reference that expands to two code points is not split: CodePoint holds the first and Data
// holds both. The second token is the end of file.
TEST(HtmlTokenizer, TwoCodePointReferenceIsOneToken) {
  auto tokens = TokenizeAll("&fjlig;");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].CodePoint, 'f');
  EXPECT_EQ(tokens[0].Data, "fj");
}

// A megabyte of a hostile pattern costs work in proportion to its length.
// A picture inlined as a data: URL is one attribute value of megabytes: it is read in runs,
// not a step a byte, and comes out byte for byte, with references, line ends and non-ASCII
// text in it still read as such.
TEST(HtmlTokenizer, LongAttributeValuesAreReadInRuns) {
  std::string data(2 * 1024 * 1024, 'A');
  for (size_t i = 0; i < data.size(); i += 7) data[i] = "+/09az="[i % 7];
  const struct {
    std::string Value, Expected;
    int64_t MaxSteps;
  } cases[] = {
      {data, data, 64},
      {"a&amp;b\r\nc\xc3\xa9" "d" + data, "a&b\nc\xc3\xa9" "d" + data, 64},
      {"x'y", "x'y", 16},
  };
  for (const auto& k : cases) {
    const std::string html = "<img src=\"data:image/png;base64," + k.Value + "\">";
    TTavraTokenizer tokenizer(html);
    const TTavraToken token = tokenizer.NextToken();
    ASSERT_EQ(token.Kind, TTavraTokenKind::tkStartTag);
    ASSERT_EQ(token.Attributes.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(token.Attributes[0].Value == "data:image/png;base64," + k.Expected);
    // The extra 64 leaves room for the tag around the value. For the two long values the limit is
    // 128 steps against more than two million bytes, so reading a byte a step fails at once.
    EXPECT_LT(tokenizer.Steps(), k.MaxSteps + 64);
  }
}

// A style sheet or script of hundreds of kilobytes reaches the tree builder as a few runs of
// text, not as a token a byte; the text is the same, the bytes the state treats apart (a
// '<' that ends nothing, CR, NUL, non-ASCII) still read as such.
TEST(HtmlTokenizer, StyleAndScriptTextComeInRuns) {
  std::string body;
  while (body.size() < 200 * 1024) body += ".c1 > div ~ div + div:not(.x) *{margin:1px}\n";
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and "d" is one. The NUL is added as a string of length one, since a literal would end there.
  const std::string tail = "a<b\r\nc\xc3\xa9" "d" + std::string(1, '\0') + "e";
  const std::string expected = body + "a<b\nc\xc3\xa9" "d\xEF\xBF\xBD" "e";
  for (const auto& [state, tag] : {std::pair{TTavraTokenizerState::tsRawtext, "style"},
                                   std::pair{TTavraTokenizerState::tsScriptData, "script"}}) {
    // The tag name is passed as the last start tag too; without it the closing tag would not count
    // as the matching one and would be read as text.
    const auto tokens = TokenizeAll(body + tail + "</" + tag + ">", state, tag);
    std::string text;
    size_t characterTokens = 0;
    for (const auto& t : tokens)
      if (t.Kind == TTavraTokenKind::tkCharacter) {
        text += t.Data;
        ++characterTokens;
      }
    EXPECT_TRUE(text == expected) << tag;
    // Leaves room for a few extra tokens where the tail's special bytes cut the text, but not for
    // a token a line of the body.
    EXPECT_LE(characterTokens, 12u) << tag;
    ASSERT_GE(tokens.size(), 2u);
    EXPECT_EQ(tokens[tokens.size() - 2].Kind, TTavraTokenKind::tkEndTag) << tag;
  }
}

TEST(HtmlTokenizer, HostileInputsTokenizeInLinearWork) {
  const std::vector<std::pair<std::string, std::string>> patterns = {
      {"ampersands", "&"},           {"open tags", "<a "},     {"unclosed quotes", "<a b=\"x"},
      {"attributes", " x"},          {"distinct attributes", ""}, {"references", "&notin"},
      {"comment dashes", "<!--"},    {"entity prefix", "&Counter"}, {"end tags", "</a"},
  };
  for (const auto& [name, unit] : patterns) {
    std::string text = "<p";
    // The empty unit stands for numbered names, " n0 n1 n2" and so on, so that the check for
    // repeated attributes faces an ever longer list; the " x" pattern repeats one name instead.
    for (int i = 0; text.size() < 1024 * 1024; ++i) text += unit.empty() ? " n" + std::to_string(i) : unit;
    TTavraTokenizer tokenizer(text);
    int64_t tokens = 0;
    while (tokenizer.NextToken().Kind != TTavraTokenKind::tkEndOfFile) ++tokens;
    // The limit grows with the input: at 1 MiB it is about 42 million steps, while work that grew
    // with the square of the length would come to about a million million.
    EXPECT_LT(tokenizer.Steps(), 40 * static_cast<int64_t>(text.size())) << name << " after " << tokens << " tokens";
  }
}

}  // namespace
}  // namespace tavra
