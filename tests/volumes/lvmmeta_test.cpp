/*
 * Feeds short metadata texts to TLvmParser and checks the tree that comes back or the exact
 * message of the refusal. Parse returns a root node whose Children are the top-level entries;
 * sections become nested nodes, and values and list items are kept as strings. Turning a value
 * into a number is left to GetNumber, so a text can parse and still raise EParseError when it is
 * queried. The last test pins the bounds on nesting and on the number of entries.
 */
#include "engine/volumes/lvmmeta.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/errors.h"
#include "tests/support/fixture.h"

namespace pelmor {
namespace {

using test::Raised;

TEST(LvmParser, ReadsSectionsValuesListsAndComments) {
  const std::string text =
      "# a comment line\n"
      "vg {\n"
      "  id = \"abc\"  # trailing comment\n"
      "  seqno = 17\n"
      "  status = [\"READ\", \"WRITE\"]\n"
      "  flags = []\n"
      "  odd = \"a # b = c\"\n"
      "  inner { deeper { x = 1 } }\n"
      "  pair = [\"pv0\", 2048]\n"
      "}\n"
      "description = \"Created *after* executing 'vgcreate --config \\\"a|.*|\\\" vg' \\\\ done\"\n"
      "contents = \"x\"\n";
  TLvmParser parser;
  // The NUL ends the text: what follows would be refused if it were read, as a name followed by
  // another name. It is built as a one-character string because a literal "\0" would add nothing.
  const auto root = parser.Parse(text + std::string(1, '\0') + "junk that is never read {");
  ASSERT_EQ(root->Children.size(), 3u);
  const TLvmNode& vg = *root->Children[0];
  EXPECT_EQ(vg.Name, "vg");
  EXPECT_EQ(vg.GetValue("id", "-"), "abc");
  EXPECT_EQ(vg.GetNumber("seqno"), 17);
  ASSERT_NE(vg.FindChild("status"), nullptr);
  EXPECT_EQ(vg.FindChild("status")->Values, (std::vector<std::string>{"READ", "WRITE"}));
  EXPECT_TRUE(vg.HasValue("status", "WRITE"));
  EXPECT_FALSE(vg.HasValue("status", "VISIBLE"));
  EXPECT_TRUE(vg.FindChild("flags")->Values.empty());
  // The node exists but holds no value, so the fallback is returned just as for a missing name.
  EXPECT_EQ(vg.GetValue("flags", "none"), "none");
  EXPECT_EQ(vg.GetValue("odd", ""), "a # b = c");
  EXPECT_EQ(vg.FindChild("inner")->FindChild("deeper")->GetNumber("x"), 1);
  EXPECT_EQ(vg.FindChild("pair")->Values, (std::vector<std::string>{"pv0", "2048"}));
  EXPECT_EQ(vg.GetValue("missing", "fallback"), "fallback");
  // lvm2 escapes quotes and backslashes inside strings.
  EXPECT_EQ(root->GetValue("description", ""),
            "Created *after* executing 'vgcreate --config \"a|.*|\" vg' \\ done");
  EXPECT_EQ(root->GetValue("contents", ""), "x");
}

// Tokens are quoted in the messages as the parser holds them: a string keeps its opening quote
// ("x), the end of the text is empty, and the root has no name, so "in " ends there.
TEST(LvmParser, RefusesMalformedTextWithItsReason) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"a = \"open", "LVM metadata: unterminated string"},
      {"a = \"ends in a backslash\\", "LVM metadata: unterminated string"},
      {"a = ]", "LVM metadata: a has no value"},
      {"a = ", "LVM metadata: a has no value"},
      {"a = [1, 2", "LVM metadata: unterminated list"},
      {"a b", "LVM metadata: a is followed by b"},
      {"a", "LVM metadata: a is followed by "},
      {"vg { \"x\" = 1 }", "LVM metadata: unexpected \"x in vg"},
      {"vg { = 1 }", "LVM metadata: unexpected = in vg"},
      {"vg { x = 1 } [", "LVM metadata: unexpected [ in "},
      {"vg { seqno = -1 }", "LVM metadata: vg.seqno is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TLvmParser parser;
    try {
      const auto root = parser.Parse(c.text);
      // Numbers are checked when asked for.
      root->Children.at(0)->GetNumber("seqno");
      // Reached only if both Parse and GetNumber accept the row. It does not end the test, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
    }
  }
}

TEST(LvmParser, NumbersArePlainNonNegativeDecimals) {
  TLvmParser parser;
  const auto root = parser.Parse(
      "vg { a = 9223372036854775807 b = 9223372036854775808 c = 12x d = \"42\" e = 0x10 f = -0 }");
  const TLvmNode& vg = *root->Children[0];
  EXPECT_EQ(vg.GetNumber("a"), INT64_MAX);
  EXPECT_EQ(vg.GetNumber("d"), 42);
  // A value one above INT64_MAX, trailing letters, a hex prefix, a sign even before zero, and an
  // absent name all give the same message.
  for (const char* name : {"b", "c", "e", "f", "missing"})
    EXPECT_EQ(Raised<EParseError>([&] { vg.GetNumber(name); }).Message(),
              std::string("LVM metadata: vg.") + name + " is not a number");
}

TEST(LvmParser, KeepsItsLimits) {
  // nested(2) gives "s {s {x = 1}}", so depth counts the sections around the innermost value.
  auto nested = [](int depth) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += "s {";
    t += "x = 1";
    for (int i = 0; i < depth; ++i) t += "}";
    return t;
  };
  {
    TLvmParser parser;
    EXPECT_NO_THROW(parser.Parse(nested(32)));
  }
  {
    TLvmParser parser;
    EXPECT_EQ(Raised<EParseError>([&] { parser.Parse(nested(33)); }).Message(),
              "LVM metadata nests too deep");
  }
  // Deep nesting far beyond the limit ends at the limit, not in the stack.
  {
    TLvmParser parser;
    // A brace without a name is refused at the first character, so this text never gets to nest;
    // the named sections below do.
    EXPECT_EQ(Raised<EParseError>([&] { parser.Parse(std::string(4000000, '{')); }).Message(),
              "LVM metadata: unexpected { in ");
    EXPECT_EQ(Raised<EParseError>([&] { parser.Parse(nested(100000)); }).Message(),
              "LVM metadata nests too deep");
  }
  // Entries and list items together are bounded.
  std::string entries;
  for (int i = 0; i < LvmMaxEntries; ++i) entries += "a=1\n";
  {
    TLvmParser parser;
    EXPECT_EQ(parser.Parse(entries)->Children.size(), static_cast<size_t>(LvmMaxEntries));
  }
  {
    TLvmParser parser;
    EXPECT_EQ(Raised<EParseError>([&] { parser.Parse(entries + "b=2\n"); }).Message(),
              "LVM metadata has too many entries");
  }
  // The items alone would just fit; the entry "a" that holds them takes the sum one over the
  // limit.
  std::string list = "a = [";
  for (int i = 0; i < LvmMaxEntries; ++i) list += "1,";
  list += "]";
  {
    TLvmParser parser;
    EXPECT_EQ(Raised<EParseError>([&] { parser.Parse(list); }).Message(),
              "LVM metadata has too many entries");
  }
}

}  // namespace
}  // namespace pelmor
