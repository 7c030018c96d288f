// twig-demo [N] [--report] [--two]: a window with a string tree of N rows (default 100,000)
// in four columns with a header, check boxes, icons and nested levels, to try the control by
// hand. With --report it prints the focused and the selected rows after every mouse release
// and key release, one line each, so tests driving it from outside can read them back, and
// the steps of a drag (drag-start, over=ROW MODE at each new place, drag-end target=...) and
// the row a context menu opens for (menu=ROW). With
// --two a second, small tree stands beside the first: rows dragged from one tree into the
// other are copied there, and with --report the receiving tree's rows are printed.
#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolkit/activation.h"
#include "toolkit/mainloop.h"
#include "twiglatch/window/tree.h"

using namespace twiglatch;

namespace {

// Each row keeps the name it was created with, wherever it is moved: its number and the
// numbers of the rows it was created under.
struct TRowData {
  uint32_t Number[3];
  uint8_t Level;
  uint8_t Tree;    // 0: the main tree's rows ("Item"), 1: the second tree's ("Entry")
  uint8_t Copied;  // copied from the other tree: keeps its name
};

TRowData& DataOf(TBaseTwigTree& tree, PTwigNode node) { return *static_cast<TRowData*>(tree.NodeDataPointer(node)); }

std::string RowName(TBaseTwigTree& tree, PTwigNode node) {
  const TRowData& d = DataOf(tree, node);
  char buf[64];
  if (d.Level == 0)
    std::snprintf(buf, sizeof buf, "%s %06u", d.Tree == 1 ? "Entry" : "Item", d.Number[0]);
  else if (d.Level == 1)
    std::snprintf(buf, sizeof buf, "Row %u.%u", d.Number[0], d.Number[1]);
  else
    std::snprintf(buf, sizeof buf, "Piece %u.%u.%u", d.Number[0], d.Number[1], d.Number[2]);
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

// The checked rows, counted again only after a check changed.
int gChecked = 0;
bool gCheckedStale = true;
std::string gLastReport;

// One line with the focus, the selection, the search text and the number of checked rows,
// printed only when it differs from the last one; it reads the selected rows, never the
// whole tree.
void Report(TTwigTreeControl& tree) {
  std::string line = "focus=";
  line += tree.FocusNode() ? RowName(tree, tree.FocusNode()) : "-";
  line += " column=" + std::to_string(tree.FocusColumn()) + " selected=";
  bool first = true;
  for (PTwigNode n : tree.SelectedNodesInOrder(false)) {
    if (!first) line += ",";
    line += RowName(tree, n);
    first = false;
  }
  if (first) line += "-";
  line += " search=" + (tree.SearchBuffer().empty() ? std::string("-") : tree.SearchBuffer());
  if (gCheckedStale) {
    gChecked = 0;
    for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n))
      if (n->CheckState == TCheckState::csCheckedNormal) ++gChecked;
    gCheckedStale = false;
  }
  line += " checked=" + std::to_string(gChecked);
  if (line == gLastReport) return;
  gLastReport = line;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Reports each new place a drag reaches over the tree: the row and the drop mode, "-" over
// no row, "left" when the drag leaves.
void ReportDragOver(TTwigTreeControl& tree, const char* prefix) {
  tree.OnDragOver = [copy = tree.OnDragOver, prefix, last = std::string()](
                        TTwigTree* sender, TTwigTree* source, TTwigShiftState shift, TDragState state, TTwigPoint pt,
                        TDropMode mode, bool& accept) mutable {
    copy(sender, source, shift, state, pt, mode, accept);
    static const char* const kModes[] = {"nowhere", "above", "on", "below"};
    PTwigNode target = sender->DropTargetNode;
    std::string line = prefix;
    if (state == TDragState::dsDragLeave)
      line += "left";
    else if (target)
      line += RowName(*static_cast<TTwigTreeControl*>(sender), target) + " " + kModes[static_cast<int>(mode)];
    else
      line += "-";
    if (line == last) return;
    last = line;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
}

}  // namespace

// Columns, options and the row events of a demo tree; treeNumber tells its rows' names.
void SetUpTree(TTwigTreeControl& tree, uint32_t rows, uint8_t treeNumber) {
  tree.SetFontDescription("DejaVu Sans 12px");
  TTwigHeader& header = tree.Header();
  header.SetParentFont(true);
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
  // A click on a caption sorts by that column, a second click the other way round.
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoHeaderClickAutoSort,
                                                          TTwigHeaderOption::hoShowSortGlyphs});
  header.SetSortColumn(0);
  // Selected rows drag as whole rows; the view scrolls while a drag or a band nears an edge.
  tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport,
                                                            TTwigMiscOption::toFullRowDrag});
  tree.SetAutoOptions(tree.AutoOptions() + TTwigAutoOptions{TTwigAutoOption::toAutoScroll});
  tree.AutoScrollDelay = 300;
  tree.SetAutoScrollInterval(40);
  tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect});
  tree.SetIncrementalSearch(TTwigIncrementalSearch::isVisibleOnly);
  tree.SetCheckImageKind(TCheckImageKind::ckLight);
  tree.SetDefaultNodeHeight(22);

  tree.SetNodeDataSize(sizeof(TRowData));
  tree.OnInitNode = [treeNumber](TBaseTwigTree* sender, PTwigNode parent, PTwigNode node,
                                 TTwigNodeInitStates& states) {
    const uint32_t level = sender->NodeLevel(node);
    TRowData& d = DataOf(*sender, node);
    if (d.Copied) {
      sender->SetCheckType(node, TCheckType::ctCheckBox);
      return;
    }
    d.Tree = treeNumber;
    if (parent) d = DataOf(*sender, parent);
    d.Copied = 0;
    d.Level = static_cast<uint8_t>(std::min<uint32_t>(level, 2));
    d.Number[d.Level] = node->Index;
    if ((level == 0 && node->Index % 10 == 0) || (level == 1 && node->Index == 0 && DataOf(*sender, parent).Level == 0))
      states.Include(TTwigNodeInitState::ivsHasChildren);
    sender->SetCheckType(node, level == 0 ? TCheckType::ctTriStateCheckBox : TCheckType::ctCheckBox);
    (void)parent;
  };
  tree.OnInitChildren = [](TBaseTwigTree* sender, PTwigNode node, uint32_t& count) {
    count = sender->NodeLevel(node) == 0 ? 5 : 3;
  };
  tree.OnGetText = [](TBaseTwigTree* sender, PTwigNode node, TColumnIndex column, TTwigTextType type,
                       std::string& text) {
    if (type != TTwigTextType::ttNormal) return;
    const bool folder = node->States.Contains(TTwigNodeState::vsHasChildren);
    const TRowData& d = DataOf(*sender, node);
    const uint32_t number = d.Number[d.Level];
    char buf[64];
    switch (column) {
      case 0: text = RowName(*sender, node); break;
      case 1:
        if (folder) {
          text.clear();
        } else {
          std::snprintf(buf, sizeof buf, "%u KiB", (number * 37u + d.Level * 11u) % 9000u + 1u);
          text = buf;
        }
        break;
      case 2: text = folder ? "Folder" : "Document"; break;
      default:
        std::snprintf(buf, sizeof buf, "2026-%02u-%02u 10:%02u", number % 12 + 1, number % 28 + 1, number % 60);
        text = buf;
    }
  };
  // Sorting compares what the texts are made of, never the texts themselves: a million
  // rows take twenty million comparisons.
  tree.OnCompareNodes = [](TBaseTwigTree* sender, PTwigNode a, PTwigNode b, TColumnIndex column, int32_t& result) {
    const TRowData& x = DataOf(*sender, a);
    const TRowData& y = DataOf(*sender, b);
    const bool fx = a->States.Contains(TTwigNodeState::vsHasChildren);
    const bool fy = b->States.Contains(TTwigNodeState::vsHasChildren);
    const uint32_t nx = x.Number[x.Level], ny = y.Number[y.Level];
    auto order = [](auto p, auto q) { return static_cast<int32_t>(p > q) - static_cast<int32_t>(p < q); };
    switch (column) {
      case 1:  // folders have no size and come first
        result = fx != fy ? order(fy, fx) : fx ? 0 : order((nx * 37u + x.Level * 11u) % 9000u, (ny * 37u + y.Level * 11u) % 9000u);
        break;
      case 2: result = order(fx, fy); break;  // "Document" before "Folder"
      case 3:
        result = order(nx % 12, ny % 12);
        if (result == 0) result = order(nx % 28, ny % 28);
        if (result == 0) result = order(nx % 60, ny % 60);
        break;
      default: break;
    }
    // The name: "Entry" before "Item", then the number (written with leading zeros).
    if (result == 0) result = order(x.Tree == 1 ? 0 : 1, y.Tree == 1 ? 0 : 1);
    if (result == 0) result = order(nx, ny);
  };
  tree.OnGetImageIndex = [](TTwigTree*, PTwigNode node, TTwigImageKind kind, TColumnIndex column, bool&,
                             int32_t& index) {
    if (column == 0 && kind != TTwigImageKind::ikState && kind != TTwigImageKind::ikOverlay)
      index = node->States.Contains(TTwigNodeState::vsHasChildren) ? 0 : 1;
  };
  tree.SetRootNodeCount(rows);
  // Dragged rows move above, below or into the row they are dropped on.
  tree.DragEnabled = true;
  tree.OnDragOver = [](TTwigTree*, TTwigTree* source, TTwigShiftState, TDragState, TTwigPoint, TDropMode,
                       bool& accept) { accept = source != nullptr; };
  tree.OnDragDrop = [](TTwigTree* sender, TTwigTree* source, TTwigShiftState, TTwigPoint, TDropMode mode) {
    PTwigNode target = sender->DropTargetNode;
    if (!target || mode == TDropMode::dmNowhere || !source) return;
    const TTwigNodeAttachMode attach = mode == TDropMode::dmAbove   ? TTwigNodeAttachMode::amInsertBefore
                                       : mode == TDropMode::dmBelow ? TTwigNodeAttachMode::amInsertAfter
                                                                    : TTwigNodeAttachMode::amAddChildLast;
    if (source == sender) {
      for (PTwigNode n : sender->SelectedNodesInOrder(true))
        if (n != target) sender->MoveTo(n, target, attach);
      return;
    }
    // From the other tree: copies that keep their names, in the dragged order.
    auto& from = static_cast<TTwigTreeControl&>(*source);
    PTwigNode anchor = target;
    TTwigNodeAttachMode how = attach;
    for (PTwigNode n : from.DragNodes()) {
      PTwigNode copy = sender->InsertNode(anchor, how);
      TRowData& d = DataOf(*sender, copy);
      d = DataOf(from, n);
      d.Copied = 1;
      if (how != TTwigNodeAttachMode::amAddChildLast) {
        anchor = copy;
        how = TTwigNodeAttachMode::amInsertAfter;
      }
    }
  };

}

int main(int argc, char** argv) {
  uint32_t rows = 100000;
  bool report = false, two = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--report") == 0)
      report = true;
    else if (std::strcmp(argv[i], "--two") == 0)
      two = true;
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
  SetUpTree(*tree, rows, 0);
  // The trees with the scroll bars they bring.
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL);
  box.pack_start(tree->Frame(), true, true);
  std::unique_ptr<TTwigTreeControl> second;
  if (two) {
    second = std::make_unique<TTwigTreeControl>();
    SetUpTree(*second, 8, 1);
    second->Frame().set_size_request(330, -1);
    box.pack_start(second->Frame(), false, true);
    window.set_default_size(980, 400);
    if (report) {
      // What the second tree shows after a drop into it.
      second->OnDragDrop = [copy = second->OnDragDrop](TTwigTree* sender, TTwigTree* source, TTwigShiftState shift,
                                                       TTwigPoint pt, TDropMode mode) {
        copy(sender, source, shift, pt, mode);
        auto& tree = static_cast<TTwigTreeControl&>(*sender);
        std::string line = "rows=";
        for (PTwigNode n = tree.FirstVisibleNode(); n; n = tree.NextVisibleNode(n))
          line += (line.size() > 5 ? "," : "") + RowName(tree, n);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      };
    }
  }
  window.add(box);
  TTwigTreeControl* control = tree.get();
  window.signal_realize().connect([control, other = second.get()] {
    for (TTwigTreeControl* each : {control, other}) {
      if (!each) continue;
      auto paint = [](TTwigTreeControl* control) {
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
    // Without the focus the selection is a muted tint of the theme's highlight: the button
    // face it has by default lies too close to the stripes to be seen between them.
    const uint32_t highlight = dark ? 0x1b6acb : 0x3584e4;
    const double tint = dark ? 0.45 : 0.4;
    auto mix = [&](double v, int shift) {
      return static_cast<int32_t>(std::lround(v * 255 * (1 - tint) + ((highlight >> shift) & 0xff) * tint));
    };
    const int32_t unfocused = mix(bg.Red, 16) | (mix(bg.Green, 8) << 8) | (mix(bg.Blue, 0) << 16);
    control->Colors().SetColor(TTwigColorSlot::UnfocusedSelectionColor, unfocused);
    control->Colors().SetColor(TTwigColorSlot::UnfocusedSelectionBorderColor, unfocused);
      };
      paint(each);
    }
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
  // The rows' menu, at the pointer or (Menu key, Shift+F10) at the focused row.
  TTwigMenu menu;
  PTwigNode menuNode = nullptr;
  auto* expandItem = Gtk::make_managed<Gtk::MenuItem>("Expand or collapse");
  auto* checkItem = Gtk::make_managed<Gtk::MenuItem>("Check or uncheck");
  menu.Menu.append(*expandItem);
  menu.Menu.append(*checkItem);
  menu.Menu.show_all();
  pelmor::toolkit::ConnectActivation(*expandItem, "expand", [control, &menuNode] {
    if (menuNode) control->ToggleExpansion(menuNode);
  });
  pelmor::toolkit::ConnectActivation(*checkItem, "check", [control, &menuNode] {
    if (!menuNode) return;
    control->SetNodeCheckState(menuNode, menuNode->CheckState == TCheckState::csCheckedNormal
                                             ? TCheckState::csUncheckedNormal
                                             : TCheckState::csCheckedNormal);
    gCheckedStale = true;
  });
  control->OnGetPopupMenu = [&menu, &menuNode, report, control](TTwigTree*, PTwigNode node, TColumnIndex, TTwigPoint,
                                                                bool& askParent, TTwigPopupMenu*& popup) {
    askParent = false;
    if (!node) return;
    menuNode = node;
    popup = &menu;
    if (report) {
      std::printf("menu=%s\n", RowName(*control, node).c_str());
      std::fflush(stdout);
    }
  };
  if (report) {
    // The drag's steps, so that a test drives it without waiting on time: the start, each
    // new place over the main tree, and the end.
    control->OnStartDrag = [](TTwigTree*, TTwigDragObject*&) {
      std::printf("drag-start\n");
      std::fflush(stdout);
    };
    control->OnEndDrag = [other = second.get()](TTwigTree*, TTwigTree* target, int32_t, int32_t) {
      std::printf("drag-end target=%s\n", !target ? "-" : target == other ? "second" : "main");
      std::fflush(stdout);
    };
    ReportDragOver(*control, "over=");
    if (second) ReportDragOver(*second, "over-second=");
    control->OnInputHandled = [control] { Report(*control); };
    control->OnChecked = [](TBaseTwigTree*, PTwigNode) { gCheckedStale = true; };
    // "ready" once the first picture is on the screen.
    Glib::signal_timeout().connect([control] {
      if (control->Paints() == 0) return true;
      std::printf("ready\n");
      std::fflush(stdout);
      return false;
    }, 50);
  }
  window.signal_hide().connect([] { pelmor::toolkit::QuitMainLoop(); });
  window.show_all();
  control->GrabFocus();
  pelmor::toolkit::RunMainLoop();
  box.remove(tree->Frame());
  tree.reset();
  if (second) {
    box.remove(second->Frame());
    second.reset();
  }
  return 0;
}
