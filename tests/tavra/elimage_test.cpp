// Pictures, posters and alt text: sizes worked out by hand with the fixed-metric host
// (0.5 em a byte, line height 1.2 em, 16 px font), the drawing log, the align attribute,
// and the life of the animation cursor that the host hands out.
#include "tavra/document/elimage.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/document/document.h"
#include "tavra/document/generated.h"
#include "tavra/images/frames.h"
#include "tests/tavra/support/paintlog.h"

namespace tavra {
namespace {

using testing::TPaintedDocument;

// The first line of a box dump that starts (after its indent) with name.
std::string BoxLine(const std::string& dump, const std::string& name) {
  size_t p = 0;
  while (p < dump.size()) {
    size_t end = dump.find('\n', p);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(p, end - p);
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, name.size() + 1, name + " ") == 0)
      return line.substr(start);
    p = end + 1;
  }
  return "(none)";
}

template <typename T>
T* FirstOf(const TTavraDocument& document) {
  for (const auto& e : document.Elements)
    if (auto* found = dynamic_cast<T*>(e.get())) return found;
  return nullptr;
}

const std::map<std::string, TTavraSizeF> kPictures = {{"pic.png", {120, 80}}, {"p.png", {30, 20}},
                                                      {"v.png", {40, 10}}};

struct TSizeCase {
  const char* Html;
  const char* Box;  // the element's line of the box dump
};

const TSizeCase kSizeCases[] = {
    {"<img src=pic.png>", "img x=0 y=0 w=120 h=80"},
    {"<img src=pic.png width=60>", "img x=0 y=0 w=60 h=40"},
    // A broken picture measures its alt text: 4 bytes x 8 px by the 19.2 px line.
    {"<img src=broken.png alt=Logo>", "img x=0 y=0 w=32 h=19.2"},
    {"<img src=broken.png>", "img x=0 y=0 w=0 h=0"},
    // Given width: the text box takes it; given height: likewise.
    {"<img src=broken.png alt=Logo width=50>", "img x=0 y=0 w=50 h=19.2"},
    {"<img src=broken.png alt=Logo height=30>", "img x=0 y=0 w=32 h=30"},
    // max-width wraps at spaces: "A long" | "alternative" | "text here", three lines.
    {"<img src=broken.png alt=\"A long alternative text here\" style=\"max-width:100px\">",
     "img x=0 y=0 w=100 h=57.6"},
    // A max-width wider than the text changes nothing.
    {"<img src=broken.png alt=\"A long\" style=\"max-width:100px\">", "img x=0 y=0 w=48 h=19.2"},
    // A video shows its poster; with a src as well it shows what the src yields.
    {"<video poster=p.png></video>", "video x=0 y=0 w=30 h=20"},
    {"<video poster=p.png src=v.png></video>", "video x=0 y=0 w=40 h=10"},
    {"<video poster=p.png src=missing.webm></video>", "video x=0 y=0 w=0 h=0"},
};

TEST(ImageElement, SizesOfPicturesAndAltText) {
  for (const TSizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.Html);
    TPaintedDocument doc(std::string("<body style=\"margin:0\">") + c.Html, 800, 600, {}, false, kPictures);
    const std::string box = c.Box;
    EXPECT_EQ(BoxLine(doc.Boxes(), box.substr(0, box.find(' '))), box);
  }
}

TEST(ImageElement, AltTextWrapsAtSpaces) {
  testing::TFixedMetricHost host;
  const TTavraFontHandle font = [&] {
    TTavraFontDescription d;
    d.Size = 16;
    TTavraFontMetrics m;
    return host.CreateFont(d, nullptr, m);
  }();
  struct TCase {
    const char* Text;
    float Limit;
    const char* Wrapped;
    int32_t Lines;
  };
  const TCase cases[] = {
      {"A long alternative text here", 100, "A long\nalternative\ntext here", 3},
      {"A long alternative text here", 1000, "A long alternative text here", 1},
      // Repeated spaces make no empty words; a word wider than the limit keeps its own line.
      {"a  b   c", 24, "a b\nc", 2},
      {"x extraordinarily y", 40, "x\nextraordinarily\ny", 3},
      {"", 10, "", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    int32_t lines = 0;
    EXPECT_EQ(WrapAltText(c.Text, c.Limit, &host, font, lines), c.Wrapped);
    EXPECT_EQ(lines, c.Lines);
  }
}

TEST(ImageElement, DrawsThePictureOrItsAltText) {
  TPaintedDocument doc(
      "<body style=\"margin:0\"><img src=pic.png style=\"border:2px solid red;padding:3px;border-radius:4px\">"
      "<img src=broken.png alt=\"A long alternative text here\" style=\"max-width:100px;color:#00f\">",
      800, 600, {}, false, kPictures);
  EXPECT_EQ(BoxLine(doc.Boxes(), "img"), "img x=0 y=0 w=130 h=90");
  const std::string log = doc.Paint();
  // Scaled into the content box, clipped to the rounded border box.
  EXPECT_NE(log.find("image \"pic.png\" tile=5,5,120,80 clip=0,0,130,90 repeat=3\n"), std::string::npos) << log;
  // The alt box (57.6 high) sits on the baseline at 90, so its top is 32.4, rounded 32; the
  // text starts there, one line per font height, inside a clip of the rounded box.
  EXPECT_NE(log.find("clip push 130,32,100,58\n"
                     "text \"A long\" 130,32,48,19.2 #0000ff\n"
                     "text \"alternative\" 130,51.2,88,19.2 #0000ff\n"
                     "text \"text here\" 130,70.4,72,19.2 #0000ff\n"
                     "clip pop\n"),
            std::string::npos)
      << log;
  // The host was asked for both pictures.
  std::string requests;
  for (const std::string& r : doc.Host.Requests) requests += r + "\n";
  EXPECT_NE(requests.find("load image \"pic.png\" base \"\""), std::string::npos);
  EXPECT_NE(requests.find("load image \"broken.png\" base \"\""), std::string::npos);
}

TEST(ImageElement, NothingIsDrawnOutsideTheClip) {
  TPaintedDocument doc("<body style=\"margin:0\"><img src=broken.png alt=Logo>", 800, 600, {}, false, kPictures);
  const TTavraPosition far = MakePosition(500, 500, 10, 10);
  doc.Repaint(&far);
  EXPECT_EQ(doc.Paint().find("text"), std::string::npos) << doc.Paint();
}

TEST(ImageElement, AlignAttribute) {
  struct TCase {
    const char* Align;
    int32_t Property;  // -1: none declared
    const char* Value;
  };
  const TCase cases[] = {
      {"AbsMiddle", psid_vertical_align, "middle"}, {"center", psid_vertical_align, "middle"},
      {"texttop", psid_vertical_align, "text-top"}, {"absbottom", psid_vertical_align, "bottom"},
      {"Baseline", psid_vertical_align, "baseline"}, {"left", psid_float, "left"},
      {"RIGHT", psid_float, "right"},               {"justify", -1, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Align);
    TPaintedDocument doc(std::string("<img src=pic.png align=") + c.Align + ">");
    auto* img = FirstOf<TTavraElImage>(*doc.Document);
    ASSERT_NE(img, nullptr);
    TTavraStyle expected;
    if (c.Property >= 0) expected.AddPropertyText(c.Property, c.Value, "", false);
    for (int32_t id : {psid_vertical_align, psid_float}) {
      const TTavraPropertyValue& got = img->Declarations.GetProperty(id);
      const TTavraPropertyValue& want = expected.GetProperty(id);
      EXPECT_EQ(got.Kind, want.Kind) << IdToString(id);
      EXPECT_EQ(got.Keyword, want.Keyword) << IdToString(id);
    }
  }
}

TEST(ImageElement, HspaceAndVspaceBecomeMargins) {
  TPaintedDocument doc("<body style=\"margin:0\"><img src=p.png hspace=5 vspace=7>", 800, 600, {}, false, kPictures);
  EXPECT_EQ(BoxLine(doc.Boxes(), "img"), "img x=5 y=7 w=30 h=20");
}

// A host that plays every picture named *.gif and counts the cursors it hands out.
class TAnimationHost : public testing::TPaintLogHost {
 public:
  TTavraAnimatedImage Animation;
  std::map<TTavraAnimationCursor*, std::unique_ptr<TTavraAnimationCursor>> Live;
  std::vector<std::string> Events;
  bool Refuse = false;

  TTavraAnimatedImage* GetAnimation(const std::string& source, const std::string& baseUrl) override {
    Events.push_back("get " + source + " base \"" + baseUrl + "\"");
    return source.size() > 4 && source.substr(source.size() - 4) == ".gif" ? &Animation : nullptr;
  }
  TTavraAnimationCursor* StartAnimation(TTavraElement* owner, TTavraAnimatedImage* animation) override {
    if (Refuse) return nullptr;
    auto cursor = std::make_unique<TTavraAnimationCursor>(animation, owner, 0);
    TTavraAnimationCursor* raw = cursor.get();
    Live[raw] = std::move(cursor);
    Events.push_back("start");
    return raw;
  }
  void StopAnimation(TTavraAnimationCursor* cursor) override {
    Events.push_back(Live.erase(cursor) ? "stop" : "stop unknown");
  }
};

TEST(ImageElement, AnimationFollowsTheSource) {
  TAnimationHost host;
  auto document = TTavraDocument::CreateFromHtml("<img src=a.gif>", &host, "", "");
  auto* img = FirstOf<TTavraElImage>(*document);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(host.Live.size(), 1u);
  EXPECT_EQ(img->Animation, host.Live.begin()->first);
  EXPECT_EQ(img->AnimationSrc, "a.gif");
  // Restyling with the same source keeps the cursor.
  host.Events.clear();
  img->ComputeStyles(false);
  EXPECT_TRUE(host.Events.empty());
  // Another animated source: the old cursor goes back first.
  img->SetAttr("src", "b.gif");
  img->ParseAttributes();
  img->ComputeStyles(false);
  EXPECT_EQ(host.Events, (std::vector<std::string>{"stop", "get b.gif base \"\"", "start"}));
  EXPECT_EQ(img->AnimationSrc, "b.gif");
  // A still picture: stopped, nothing started.
  host.Events.clear();
  img->SetAttr("src", "c.png");
  img->ParseAttributes();
  img->ComputeStyles(false);
  EXPECT_EQ(host.Events, (std::vector<std::string>{"stop", "get c.png base \"\""}));
  EXPECT_EQ(img->Animation, nullptr);
  EXPECT_TRUE(img->AnimationSrc.empty());
  // An empty source stops whatever plays; destroying the element hands its cursor back.
  img->SetAttr("src", "d.gif");
  img->ParseAttributes();
  img->ComputeStyles(false);
  EXPECT_EQ(host.Live.size(), 1u);
  img->SetAttr("src", "");
  img->ParseAttributes();
  img->ComputeStyles(false);
  EXPECT_TRUE(host.Live.empty());
  img->SetAttr("src", "e.gif");
  img->ParseAttributes();
  img->ComputeStyles(false);
  EXPECT_EQ(host.Live.size(), 1u);
  document.reset();
  EXPECT_TRUE(host.Live.empty());
  for (const std::string& e : host.Events) EXPECT_NE(e, "stop unknown");
}

TEST(ImageElement, RefusedAnimationLeavesTheStillPicture) {
  TAnimationHost host;
  host.Refuse = true;
  host.ImageSizes["a.gif"] = {10, 10};
  auto document = TTavraDocument::CreateFromHtml("<img src=a.gif>", &host, "", "");
  auto* img = FirstOf<TTavraElImage>(*document);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Animation, nullptr);
  document->Layout(800);
  TTavraPainter painter;
  painter.PaintTree(document->GetRootRenderItem(), host, 0, nullptr, 0, 0);
  EXPECT_NE(host.LogText().find("image \"a.gif\""), std::string::npos) << host.LogText();
}

TEST(ImageElement, GeneratedUrlContentIsAnInlineBlockPicture) {
  TPaintedDocument doc(
      "<style>p::before{content:url('pic.png') \"x\"} p::after{content:url(\"\")}</style>"
      "<body style=\"margin:0\"><p style=\"margin:0\">t</p>",
      800, 600, {}, false, kPictures);
  TTavraElBeforeAfter* box = nullptr;
  for (const auto& e : doc.Document->Elements)
    if (e->GetTag() == psid__tag_before) box = dynamic_cast<TTavraElBeforeAfter*>(e.get());
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->GetChildren().size(), 2u);
  auto* picture = dynamic_cast<TTavraElImage*>(box->GetChildren()[0]);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->Src, "pic.png");
  std::string name;
  picture->GetTagName(name);
  EXPECT_EQ(name, "img");
  EXPECT_EQ(picture->GetCss().Display, kDisplayInlineBlock);
  EXPECT_EQ(box->GeneratedText(), "\x01pic.png\x01x");
  EXPECT_EQ(BoxLine(doc.Boxes(), "img"), "img x=0 y=0 w=120 h=80");
  EXPECT_NE(doc.Paint().find("image \"pic.png\" tile=0,0,120,80"), std::string::npos) << doc.Paint();
  // url("") names nothing: no ::after box content.
  for (const auto& e : doc.Document->Elements) {
    if (e->GetTag() == psid__tag_after) {
      EXPECT_TRUE(e->GetChildren().empty());
    }
  }
}

}  // namespace
}  // namespace tavra
