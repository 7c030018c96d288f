// tavra-view [--width W] [--height H] FILE...: one window per file showing it in the HTML
// view (the view's client area W x H, 800 x 600 by default), titled "tavra-view: " and the
// file's name. A file that cannot be read or is no page shows a message page naming it.
// Ctrl+W closes a window; the program ends with its last window.
#include <gtkmm.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tavra/base/htmltext.h"
#include "tavra/base/types.h"
#include "tavra/cairo/nativecontainer.h"
#include "tavra/view/htmlview.h"
#include "toolkit/mainloop.h"

namespace {

struct TPageWindow {
  std::unique_ptr<Gtk::Window> Window;
  std::unique_ptr<tavra::TTavraHtmlView> View;
};

bool ReadSize(const char* text, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v < 1 || v > 16384) return false;
  value = static_cast<int>(v);
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The file's name as a window title: valid UTF-8, control characters shown as U+FFFD.
std::string TitleOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = tavra::ToValidUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
  std::string title = "tavra-view: ";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) title += "\xEF\xBF\xBD";
    else title += c;
  }
  return title;
}

void LoadPage(tavra::TTavraHtmlView& view, const std::string& path) {
  std::string text;
  if (!tavra::ReadLocalFile(path, text)) {
    view.LoadHtml(tavra::FormatHtml("Cannot read %s", {path}), "");
    return;
  }
  try {
    view.LoadHtml(text, FolderOf(path));
  } catch (const tavra::ETavraBinaryContent&) {
    view.LoadHtml(tavra::FormatHtml("%s is not a page", {path}), "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int width = 800, height = 600;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const bool isWidth = std::strcmp(argv[i], "--width") == 0, isHeight = std::strcmp(argv[i], "--height") == 0;
    if ((isWidth || isHeight) && i + 1 < argc) {
      if (!ReadSize(argv[++i], isWidth ? width : height)) {
        std::cerr << "tavra-view: bad size " << argv[i] << "\n";
        return 2;
      }
    } else if (argv[i][0] != '-') {
      files.push_back(argv[i]);
    } else {
      files.clear();
      break;
    }
  }
  if (files.empty()) {
    std::cerr << "Usage: tavra-view [--width W] [--height H] FILE...\n";
    return 2;
  }
  if (!pelmor::toolkit::InitToolkit(&argc, &argv)) {
    std::cerr << "tavra-view: no display\n";
    return 1;
  }
  std::vector<TPageWindow> windows;
  int open = 0;
  for (const auto& file : files) {
    TPageWindow page;
    page.Window = std::make_unique<Gtk::Window>();
    page.View = std::make_unique<tavra::TTavraHtmlView>();
    // Edge to edge, so that its pixels compare with tavra-render's.
    page.View->SetBorderStyle(pelmor::toolkit::TBorderStyle::bsNone);
    page.Window->set_title(TitleOf(file));
    page.Window->set_default_size(width, height);
    page.Window->add(page.View->Widget());
    // Ctrl+W closes a window (before the view sees the key).
    Gtk::Window* window = page.Window.get();
    page.Window->signal_key_press_event().connect(
        [window](GdkEventKey* e) {
          if ((e->state & GDK_CONTROL_MASK) && (e->keyval == GDK_KEY_w || e->keyval == GDK_KEY_W)) {
            window->hide();
            return true;
          }
          return false;
        },
        false);
    page.Window->signal_hide().connect([&open] {
      if (--open == 0) pelmor::toolkit::QuitMainLoop();
    });
    LoadPage(*page.View, file);
    page.Window->show_all();
    page.View->GrabFocus();
    ++open;
    windows.push_back(std::move(page));
  }
  pelmor::toolkit::RunMainLoop();
  for (auto& page : windows) {
    page.Window->remove();
    page.View.reset();
    page.Window.reset();
  }
  return 0;
}
