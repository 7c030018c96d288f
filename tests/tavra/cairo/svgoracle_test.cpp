// The SVG canvas renderer against rsvg-convert: pictures written for these tests and the
// icons of the installed Adwaita theme.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tests/tavra/cairo/svgoracle.h"

namespace tavra {
namespace {

using namespace svgoracle;

// Antialiasing differs between the renderers along every edge: a pixel counts as
// different when some channel is off by more than kChannelTolerance, and a picture
// matches when at most kPixelShare of its pixels differ.
constexpr int32_t kChannelTolerance = 40;
constexpr double kPixelShare = 0.02;

class SvgOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveRsvg()) {
      if (std::getenv("CI")) FAIL() << "rsvg-convert is missing (Debian package librsvg2-bin)";
      GTEST_SKIP() << "rsvg-convert is missing (Debian package librsvg2-bin)";
    }
    dir_ = fs::temp_directory_path() / ("tavra-svgoracle-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

struct TCase {
  const char* Name;
  const char* Body;  // inside <svg width="64" height="64" viewBox="0 0 64 64">
};

const TCase kCases[] = {
    {"shapes", R"svg(<rect x="4" y="4" width="24" height="16" fill="#c00"/>
       <circle cx="44" cy="14" r="10" fill="#0a0"/>
       <ellipse cx="16" cy="44" rx="12" ry="7" fill="#00c"/>
       <polygon points="36,36 60,40 48,60" fill="#fa0"/>)svg"},
    {"strokes, caps, joins and dashes", R"svg(<polyline points="6,10 30,10 18,30" fill="none" stroke="#000" stroke-width="4"
         stroke-linejoin="round" stroke-linecap="round"/>
       <line x1="36" y1="8" x2="60" y2="8" stroke="#06c" stroke-width="6" stroke-linecap="square"/>
       <path d="M6 50 H58" stroke="#c0c" stroke-width="3" stroke-dasharray="6 3" stroke-dashoffset="2"/>
       <rect x="36" y="20" width="20" height="16" fill="#ff0" stroke="#080" stroke-width="3" stroke-linejoin="bevel"/>)svg"},
    {"curves and arcs", R"svg(<path d="M8 32 C8 8 32 8 32 32 S56 56 56 32" fill="none" stroke="#333" stroke-width="2"/>
       <path d="M10 56 Q20 40 30 56 T50 56" fill="none" stroke="#a30" stroke-width="2"/>
       <path d="M40 10 A12 8 30 1 1 58 20 Z" fill="#3a7"/>)svg"},
    {"circles written as one arc", R"svg(<path d="M32 58 A26 26 0 1 0 31.9999 58 Z" fill="#c60"/>
       <path d="M32 22 A10 10 0 1 1 32.0005 22" fill="none" stroke="#06c" stroke-width="3"/>)svg"},
    {"fill rules and opacities", R"svg(<path d="M8 8 H56 V56 H8 Z M20 20 V44 H44 V20 Z" fill="#248" fill-rule="evenodd"/>
       <circle cx="32" cy="32" r="14" fill="#f00" fill-opacity="0.5" stroke="#000" stroke-opacity="0.25" stroke-width="4"/>
       <g opacity="0.5"><rect x="2" y="2" width="20" height="20" fill="#0c0"/><rect x="12" y="12" width="20" height="20" fill="#0c0"/></g>)svg"},
    {"linear gradients", R"svg(<defs>
         <linearGradient id="a"><stop offset="0" stop-color="#f00"/><stop offset="1" stop-color="#00f"/></linearGradient>
         <linearGradient id="b" gradientUnits="userSpaceOnUse" x1="0" y1="32" x2="16" y2="32" spreadMethod="reflect">
           <stop offset="0" stop-color="#fff"/><stop offset="1" stop-color="#080"/></linearGradient>
         <linearGradient id="c" x1="0" y1="0" x2="0" y2="0.25" spreadMethod="repeat">
           <stop offset="0" stop-color="#000"/><stop offset="1" stop-color="#ff0"/></linearGradient></defs>
       <rect x="2" y="2" width="60" height="18" fill="url(#a)"/>
       <rect x="2" y="22" width="60" height="18" fill="url(#b)"/>
       <rect x="2" y="42" width="60" height="20" fill="url(#c)" stroke="url(#a)" stroke-width="2"/>)svg"},
    {"radial gradients", R"svg(<defs><radialGradient id="r"><stop offset="0" stop-color="#ff0"/>
         <stop offset="0.6" stop-color="#f80"/><stop offset="1" stop-color="#800" stop-opacity="0.5"/></radialGradient>
         <radialGradient id="u" gradientUnits="userSpaceOnUse" cx="48" cy="48" r="14">
         <stop offset="0" stop-color="#fff"/><stop offset="1" stop-color="#00f"/></radialGradient></defs>
       <rect x="2" y="2" width="40" height="30" fill="url(#r)"/>
       <circle cx="48" cy="48" r="14" fill="url(#u)"/>)svg"},
    {"patterns", R"svg(<defs><pattern id="p" width="8" height="8" patternUnits="userSpaceOnUse">
         <rect width="4" height="4" fill="#c00"/><circle cx="6" cy="6" r="2" fill="#00c"/></pattern>
         <pattern id="q" width="0.5" height="0.5" viewBox="0 0 10 10">
         <path d="M0 0 L10 10 M10 0 L0 10" stroke="#060" stroke-width="2"/></pattern></defs>
       <rect x="0" y="0" width="64" height="32" fill="url(#p)"/>
       <rect x="8" y="36" width="26" height="26" fill="url(#q)" stroke="#000"/>)svg"},
    {"clips, transforms and use", R"svg(<defs><clipPath id="k"><circle cx="16" cy="16" r="12"/></clipPath>
         <symbol id="s" viewBox="0 0 10 10"><rect width="10" height="10" fill="#909"/></symbol>
         <path id="t" d="M0 0 L8 0 L4 8 Z" fill="#f60"/></defs>
       <rect x="0" y="0" width="32" height="32" fill="#0aa" clip-path="url(#k)"/>
       <g transform="translate(48 16) rotate(30) scale(1.5 1)"><rect x="-8" y="-6" width="16" height="12" fill="#333"/></g>
       <use href="#s" x="4" y="36" width="20" height="20"/>
       <use href="#t" transform="translate(40 40) skewX(20)"/>)svg"},
    {"nested svg", R"svg(<svg x="8" y="8" width="48" height="24" viewBox="0 0 20 10">
         <rect width="20" height="10" fill="#fc0"/><circle cx="10" cy="5" r="6" fill="#06f"/></svg>
       <rect x="8" y="40" width="48" height="16" rx="6" fill="#2a2"/>)svg"},
};

TEST_F(SvgOracle, PicturesWrittenForTheTestsMatchRsvg) {
  for (const TCase& c : kCases) {
    const std::string text = std::string(R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="64" height="64" viewBox="0 0 64 64">)svg") +
                             c.Body + "</svg>";
    const fs::path file = dir_ / "case.svg";
    std::ofstream(file) << text;
    // Drawn at twice the intrinsic size: scaling is part of what is compared.
    const TPicture ours = RenderOurs(text, 128, 128);
    const TPicture theirs = RenderRsvg(file.string(), 128, 128, dir_);
    ASSERT_FALSE(theirs.Pixels.empty()) << c.Name;
    const TDiff d = Compare(ours, theirs, kChannelTolerance);
    EXPECT_LE(d.Share, kPixelShare) << c.Name << ": worst channel difference " << d.Worst;
  }
}

// Repeat and reflect gradients repeat their one period over the whole shape, however
// many periods that takes and however many stops a period holds; pad ones stretch their
// end colours. Gradients are smooth, so the tolerance is tighter than for outlines: only
// the one-pixel seams where a repeat starts over differ by more than kGradientTolerance.
constexpr int32_t kGradientTolerance = 16;
constexpr double kGradientPixelShare = 0.03;

// A ramp of `count` stops from green to pink.
std::string GreenToPinkStops(int32_t count) {
  std::string stops;
  for (int32_t k = 0; k < count; ++k) {
    const double f = double(k) / (count - 1);
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", int(std::lround(255 * f)), int(std::lround(128 + 64 * f)),
                  int(std::lround(203 * f)));
    stops += "<stop offset=\"" + std::to_string(f) + "\" stop-color=\"" + colour + "\"/>";
  }
  return stops;
}

TEST_F(SvgOracle, SpreadGradientsMatchRsvg) {
  const std::string ramp = GreenToPinkStops(1000);
  // rsvg lets a repeated period's last colour fade into the next period's first where the
  // stops leave its ends free, where browsers hold both end colours up to a sharp seam (as
  // we do, tested against analytic pixels); stops inside the period are compared only
  // where the renderers agree: padded and reflected.
  const std::string twoStops = R"svg(<stop offset="0.25" stop-color="#00f"/><stop offset="0.75" stop-color="#fc0"/>)svg";
  // A stop placed before an earlier one moves up to it.
  const std::string unordered =
      R"svg(<stop offset="0" stop-color="#f00"/><stop offset="0.8" stop-color="#00f"/><stop offset="0.3" stop-color="#0f0"/>)svg";
  const std::string threeStops =
      R"svg(<stop offset="0" stop-color="#00f"/><stop offset="0.5" stop-color="#fff"/><stop offset="1" stop-color="#fc0"/>)svg";
  const struct {
    const char* Name;
    std::string Gradient;  // the gradient element, id "g", up to its stops
    std::string Stops;
    const char* Shape;  // painted with url(#g)
  } cases[] = {
      {"linear repeat of a 1000-stop ramp", R"svg(<linearGradient id="g" x2="0.1" spreadMethod="repeat">)svg", ramp,
       R"svg(<rect width="200" height="100" fill="url(#g)"/>)svg"},
      {"linear reflect of a 1000-stop ramp", R"svg(<linearGradient id="g" x2="0.1" spreadMethod="reflect">)svg", ramp,
       R"svg(<rect width="200" height="100" fill="url(#g)"/>)svg"},
      {"linear pad of a 1000-stop ramp", R"svg(<linearGradient id="g" x1="0.3" x2="0.6" spreadMethod="pad">)svg", ramp,
       R"svg(<rect width="200" height="100" fill="url(#g)"/>)svg"},
      {"linear repeat, turned",
       R"svg(<linearGradient id="g" gradientUnits="userSpaceOnUse" x1="10" x2="40" gradientTransform="rotate(20)" spreadMethod="repeat">)svg",
       threeStops, R"svg(<rect x="5" y="5" width="190" height="90" fill="url(#g)"/>)svg"},
      {"linear reflect stroke",
       R"svg(<linearGradient id="g" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="0" y2="12" spreadMethod="reflect">)svg",
       twoStops, R"svg(<rect x="20" y="20" width="160" height="60" fill="none" stroke="url(#g)" stroke-width="16"/>)svg"},
      {"radial repeat in the bounding box", R"svg(<radialGradient id="g" r="0.1" spreadMethod="repeat">)svg", ramp,
       R"svg(<rect width="200" height="100" fill="url(#g)"/>)svg"},
      {"radial reflect, stops inside the period",
       R"svg(<radialGradient id="g" gradientUnits="userSpaceOnUse" cx="70" cy="40" r="18" spreadMethod="reflect">)svg",
       twoStops, R"svg(<circle cx="100" cy="50" r="48" fill="url(#g)"/>)svg"},
      {"linear pad, stops out of order", R"svg(<linearGradient id="g">)svg", unordered,
       R"svg(<rect width="200" height="100" fill="url(#g)"/>)svg"},
      {"linear reflect, stops out of order", R"svg(<linearGradient id="g" x2="0.3" spreadMethod="reflect">)svg",
       unordered, R"svg(<rect width="200" height="100" fill="url(#g)"/>)svg"},
      {"radial pad", R"svg(<radialGradient id="g" gradientUnits="userSpaceOnUse" cx="100" cy="50" r="30">)svg", twoStops,
       R"svg(<rect width="200" height="100" fill="url(#g)"/>)svg"},
  };
  for (const auto& c : cases) {
    const std::string text =
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100"><defs>)svg" + c.Gradient + c.Stops +
        (c.Gradient.rfind("<radial", 0) == 0 ? "</radialGradient>" : "</linearGradient>") + "</defs>" + c.Shape +
        "</svg>";
    const fs::path file = dir_ / "spread.svg";
    std::ofstream(file) << text;
    const TPicture theirs = RenderRsvg(file.string(), 200, 100, dir_);
    ASSERT_FALSE(theirs.Pixels.empty()) << c.Name;
    const TDiff d = Compare(RenderOurs(text, 200, 100), theirs, kGradientTolerance);
    EXPECT_LE(d.Share, kGradientPixelShare) << c.Name << ": worst channel difference " << d.Worst;
  }
}

// Something drawn wrongly must show: a picture with its gradient turned the other way.
TEST_F(SvgOracle, TheComparisonSeesAWrongPicture) {
  const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32">
    <defs><linearGradient id="a"><stop offset="0" stop-color="#f00"/><stop offset="1" stop-color="#00f"/></linearGradient></defs>
    <rect width="32" height="32" fill="url(#a)"/></svg>)svg";
  std::string reversed = svg;
  reversed.replace(reversed.find("#f00"), 4, "#00f");
  reversed.replace(reversed.rfind("#00f"), 4, "#f00");
  const fs::path file = dir_ / "g.svg";
  std::ofstream(file) << svg;
  const TPicture theirs = RenderRsvg(file.string(), 32, 32, dir_);
  EXPECT_LE(Compare(RenderOurs(svg, 32, 32), theirs, kChannelTolerance).Share, kPixelShare);
  EXPECT_GT(Compare(RenderOurs(reversed, 32, 32), theirs, kChannelTolerance).Share, 0.5);
}

// Every icon of the installed theme (a fixed sample of it unless PELMOR_SVG_ICONS=all):
// nearly all of them must match, and the share that does is printed.
TEST_F(SvgOracle, IconThemeMatchesRsvg) {
  const fs::path theme = "/usr/share/icons/Adwaita";
  std::vector<std::string> icons;
  if (fs::exists(theme))
    for (const auto& entry : fs::recursive_directory_iterator(theme))
      if (entry.is_regular_file() && entry.path().extension() == ".svg") icons.push_back(entry.path().string());
  if (icons.empty()) {
    if (std::getenv("CI")) FAIL() << "no SVG icons under " << theme << " (Debian package adwaita-icon-theme)";
    GTEST_SKIP() << "no SVG icons under " << theme << " (Debian package adwaita-icon-theme)";
  }
  std::sort(icons.begin(), icons.end());
  const char* all = std::getenv("PELMOR_SVG_ICONS");
  const size_t step = all && std::string(all) == "all" ? 1 : 8;
  int32_t compared = 0, matching = 0;
  std::vector<std::string> misses;
  for (size_t i = 0; i < icons.size(); i += step) {
    std::ifstream in(icons[i], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string base = fs::path(icons[i]).parent_path().string();
    const TPicture ours = RenderOurs(text, 48, 48, base);
    const TPicture theirs = RenderRsvg(icons[i], 48, 48, dir_);
    if (theirs.Pixels.empty()) continue;  // what rsvg cannot draw is no judge of ours
    ++compared;
    const TDiff d = Compare(ours, theirs, kChannelTolerance);
    if (d.Share <= kPixelShare) ++matching;
    else misses.push_back(icons[i] + " " + std::to_string(d.Share));
  }
  std::cout << "icons within tolerance: " << matching << " of " << compared << "\n";
  for (const std::string& m : misses) std::cout << "  differs: " << m << "\n";
  ASSERT_GT(compared, 0);
  EXPECT_GE(matching, compared * 97 / 100);
}

}  // namespace
}  // namespace tavra
