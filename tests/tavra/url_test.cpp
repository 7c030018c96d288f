/*
 * Checks URL splitting and resolution, data URI decoding, and affine matrices. Resolve parses a
 * base and a reference, then passes both to CombineUrl, so the resolution tables exercise parsing,
 * path merging and dot-segment removal together. The matrix test checks inverses by multiplying
 * back to the identity, and the other operations by where they send a point.
 */
#include <gtest/gtest.h>

#include "tavra/base/matrix.h"
#include "tavra/base/url.h"

namespace tavra {
namespace {

TEST(Urls, SplitIntoParts) {
  auto u = ParseUrl("web://host:8080/a/b?x=1#frag");
  EXPECT_EQ(u.Scheme, "web");
  EXPECT_EQ(u.Authority, "host:8080");
  EXPECT_EQ(u.Path, "/a/b");
  EXPECT_EQ(u.Query, "x=1");
  EXPECT_EQ(u.Fragment, "frag");
  auto cdn = ParseUrl("//cdn/x.png");
  EXPECT_EQ(cdn.Scheme, "");
  EXPECT_EQ(cdn.Authority, "cdn");
  // A colon makes a scheme only with a name before it and no slash in that name; a single letter
  // is enough, so a drive path such as C:/dir gets the scheme C.
  EXPECT_EQ(ParseUrl(":x").Path, ":x");
  EXPECT_EQ(ParseUrl("a/b:c").Scheme, "");
  EXPECT_EQ(ParseUrl("C:/dir").Scheme, "C");
  // The fragment starts at the first #, so a question mark after it is fragment text and the query
  // stays empty.
  auto page = ParseUrl("page#a?b");
  EXPECT_EQ(page.Path, "page");
  EXPECT_EQ(page.Query, "");
  EXPECT_EQ(page.Fragment, "a?b");
  // An empty authority writes no double slash.
  EXPECT_EQ(BuildUrl("file", "", "/a/b", "", "").Text, "file:/a/b");
  // Here a plus becomes a space, unlike in data URIs below. Malformed or cut-off escapes stay as
  // written.
  EXPECT_EQ(UrlDecode("a%20b+c%zz%4"), "a b c%zz%4");
  EXPECT_EQ(RemoveDotSegments("/a/b/../c"), "/a/c");
  EXPECT_EQ(RemoveDotSegments("/a/./b/"), "/a/b/");
  // A final double dot leaves the parent's trailing slash, and climbing stops at the root. Empty
  // segments, as in /a//b, are kept.
  EXPECT_EQ(RemoveDotSegments("/a/.."), "/");
  EXPECT_EQ(RemoveDotSegments("/.."), "/");
  EXPECT_EQ(RemoveDotSegments("/a//b"), "/a//b");
  // With no slash in the base path there is no directory to keep, so the result starts from the
  // current one.
  EXPECT_EQ(MergeUrlPath("nodir", "a.png"), "./a.png");
}

std::string Resolve(const std::string& base, const std::string& ref) {
  return CombineUrl(ParseUrl(base), ParseUrl(ref)).Text;
}

// The normal and abnormal examples of RFC 3986, section 5.4.
TEST(Urls, ResolveTheStandardExamples) {
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, expected] : cases) EXPECT_EQ(Resolve("http://a/b/c/d;p?q", ref), expected) << ref;
}

TEST(Urls, ResolveAgainstOtherBases) {
  // Dropping c.html leaves /a/b/, and the double dot then removes b.
  EXPECT_EQ(Resolve("web://h/a/b/c.html", "../img/x.png"), "web://h/a/img/x.png");
  EXPECT_EQ(Resolve("web://h/a/b", "/x"), "web://h/x");
  // A query alone keeps the base path but replaces the query and drops the old fragment; a
  // fragment alone also keeps the old query.
  EXPECT_EQ(Resolve("web://h/a?old#f", "?q"), "web://h/a?q");
  EXPECT_EQ(Resolve("web://h/a?old#f", "#f2"), "web://h/a?old#f2");
  // The base has an authority but no path, so merging must supply the slash.
  EXPECT_EQ(Resolve("web://h", "x"), "web://h/x");
  EXPECT_EQ(Resolve("web://h/a", "//other/p"), "web://other/p");
  EXPECT_EQ(Resolve("web://h/a", "web://h/a/./b"), "web://h/a/b");
  // A reference with a scheme and no dot segments comes back byte for byte.
  EXPECT_EQ(Resolve("web://h/a", "other:X%2f?Q#F"), "other:X%2f?Q#F");
}

TEST(DataUris, DecodeTable) {
  struct Case {
    const char* uri;
    bool ok;
    std::string bytes;
  };
  // The first comma ends the header, so a later ;base64 is data. The data: prefix must be lower
  // case, while the base64 marker may be in either case. An empty payload counts as failure.
  // Base64 skips spaces and stops at padding: QUI=QUJD gives AB.
  const Case cases[] = {
      {"data:text/plain,a%20b+c", true, "a b+c"},
      {"data:,%zz", true, "%zz"},
      {"data:,", false, ""},
      {"data:text/plain;base64,", false, ""},
      {"data:image/png;base64,iVBO Rw0K", true, "\x89PNG\r\n"},
      {"DATA:,x", false, ""},
      {"data:;BASE64,QUJD", true, "ABC"},
      {"data:,x;base64,QUJD", true, "x;base64,QUJD"},
      {"data:;base64,QU%4AD", true, "ABC"},  // percent-decoded before Base64
      {"data:;base64,Q%55JD", true, "ABC"},
      {"text;base64,QUJD", false, ""},
      {"data:text/plain", false, ""},
      {"data:;base64,QUI=QUJD", true, "AB"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    EXPECT_EQ(DecodeDataUri(c.uri, bytes), c.ok) << c.uri;
    // The output is compared only on success; the table makes no promise about it after a failure.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.uri;
    }
  }
}

TEST(Matrices, Table) {
  TTavraMatrix inv;
  EXPECT_FALSE(MatrixInvert(MatrixScale(0, 1), inv));
  // The determinant here is about 1e-10, which is refused as singular; 1e-8 on the next line is
  // still accepted.
  EXPECT_FALSE(MatrixInvert(MatrixScale(1e-5f, 1e-5f), inv));
  EXPECT_TRUE(MatrixInvert(MatrixScale(1e-4f, 1e-4f), inv));
  ASSERT_TRUE(MatrixInvert(MatrixTranslate(10, 20), inv));
  EXPECT_FLOAT_EQ(inv.e, -10);
  EXPECT_FLOAT_EQ(inv.f, -20);
  // The determinant is 2 x 3 - 0.5 x (-1) = 6.5, and the six values all differ, so a swapped term
  // would show in the product.
  const TTavraMatrix m = {2, 0.5f, -1, 3, 7, -4};
  ASSERT_TRUE(MatrixInvert(m, inv));
  const auto id = MatrixMultiply(m, inv);
  EXPECT_NEAR(id.a, 1, 1e-6);
  EXPECT_NEAR(id.b, 0, 1e-6);
  EXPECT_NEAR(id.c, 0, 1e-6);
  EXPECT_NEAR(id.d, 1, 1e-6);
  // The offsets add up products with 7 and -4, so they are allowed a larger rounding error.
  EXPECT_NEAR(id.e, 0, 1e-5);
  EXPECT_NEAR(id.f, 0, 1e-5);

  struct PointCase {
    TTavraMatrix m;
    float x, y, ex, ey;
  };
  // Positive rotation turns the x axis towards the y axis. A half turn about (5, 5) sends 0 to 2 x
  // 5 - 0 = 10. In a product the right-hand matrix acts first: (1, 1) scales to (2, 2), then moves
  // to (12, 2); the other order would give x = 22.
  const PointCase points[] = {
      {MatrixRotate(90), 1, 0, 0, 1},
      {MatrixRotateAround(180, 5, 5), 0, 0, 10, 10},
      {MatrixSkew(45, 0), 0, 1, 1, 1},
      {MatrixSkew(0, 45), 1, 0, 1, 1},
      {MatrixMultiply(MatrixTranslate(10, 0), MatrixScale(2, 2)), 1, 1, 12, 2},
  };
  for (const auto& p : points) {
    float x = 0, y = 0;
    MatrixTransformPoint(p.m, p.x, p.y, x, y);
    // The rotation and skew entries come from float trigonometry, so an exact comparison could
    // fail.
    EXPECT_NEAR(x, p.ex, 1e-5);
    EXPECT_NEAR(y, p.ey, 1e-5);
  }
}

}  // namespace
}  // namespace tavra
