/*
 * Checks UTF-8 decoding and encoding, the character classes, and the parse tree's ownership and
 * lookup helpers. DecodeAll calls Utf8Decode until the position passes the end, so its table tests
 * both the values and how far each call advances. In the tree tests a unique owner holds the root,
 * while the raw pointers from AppendNode and InsertNodeBefore stay usable as nodes move between
 * parents.
 */
#include <gtest/gtest.h>

#include "tavra/dom/htmlnode.h"
#include "tavra/base/unicode.h"

namespace tavra {
namespace {

std::vector<int32_t> DecodeAll(const std::string& bytes) {
  std::vector<int32_t> out;
  // Positions count from 1, so the last byte is at size(). Utf8Decode must advance pos, or this
  // loop would not end.
  int64_t pos = 1;
  while (pos <= static_cast<int64_t>(bytes.size())) out.push_back(Utf8Decode(bytes, pos));
  return out;
}

TEST(Utf8, IllFormedSequencesGiveOneReplacementEach) {
  constexpr int32_t R = 0xFFFD;
  struct Case {
    std::string bytes;
    std::vector<int32_t> expected;
  };
  // One replacement covers the longest valid prefix. E2 82 could still become a character, so it
  // gives one; 80 may not follow E0, so E0 80 gives two.
  const Case cases[] = {
      {"\xE0\x80", {R, R}},
      {"\xF4\x90\x80\x80", {R, R, R, R}},
      {"\xC0\xAF", {R, R}},
      {"\xE2\x82", {R}},
      {"\xED\xA0\x80", {R, R, R}},  // a surrogate
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"a\xFFz", {'a', R, 'z'}},
      {"\xE2\x82z", {R, 'z'}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeAll(c.bytes), c.expected);
  // Position 4 is just past the three bytes: the result is 0 and the position stays put.
  int64_t pos = 4;
  EXPECT_EQ(Utf8Decode("abc", pos), 0);
  EXPECT_EQ(pos, 4);
}

TEST(Utf8, EncodingAndSteppingBack) {
  std::string s;
  AppendUtf8(s, 0xD800);
  AppendUtf8(s, 0x110000);
  EXPECT_EQ(s, "");
  AppendUtf8(s, 0x20AC);
  EXPECT_EQ(s, "\xE2\x82\xAC");
  // U+0000 is written as a real byte, so the size goes from 3 to 4.
  AppendUtf8(s, 0);
  EXPECT_EQ(s.size(), 4u);
}

TEST(Utf8, CharacterClasses) {
  EXPECT_EQ(HangulType(0xAC00), 4);
  EXPECT_EQ(HangulType(0xAC01), 5);
  // A leading consonant joins the vowel after it, but a finished syllable does not join a
  // following leading consonant.
  EXPECT_TRUE(HangulJoins(0x1100, 0x1161));
  EXPECT_FALSE(HangulJoins(0xAC00, 0x1100));
  EXPECT_EQ(LineBreakClass(0x200B), 1);
  EXPECT_EQ(LineBreakClass(0x3000), 1);
  EXPECT_EQ(LineBreakClass(0xE9), 0);
  EXPECT_EQ(LineBreakClass(0xD55C), 2);
  EXPECT_EQ(ScriptBreakClass(0x200B), 0);
  EXPECT_EQ(ScriptBreakClass(0x4E2D), 1);
}

TEST(ParseTree, OwnershipMovesAndDeepTreesAreFreedWithoutRecursion) {
  auto root = CreateNode(TTavraHtmlNodeKind::nkDocument);
  auto* a = AppendNode(root.get(), CreateNode(TTavraHtmlNodeKind::nkElement));
  auto* b = AppendNode(root.get(), CreateNode(TTavraHtmlNodeKind::nkElement));
  a->Name = "a";
  b->Name = "b";
  AppendNode(a, b);  // moves b under a
  ASSERT_EQ(root->Children.size(), 1u);
  EXPECT_EQ(b->Parent, a);
  auto* c = InsertNodeBefore(a, CreateNode(TTavraHtmlNodeKind::nkText), b);
  EXPECT_EQ(a->Children.front().get(), c);
  // RemoveNode hands ownership to the caller; keeping the result is what lets b outlive root.
  auto detached = RemoveNode(a, b);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->Parent, nullptr);
  // a now holds only c, so root ends with a and c.
  MoveChildNodes(root.get(), a);
  EXPECT_EQ(root->Children.size(), 2u);
  EXPECT_TRUE(a->Children.empty());
  // Moving a node's children to itself must neither lose nor duplicate them.
  MoveChildNodes(root.get(), root.get());
  EXPECT_EQ(root->Children.size(), 2u);
  root.reset();  // b survives its former parent
  EXPECT_EQ(detached->Name, "b");

  auto deep = CreateNode(TTavraHtmlNodeKind::nkDocument);
  TTavraHtmlNode* at = deep.get();
  for (int i = 0; i < 1000000; ++i) at = AppendNode(at, CreateNode(TTavraHtmlNodeKind::nkElement));
  deep.reset();  // a recursive destructor would overflow the stack here
}

TEST(ParseTree, AttributesAndShallowClones) {
  auto node = CreateNode(TTavraHtmlNodeKind::nkElement);
  node->Name = "p";
  node->Attributes = {{"class", "x"}, {"id", "y"}};
  AppendNode(node.get(), CreateNode(TTavraHtmlNodeKind::nkText));
  EXPECT_EQ(GetAttribute(node.get(), "id"), "y");
  // Names match case-sensitively, and a missing attribute reads as an empty string.
  EXPECT_EQ(GetAttribute(node.get(), "ID"), "");
  EXPECT_TRUE(HasAttribute(node.get(), "class"));
  auto copy = CloneShallow(node.get());
  EXPECT_EQ(copy->Attributes.size(), 2u);
  EXPECT_TRUE(copy->Children.empty());
  EXPECT_EQ(MarkerNode()->Name, "#marker");
  EXPECT_TRUE(IsOneOf("td", {"th", "td"}));
  // Only ASCII letters change; the two bytes of the non-ASCII letter pass through intact.
  EXPECT_EQ(AsciiLowerCase("SVG\xC3\x84"), "svg\xC3\x84");
}

}  // namespace
}  // namespace tavra
