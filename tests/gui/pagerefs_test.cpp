// The desktop program's pages drawn through the program's own path (the native container with
// the program's resources and message-box icons, the cairo canvas, the same page drawing as
// tavra-render) and compared with committed reference pictures: the About page, a message box,
// the status strip's summary and the trim dialog's notes. The pages get a fixed font (DejaVu
// Sans 13 px) instead of the desktop's, so the pictures do not depend on the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/version.h"
#include "gui/lang.h"
#include "gui/messagebox.h"
#include "gui/pages.h"
#include "gui/resources.h"
#include "tavra/cairo/canvas.h"
#include "tavra/cairo/nativecontainer.h"
#include "tavra/cairo/pagerender.h"
#include "tavra/document/document.h"
#include "tests/tavra/support/pngreference.h"

namespace pelmor::gui {
namespace {

namespace fs = std::filesystem;

class PageReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    Lang().SetLanguage("English");
    dir_ = fs::temp_directory_path() / ("pelmor-pagerefs-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Draws html width pixels wide and compares it with tests/data/gui/pages/<name>.png.
  void Check(const std::string& name, const std::string& html, float width) {
    SCOPED_TRACE(name);
    if (!pelmor::testing::HavePillow()) {
      if (std::getenv("CI")) FAIL() << "Pillow is missing (Debian package python3-pil)";
      GTEST_SKIP() << "Pillow is missing (Debian package python3-pil)";
    }
    const std::string source = (dir_ / (name + ".html")).string(), out = (dir_ / (name + ".png")).string();
    std::ofstream(source) << html;
    tavra::TTavraCairoCanvas canvas;
    tavra::TTavraNativeContainer host(&canvas);
    host.ViewportWidth = width;
    host.ViewportHeight = 40;
    host.ColorScheme = tavra::TTavraColorScheme::pcsLight;
    host.OnLoadResource = [](const std::string& resource, std::string& bytes) {
      std::string_view data;
      if (!FindResource(resource, data)) return false;
      bytes.assign(data);
      return true;
    };
    for (int kind = 0; kind < kBoxKindCount; ++kind) {
      const std::string svg = BoxIconSvg(kind);
      if (!svg.empty()) host.AddImage(BoxIconName(kind), svg);
    }
    const auto page = tavra::RenderPageToBitmap(html, host, canvas, width, 40, 4096);
    ASSERT_TRUE(page.Rendered);
    canvas.SaveBitmapPngFile(out);
    canvas.EndBitmap();
    pelmor::testing::ExpectMatchesReference(out, std::string(PELMOR_SOURCE_DIR) + "/tests/data/gui/pages/" + name + ".png",
                                            source);
  }

  std::string Css() const { return DefaultFontCss(13, "DejaVu Sans", 0x20, 0x20, 0x20); }

  fs::path dir_;
};

TEST_F(PageReferences, AboutPage) {
  std::string html = AboutHtml(Css(), false);
  // The version and the build's processor change without the page changing.
  const std::string varying = std::string(ProductVersionText) + " (" + BuildArchitecture() + ")";
  const size_t at = html.find(varying);
  ASSERT_NE(at, std::string::npos);
  html.replace(at, varying.size(), "1.0.0 (amd64)");
  Check("about", html, 420);
}

TEST_F(PageReferences, MessageBox) {
  TBoxRequest request;
  InitBoxRequest(request, bkWarning, "Trim",
                 "<b>system.vhdx</b> is in use by a running virtual machine.<br>Close the machine, then "
                 "try again. See <a href=\"https://example.org/help\">the help page</a>.");
  TBoxModel model(request, {});
  Check("messagebox", BoxPageHtml(model.MessageHtml(), Css()), 420);
}

TEST_F(PageReferences, StatusStripAndNotes) {
  TJobTotals totals;
  totals.Images = 3;
  totals.Analysed = 3;
  totals.SizeOnDisk = int64_t(48) << 30;
  totals.ReclaimableLeft = int64_t(12) << 30;
  totals.Reclaimable = int64_t(12) << 30;
  totals.SavedInPlace = int64_t(6) << 30;
  Check("status", StatusHtml(totals, "Trimming data.qcow2", Css()), 600);
  Check("notes", NotesHtml(totals, true, "", "The folder has little room left.", Css()), 420);
}

}  // namespace
}  // namespace pelmor::gui
