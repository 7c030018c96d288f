// twig-demo [N] [--report]: a window with a string tree of N rows (default 100,000) in four
// columns with a header, check boxes, icons and nested levels, to try the control by hand.
// With --report it prints the focused and the selected rows after every mouse release and
// key release, one line each, so tests driving it from outside can read them back.
#include <gtkmm.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolkit/mainloop.h"
#include "twiglatch/window/tree.h"

using namespace twiglatch;

namespace {

// Row text per level: top-level rows, their children and grandchildren.
std::string RowName(TBaseTwigTree& tree, PTwigNode node) {
  const uint32_t level = tree.NodeLevel(node);
  char buf[64];
  if (level == 0)
    std::snprintf(buf, sizeof buf, "Item %06u", node->Index);
  else if (level == 1)
    std::snprintf(buf, sizeof buf, "Part %u.%u", node->Parent->Index, node->Index);
  else
    std::snprintf(buf, sizeof buf, "Piece %u.%u.%u", node->Parent->Parent->Index, node->Parent->Index, node->Index);
  return buf;
}

// Folder and file icons, drawn at the device scale.
TSurfacePtr DrawIcon(bool folder, int scale, bool dark) {
  const int size = 16 * scale;
  TSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  cairo_t* cr = cairo_create(surface.get());
  cairo_scale(cr, scale, scale);
  if (folder) {
    cairo_set_source_rgb(cr, 0.86, 0.66, 0.22);
    cairo_rectangle(cr, 1, 3, 6, 3);
    cairo_fill(cr);
    cairo_rectangle(cr, 1, 5, 14, 9);
    cairo_fill(cr);
  } else {
    cairo_set_source_rgb(cr, dark ? 0.75 : 0.45, dark ? 0.78 : 0.5, dark ? 0.85 : 0.6);
    cairo_rectangle(cr, 3.5, 1.5, 9, 13);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_rectangle(cr, 5, 5, 6, 1);
    cairo_rectangle(cr, 5, 8, 6, 1);
    cairo_rectangle(cr, 5, 11, 4, 1);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

void Report(TTwigTreeControl& tree) {
  std::string line = "focus=";
  line += tree.FocusNode() ? RowName(tree, tree.FocusNode()) : "-";
  line += " column=" + std::to_string(tree.FocusColumn()) + " selected=";
  bool first = true;
  for (PTwigNode n = tree.FirstSelectedNode(); n; n = tree.NextSelectedNode(n)) {
    if (!first) line += ",";
    line += RowName(tree, n);
    first = false;
  }
  if (first) line += "-";
  line += " search=" + (tree.SearchBuffer().empty() ? std::string("-") : tree.SearchBuffer());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t rows = 100000;
  bool report = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--report") == 0)
      report = true;
    else
      rows = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
  }
  if (!pelmor::toolkit::InitToolkit(&argc, &argv)) {
    std::fprintf(stderr, "twig-demo: no display\n");
    return 1;
  }
  Gtk::Window window;
  window.set_title("twig-demo");
  window.set_default_size(640, 400);
  auto tree = std::make_unique<TTwigTreeControl>();
  tree->SetFontDescription("DejaVu Sans 12px");
  TTwigHeader& header = tree->Header();
  const char* captions[] = {"Name", "Size", "Kind", "Modified"};
  const int32_t widths[] = {260, 90, 110, 150};
  for (int i = 0; i < 4; ++i) {
    TTwigTreeColumn& column = header.Columns().Add();
    column.SetText(captions[i]);
    column.SetWidth(widths[i]);
    if (i == 1) column.Alignment = TAlignment::taRightJustify;
  }
  header.SetAutoSizeIndex(3);
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible, TTwigHeaderOption::hoAutoResize});
  header.SetSortColumn(0);
  tree->SetMiscOptions(tree->MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport});
  tree->SetSelectionOptions(tree->SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect});
  tree->SetIncrementalSearch(TTwigIncrementalSearch::isVisibleOnly);
  tree->SetCheckImageKind(TCheckImageKind::ckLight);
  tree->SetDefaultNodeHeight(22);

  tree->OnInitNode = [](TBaseTwigTree* sender, PTwigNode parent, PTwigNode node, TTwigNodeInitStates& states) {
    const uint32_t level = sender->NodeLevel(node);
    if ((level == 0 && node->Index % 10 == 0) || (level == 1 && node->Index == 0))
      states.Include(TTwigNodeInitState::ivsHasChildren);
    sender->SetCheckType(node, level == 0 ? TCheckType::ctTriStateCheckBox : TCheckType::ctCheckBox);
    (void)parent;
  };
  tree->OnInitChildren = [](TBaseTwigTree* sender, PTwigNode node, uint32_t& count) {
    count = sender->NodeLevel(node) == 0 ? 5 : 3;
  };
  tree->OnGetText = [](TBaseTwigTree* sender, PTwigNode node, TColumnIndex column, TTwigTextType type,
                       std::string& text) {
    if (type != TTwigTextType::ttNormal) return;
    const bool folder = node->States.Contains(TTwigNodeState::vsHasChildren);
    char buf[64];
    switch (column) {
      case 0: text = RowName(*sender, node); break;
      case 1:
        if (folder) {
          text.clear();
        } else {
          std::snprintf(buf, sizeof buf, "%u KiB", (node->Index * 37u + sender->NodeLevel(node) * 11u) % 9000u + 1u);
          text = buf;
        }
        break;
      case 2: text = folder ? "Folder" : "Document"; break;
      default:
        std::snprintf(buf, sizeof buf, "2026-%02u-%02u 10:%02u", node->Index % 12 + 1, node->Index % 28 + 1,
                      node->Index % 60);
        text = buf;
    }
  };
  tree->OnGetImageIndex = [](TTwigTree*, PTwigNode node, TTwigImageKind kind, TColumnIndex column, bool&,
                             int32_t& index) {
    if (column == 0 && kind != TTwigImageKind::ikState && kind != TTwigImageKind::ikOverlay)
      index = node->States.Contains(TTwigNodeState::vsHasChildren) ? 0 : 1;
  };
  tree->SetRootNodeCount(rows);

  window.add(tree->Widget());
  TTwigTreeControl* control = tree.get();
  window.signal_realize().connect([control] {
    const int scale = control->Widget().get_scale_factor();
    const pelmor::toolkit::TRgba bg = control->BackgroundColor();
    const bool dark = ThemeModeOfColor(static_cast<uint8_t>(bg.Red * 255), static_cast<uint8_t>(bg.Green * 255),
                                       static_cast<uint8_t>(bg.Blue * 255)) == TThemeMode::tmDark;
    std::vector<TSurfacePtr> icons;
    icons.push_back(DrawIcon(true, scale, dark));
    icons.push_back(DrawIcon(false, scale, dark));
    control->SetImageList(std::move(icons), 16, 16);
    // Zebra rows a shade off the background (colours are stored blue-green-red).
    const double shade = dark ? 0.05 : -0.035;
    auto ch = [&](double v) { return static_cast<int32_t>(std::lround(std::clamp(v + shade, 0.0, 1.0) * 255)); };
    control->Colors().SetColor(TTwigColorSlot::EvenRowColor, ch(bg.Red) | (ch(bg.Green) << 8) | (ch(bg.Blue) << 16));
  });
  // Nested levels in view from the start, one row selected and focused.
  if (rows > 0) {
    PTwigNode first = control->FirstNode();
    control->SetNodeExpanded(first, true);
    if (PTwigNode child = control->FirstChildNode(first)) control->SetNodeExpanded(child, true);
    PTwigNode second = control->NextSiblingNode(first);
    if (second) {
      control->FocusNodeAndColumn(second, 0);
      control->SetNodeSelected(second, true);
    }
  }
  if (report) {
    // Reported once the tree has handled the event.
    auto later = [control] { Glib::signal_idle().connect_once([control] { Report(*control); }); };
    control->Widget().signal_button_release_event().connect([later](GdkEventButton*) {
      later();
      return false;
    }, false);
    control->Widget().signal_key_release_event().connect([later](GdkEventKey*) {
      later();
      return false;
    }, false);
  }
  window.signal_hide().connect([] { pelmor::toolkit::QuitMainLoop(); });
  window.show_all();
  control->GrabFocus();
  pelmor::toolkit::RunMainLoop();
  window.remove();
  tree.reset();
  return 0;
}
