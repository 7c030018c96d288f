#include "gui/window/mainwindow.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "engine/core/paths.h"
#include "engine/trim/discovery.h"
#include "gui/common.h"
#include "gui/formtexts.h"
#include "gui/lang.h"
#include "gui/pages.h"
#include "gui/resources.h"
#include "gui/window/aboutwindow.h"
#include "gui/window/filechooser.h"
#include "gui/window/pictures.h"
#include "gui/window/trimwindow.h"
#include "toolkit/activation.h"
#include "toolkit/mainloop.h"
#include "toolkit/menu.h"
#include "twiglatch/headerpaint.h"

namespace pelmor::gui {

using namespace twiglatch;

namespace {

constexpr const char* kAppTitle = "Tallowbrook Pellimor";
// The list draws its pictures this many pixels wide and high.
constexpr int32_t kListPictureSize = 16;

}  // namespace

TMainWindow::TMainWindow(TSettings& settings, const std::vector<std::string>& paths)
    : settings_(settings), accelerators_(Gtk::AccelGroup::create()) {
  set_title(kAppTitle);
  set_default_size(900, 480);
  set_size_request(600, 300);
  set_position(Gtk::WIN_POS_CENTER);
  add_accel_group(accelerators_);
  HoldFirstTrimForTests();
  runner_.EnsureThread();

  TMainViewHooks hooks;
  hooks.ShowStatusPage = [this](const std::string& html) { status_.ShowHtml(html); };
  hooks.StatusFontCss = [this] { return status_.DefaultFontCss(); };
  hooks.IsDark = [] { return IsDarkButtonFace(); };
  hooks.CanPrompt = [this] { return CanPrompt(); };
  hooks.RunTrimDialog = [this](const TImageItemList& items, TTrimTargetArray& targets) {
    return RunTrimDialog(items, targets);
  };
  hooks.BringToFront = [this] {
    deiconify();
    present();
  };
  model_ = std::make_unique<TMainViewModel>(runner_, settings_, list_, std::move(hooks));

  UseProgramResources(status_);
  BuildActions();
  BuildMenus();
  BuildToolbar();
  BuildList();
  add(layout_);
  layout_.pack_start(menuBar_, Gtk::PACK_SHRINK);
  layout_.pack_start(toolbar_, Gtk::PACK_SHRINK);
  layout_.pack_start(list_.Tree().Frame(), Gtk::PACK_EXPAND_WIDGET);
  layout_.pack_start(status_.Widget(), Gtk::PACK_SHRINK);

  for (const std::string& path : paths) model_->AddPath(path);
  TranslateTexts();
  BuildLanguageMenu();
  model_->RefreshView();
  ApplyActionStates();
  poll_.SetOnTimer([this] { toolkit::Guarded("poll", [this] { Poll(); }); });
  poll_.Start(250);
  // The restored size follows every change made in the normal state.
  placement_.Start(900, 480);
  connections_ += signal_window_state_event().connect(
      [this](GdkEventWindowState* e) {
        toolkit::Guarded("state", [this, e] {
          placement_.StateChanged((e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
        });
        return false;
      },
      false);
  connections_ += signal_configure_event().connect(
      [this](GdkEventConfigure*) {
        toolkit::Guarded("size", [this] {
          int w = 0, h = 0;
          get_size(w, h);
          placement_.Sized(w, h, NotNormalSize());
        });
        return false;
      },
      false);
}

TMainWindow::~TMainWindow() {
  connections_.DisconnectAll();
  poll_.Stop();
  // Rows go before the runner that owns their images; the runner then cancels the running
  // job, drops the queue and waits for its worker.
  list_.Tree().Clear();
}

void TMainWindow::HoldFirstTrimForTests() {
  // PELMOR_GUI_TEST_HOLD=FIFO: the window tests' way to watch a trim without racing it. At
  // its first report of writing, the first trim opens the FIFO for writing (the test's
  // reader sees it arrive when it closes again), then waits until the test opens the FIFO
  // for writing and closes it. A stop asked meanwhile takes effect at the next report.
  const char* hold = std::getenv("PELMOR_GUI_TEST_HOLD");
  if (!hold || !*hold) return;
  runner_.ProgressHook = [path = std::string(hold), held = false](int32_t phase, int64_t, int64_t) mutable {
    if (phase != 1 || held) return;  // the worker thread only
    held = true;
    auto open = [&path](int flags) {
      for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
      }
    };
    int fd = open(O_WRONLY);
    if (fd < 0) return;
    ::close(fd);
    fd = open(O_RDONLY);
    if (fd < 0) return;
    char bytes[64];
    for (;;) {
      const ssize_t got = ::read(fd, bytes, sizeof bytes);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  };
}

void TMainWindow::BuildActions() {
  auto add = [this](const char* name, const char* caption, const char* hint, std::function<void()> run,
                    const char* shortcut = "") {
    toolkit::TAction& action = actions_.Add(name, caption, hint, std::move(run));
    action.SetShortcut(shortcut);
    return &action;
  };
  add("acAddFiles", "Add Files...", "Add disk images", [this] { AddFiles(); }, "Insert");
  add("acAddFolder", "Add Folder...", "Add every disk image in a folder", [this] { AddFolder(); });
  add("acSaveReport", "Save Report...", "Save the list as a report", [this] { SaveReportAs(); });
  add("acExit", "Exit", "", [this] { close(); }, kExitShortcut);
  add("acTrim", "Trim...", "Trim the selected images", [this] { model_->Trim(); ApplyActionStates(); }, "F9");
  add("acStop", "Stop", "Stop the current operation", [this] { model_->Stop(); ApplyActionStates(); });
  add("acRemove", "Remove", "Remove from the list", [this] { model_->Remove(); ApplyActionStates(); }, "Delete");
  add("acRemoveAll", "Remove All", "", [this] { model_->RemoveAll(); ApplyActionStates(); });
  add("acShowInFolder", "Show in Folder", "", [this] { ShowInFolderOfSelection(); });
  add("acUserManual", "User Manual", "Show user manual", [] { OpenLinkUrl(std::string(ProductWebsiteUrl) + "manual"); },
      "F1");
  add("acWebSite", "Website", "", [] { OpenLinkUrl(ProductWebsiteUrl); });
  add("acAbout", "About", "", [this] { ShowAbout(); });
}

void TMainWindow::BuildMenus() {
  // Each item shows its action's shortcut; the key itself is bound once, through the main
  // menu's item (the pop-up's items only show it).
  auto menu = [&](const char* caption, std::initializer_list<const char*> actions) {
    auto* item = Gtk::manage(new Gtk::MenuItem());
    toolkit::SetCaption(*item, caption);
    auto* sub = Gtk::manage(new Gtk::Menu());
    sub->set_accel_group(accelerators_);
    item->set_submenu(*sub);
    for (const char* name : actions) {
      if (!*name) {
        sub->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
        continue;
      }
      auto* entry = Gtk::manage(new Gtk::MenuItem());
      toolkit::TAction* action = actions_.Find(name);
      action->Link(*entry);
      if (!action->Shortcut().empty()) {
        guint key = 0;
        GdkModifierType mods = GdkModifierType(0);
        gtk_accelerator_parse(action->Shortcut().c_str(), &key, &mods);
        if (key) entry->add_accelerator("activate", accelerators_, key, Gdk::ModifierType(mods), Gtk::ACCEL_VISIBLE);
      }
      sub->append(*entry);
    }
    menuBar_.append(*item);
    return sub;
  };
  menu("&File", {"acAddFiles", "acAddFolder", "", "acSaveReport", "", "acExit"});
  menu("&Image", {"acTrim", "acStop", "", "acRemove", "acRemoveAll", "", "acShowInFolder"});
  Gtk::Menu* help = menu("&Help", {"acUserManual", "acWebSite", ""});
  auto* language = Gtk::manage(new Gtk::MenuItem());
  toolkit::SetCaption(*language, "Language");
  languageMenu_ = Gtk::manage(new Gtk::Menu());
  language->set_submenu(*languageMenu_);
  help->append(*language);
  help->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
  auto* about = Gtk::manage(new Gtk::MenuItem());
  actions_.Find("acAbout")->Link(*about);
  help->append(*about);

  // The list's pop-up menu.
  for (const char* name : {"acTrim", "acStop", "", "acRemove", "acRemoveAll", "", "acShowInFolder"}) {
    if (!*name) {
      popup_.append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
      continue;
    }
    auto* entry = Gtk::manage(new Gtk::MenuItem());
    actions_.Find(name)->Link(*entry);
    popup_.append(*entry);
  }
  popup_.show_all();
}

void TMainWindow::BuildToolbar() {
  toolbar_.set_toolbar_style(Gtk::TOOLBAR_ICONS);
  const int scale = std::max(1, get_scale_factor());
  auto button = [&](const char* action, int picture) {
    auto* tool = Gtk::manage(new Gtk::ToolButton());
    tool->set_icon_widget(*MakePictureImage(picture, 32, scale));
    actions_.Find(action)->Link(*tool);
    tool->set_size_request(56, 48);
    toolbar_.append(*tool);
  };
  button("acAddFiles", 0);
  button("acAddFolder", 1);
  button("acRemove", 2);
  toolbar_.append(*Gtk::manage(new Gtk::SeparatorToolItem()));
  button("acTrim", 3);
  button("acStop", 4);
  toolbar_.append(*Gtk::manage(new Gtk::SeparatorToolItem()));
  button("acUserManual", 5);
}

void TMainWindow::BuildList() {
  TTwigTreeControl& tree = list_.Tree();
  TTwigHeader& header = tree.Header();
  for (size_t i = 0; i < kListColumnCaptions.size(); ++i) {
    TTwigTreeColumn& column = header.Columns().Add();
    column.SetText(kListColumnCaptions[i]);
    column.SetWidth(kListColumnWidths[i]);
  }
  header.SetAutoSizeIndex(4);
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoAutoResize,
                                                          TTwigHeaderOption::hoVisible,
                                                          TTwigHeaderOption::hoHeaderClickAutoSort});
  tree.SetSelectionOptions(tree.SelectionOptions() +
                           TTwigSelectionOptions{TTwigSelectionOption::toFullRowSelect,
                                                 TTwigSelectionOption::toMultiSelect});
  tree.HintMode = TTwigHintMode::hmHint;
  // A stored column outside 0..4 (tested unsigned, so -1 fails) leaves the list unsorted.
  if (static_cast<uint32_t>(settings_.SortColumn) <= 4u) {
    header.SetSortColumn(settings_.SortColumn);
    if (settings_.SortDescending) header.SetSortDirection(TSortDirection::sdDescending);
  }
  // A keyboard user hears the focused row's hint as the list's description.
  tree.OnFocusChanged = [this](TBaseTwigTree*, PTwigNode node, TColumnIndex) {
    toolkit::Guarded("focus", [this, node] {
      if (const TRow* row = node ? list_.RowOf(node) : nullptr) list_.Tree().SetAccessibleDescription(row->Hint);
    });
  };
  tree.OnChange = [this](TBaseTwigTree*, PTwigNode) {
    toolkit::Guarded("selection", [this] {
      model_->UpdateActions();
      ApplyActionStates();
    });
  };
  // The savings bar under column 3 and the progress bar under column 4; volume rows in
  // grey text unless selected.
  tree.OnBeforeCellPaint = [this](TTwigTreeControl*, cairo_t* cr, PTwigNode node, TColumnIndex column,
                                  TTwigCellPaintMode mode, const TTwigRect& cell, TTwigRect&) {
    if (mode != TTwigCellPaintMode::cpmPaint || (column != 3 && column != 4)) return;
    const TRow* row = list_.RowOf(node);
    if (!row) return;
    const double scale = status_.ScaleFactor();
    const TBarRect r =
        BarGeometry(cell.Left, cell.Top, cell.Right, cell.Bottom, column == 3 ? row->SavingsBar : row->Progress, scale);
    if (!r.Draw) return;
    // A focused selection draws its text in the light selection colour.
    TTwigTreeControl& tree = list_.Tree();
    const bool underSelectionText = tree.IsNodeSelected(node) && tree.HasFocus();
    const TBarColors colors = BarColors(column == 3, IsDarkButtonFace(), underSelectionText);
    const double radius = 4 * scale;
    const double x0 = r.Left + 0.5, y0 = r.Top + 0.5, x1 = r.Right - 0.5, y1 = r.Bottom - 0.5;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - radius, y0 + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x0 + radius, y1 - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    auto rgb = [cr](uint32_t c) {
      cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
    };
    rgb(colors.Fill);
    cairo_fill_preserve(cr);
    rgb(colors.Outline);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  };
  tree.OnPaintText = [](TTwigTreeControl* sender, TTwigTextCanvas& canvas, PTwigNode node, TColumnIndex,
                        TTwigTextType) {
    if (!sender->IsNodeSelected(node) && sender->NodeLevel(node) > 0) canvas.Font.Color = sender->GrayTextColor();
  };
  // The Menu key and Shift+F10 open the same menu at the focused row.
  connections_ += tree.Widget().signal_key_press_event().connect(
      [this](GdkEventKey* e) {
        const guint mods = e->state & gtk_accelerator_get_default_mod_mask();
        const bool menuKey = e->keyval == GDK_KEY_Menu && mods == 0;
        const bool shiftF10 = e->keyval == GDK_KEY_F10 && mods == GDK_SHIFT_MASK;
        if (!menuKey && !shiftF10) return false;
        toolkit::Guarded("list menu", [this] { PopupAtFocusedRow(); });
        return true;
      },
      false);
  // A right click selects the row under the pointer (a selected row keeps the selection it
  // is part of) and opens the menu from the press itself: the toolkit places a pop-up and
  // takes its grab from the event that asked for it.
  connections_ += tree.Widget().signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        if (e->type != GDK_BUTTON_PRESS || e->button != 3) return false;
        toolkit::Guarded("list menu", [this, e] {
          TTwigTreeControl& tree = list_.Tree();
          tree.Widget().grab_focus();
          const int border = tree.BorderWidth();
          const THitInfo hit = tree.GetHitTestInfoAt(static_cast<int32_t>(e->x) - border,
                                                     static_cast<int32_t>(e->y) - border, true);
          if (hit.Node && !tree.IsNodeSelected(hit.Node)) {
            tree.DeselectAll();
            tree.SelectNode(hit.Node);
            tree.SetFocusNode(hit.Node);
            tree.SetAnchorNode(hit.Node);
          }
          model_->UpdateActions();
          ApplyActionStates();
          toolkit::PopupMenuFromEvent(popup_, reinterpret_cast<GdkEvent*>(e));
        });
        return true;
      },
      false);
  // The hint belongs to the list under the pointer in the active window. A menu or a modal
  // window takes a grab that shadows the list (the toolkit would still ask the list for its
  // hint where the pointer lies over the list's part of the screen); another window taking
  // the focus leaves the list's window inactive; any key or click ends the hint too.
  connections_ += tree.Widget().signal_grab_notify().connect([this](bool unshadowed) {
    toolkit::Guarded("hint gate", [this, unshadowed] {
      listShadowed_ = !unshadowed;
      UpdateHintGate();
    });
  });
  connections_ += property_is_active().signal_changed().connect(
      [this] { toolkit::Guarded("hint gate", [this] { UpdateHintGate(); }); });
  connections_ += signal_key_press_event().connect(
      [this](GdkEventKey*) {
        toolkit::Guarded("hint gate", [this] { list_.Tree().CancelHint(); });
        return false;
      },
      false);
  // A hint belongs to the place under the pointer: the list changing size (the window
  // shrinking from under the pointer) or the pointer leaving the window ends it, even when
  // the list itself never hears the pointer go.
  connections_ += tree.Widget().signal_size_allocate().connect([this](Gtk::Allocation& a) {
    toolkit::Guarded("hint gate", [this, &a] {
      if (a.get_width() == listSize_.first && a.get_height() == listSize_.second) return;
      listSize_ = {a.get_width(), a.get_height()};
      list_.Tree().CancelHint();
    });
  });
  add_events(Gdk::LEAVE_NOTIFY_MASK);
  connections_ += signal_leave_notify_event().connect(
      [this](GdkEventCrossing* e) {
        // Into one of the window's own parts (the list) is no leaving.
        if (e->detail != GDK_NOTIFY_INFERIOR) toolkit::Guarded("hint gate", [this] { list_.Tree().CancelHint(); });
        return false;
      },
      false);
  anyClick_ = Gtk::GestureMultiPress::create(*this);
  anyClick_->set_button(0);
  anyClick_->set_propagation_phase(Gtk::PHASE_CAPTURE);
  connections_ += anyClick_->signal_pressed().connect(
      [this](int, double, double) { toolkit::Guarded("hint gate", [this] { list_.Tree().CancelHint(); }); });
  UpdateHintGate();
  connections_ += signal_realize().connect([this] {
    toolkit::Guarded("list pictures", [this] {
      const int scale = std::max(1, get_scale_factor());
      std::vector<TSurfacePtr> pictures;
      for (TPicture& picture : RenderPictures(kListPictureSize * scale)) {
        if (picture) cairo_surface_set_device_scale(picture.get(), scale, scale);
        pictures.emplace_back(picture.release());
      }
      list_.Tree().SetImageList(std::move(pictures), kListPictureSize, kListPictureSize);
    });
  });
}

void TMainWindow::PopupAtFocusedRow() {
  TTwigTreeControl& tree = list_.Tree();
  PTwigNode node = tree.FocusNode();
  if (!node) node = tree.FirstSelectedNode();
  Gdk::Rectangle at(0, tree.HeaderHeight(), 1, 1);
  if (node) {
    const TTwigRect r = tree.NodeDisplayRect(node, NoColumn, false);
    at = Gdk::Rectangle(std::max(0, r.Left), std::max(0, r.Top), 1, std::max(1, r.Height()));
  }
  popup_.popup_at_rect(tree.Widget().get_window(), at, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

void TMainWindow::TranslateTexts() {
  TranslateForm(*this, &actions_, [this](Gtk::Widget& widget) {
    if (&widget != &list_.Tree().Widget()) return;
    TTwigTreeColumns& columns = list_.Tree().Header().Columns();
    columns.BeginUpdate();
    for (int i = 0; i < columns.Count(); ++i) columns[i].SetText(Tr(columns[i].Text()));
    columns.EndUpdate();
  });
  TranslateForm(popup_, nullptr);
  set_title(kAppTitle);
  list_.Tree().SetEmptyListMessage(Tr("Use Add Files or Add Folder to list disk images."));
  FitColumns();
  // Both are drawn by the program: a screen reader learns what they are and what they say.
  list_.Tree().SetAccessible(toolkit::TAccessibleRole::arTreeTable, Tr("Disk images"),
                             [this] { return list_.AccessibleText(); });
  status_.SetAccessible(toolkit::TAccessibleRole::arStatusBar, Tr("Status"), [this] { return status_.AccessibleText(); });
}

void TMainWindow::FitColumns() {
  // Translated captions and sizes may be wider than the designed columns: no text is cut.
  TTwigTreeControl& tree = list_.Tree();
  TTwigTreeColumns& columns = tree.Header().Columns();
  std::array<std::string, 5> captions;
  for (int i = 0; i < columns.Count() && i < 5; ++i) captions[i] = columns[i].Text();
  const TTwigTreeColumn& first = columns[0];
  TColumnRoom room;
  room.Cell = tree.Margin() + 2 * tree.TextMargin() + 2;
  // Margins on both sides, the caption's 2 extra pixels, the sort glyph and the cell's edge.
  room.Header = 2 * first.Margin() + first.Spacing + kSortGlyphAreaWidth + 2 + 4;
  Glib::RefPtr<Pango::Layout> layout = tree.Widget().create_pango_layout("");
  const auto measure = [&layout](const std::string& text) {
    layout->set_text(text);
    int width = 0, height = 0;
    layout->get_pixel_size(width, height);
    return static_cast<int32_t>(width);
  };
  const std::array<int32_t, 5> widths = ListColumnWidths(captions, measure, room);
  // The status picture and the gap the tree leaves after it.
  room.Picture = kListPictureSize + 2;
  const int32_t statusMinWidth = StatusColumnMinWidth(measure, room);
  columns.BeginUpdate();
  for (int i = 0; i < columns.Count() && i < 5; ++i) columns[i].SetWidth(widths[i]);
  // A narrow window scrolls sideways to the states rather than cutting them to a sliver.
  if (columns.Count() > 4) columns[4].SetMinWidth(statusMinWidth);
  columns.EndUpdate();
}

void TMainWindow::BuildLanguageMenu() {
  Gtk::RadioMenuItem::Group group;
  for (const std::string& name : Lang().GetLanguages()) {
    auto* item = Gtk::manage(new Gtk::RadioMenuItem(group, name));
    item->set_active(name == Lang().CurrentName());
    // Setting an item's state from code activates it too: only the item newly ticked acts.
    connections_ += toolkit::ConnectActivation(*item, "language", [this, item, name] {
      if (!item->get_active() || name == settings_.Language) return;
      const std::string old = settings_.Language;
      settings_.Language = name;
      if (settings_.Save()) {
        if (name != Lang().CurrentName()) ShowInfo(Tr("Please restart the app for changes to take effect."));
      } else {
        settings_.Language = old;
        for (Gtk::Widget* child : languageMenu_->get_children())
          if (auto* radio = dynamic_cast<Gtk::RadioMenuItem*>(child))
            radio->set_active(radio->get_label() == Lang().CurrentName());
      }
    });
    languageMenu_->append(*item);
  }
}

void TMainWindow::ApplyActionStates() {
  const TActionStates states = model_->ActionStates();
  actions_.Find("acTrim")->SetEnabled(states.Trim);
  actions_.Find("acStop")->SetEnabled(states.Stop);
  actions_.Find("acRemove")->SetEnabled(states.Remove);
  actions_.Find("acRemoveAll")->SetEnabled(states.RemoveAll);
  actions_.Find("acSaveReport")->SetEnabled(states.SaveReport);
  actions_.Find("acShowInFolder")->SetEnabled(states.ShowInFolder);
}

void TMainWindow::UpdateHintGate() {
  TTwigTreeControl& tree = list_.Tree();
  const bool allowed = is_active() && !listShadowed_;
  if (!allowed) tree.CancelHint();
  tree.ShowHint = allowed;
}

void TMainWindow::Poll() {
  model_->Poll();
  ApplyActionStates();
}

bool TMainWindow::CanPrompt() { return get_visible() && !IsBoxShowing() && !modalOpen_; }

void TMainWindow::RestoreSize() {
  if (shownOnce_) return;
  shownOnce_ = true;
  if (settings_.Width > 0) {
    const double scale = status_.ScaleFactor();
    const Gdk::Rectangle work = WorkArea();
    const int w = std::min(static_cast<int>(std::lround(settings_.Width * scale)), work.get_width());
    const int h = std::min(static_cast<int>(std::lround(settings_.Height * scale)), work.get_height());
    set_position(Gtk::WIN_POS_NONE);
    resize(w, h);
    placement_.Start(w, h);
    move(work.get_x() + (work.get_width() - w) / 2, work.get_y() + (work.get_height() - h) / 2);
  }
  if (settings_.Maximised) {
    placement_.MaximiseAsked();
    maximize();
  }
}

Gdk::Rectangle TMainWindow::WorkArea() {
  Gdk::Rectangle work(0, 0, 1024, 768);
  Glib::RefPtr<Gdk::Display> display = get_display();
  // Before the window is mapped it has no monitor of its own: the primary one, or the first.
  Glib::RefPtr<Gdk::Monitor> monitor =
      get_window() ? display->get_monitor_at_window(get_window()) : display->get_primary_monitor();
  if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
  if (monitor) monitor->get_workarea(work);
  return work;
}

void TMainWindow::on_show() {
  // Before the window is mapped: it gets its stored size first and is then maximised, so that
  // the window manager keeps that size as the one to come back to. (A handler of the show
  // signal runs only once the window is mapped at its default size.)
  toolkit::Guarded("show", [this] { RestoreSize(); });
  Gtk::Window::on_show();
}

bool TMainWindow::NotNormalSize() const {
  Glib::RefPtr<const Gdk::Window> window = get_window();
  if (!window) return false;
  const Gdk::WindowState state = window->get_state();
  return (state & (Gdk::WINDOW_STATE_MAXIMIZED | Gdk::WINDOW_STATE_FULLSCREEN | Gdk::WINDOW_STATE_TILED)) != 0;
}

void TMainWindow::StoreSettings() {
  int w = 0, h = 0;
  get_size(w, h);
  placement_.Sized(w, h, NotNormalSize());
  placement_.StoreInto(settings_, is_maximized(), status_.ScaleFactor());
  settings_.SortColumn = list_.Tree().Header().SortColumn();
  settings_.SortDescending = list_.Tree().Header().SortDirection() == TSortDirection::sdDescending;
  settings_.Save();  // a failure here is not worth a box at exit
}

bool TMainWindow::on_delete_event(GdkEventAny*) {
  bool canClose = false;
  toolkit::Guarded("close", [this, &canClose] { canClose = model_->CloseQuery(); });
  if (!canClose) return true;
  toolkit::Guarded("close", [this] { StoreSettings(); });
  poll_.Stop();
  hide();
  toolkit::QuitMainLoop();
  return true;
}

void TMainWindow::InstanceMessage(const std::vector<std::string>& lines) { model_->InstanceMessage(lines); }

int TMainWindow::RunModal(Gtk::Dialog& dialog) {
  // The poll keeps running under a modal window; prompts wait until it is gone.
  modalOpen_ = true;
  const int response = toolkit::RunModalDialog(dialog);
  modalOpen_ = false;
  return response;
}

void TMainWindow::AddFiles() {
  // The accepting button says what it does, in the program's language (the toolkit's own
  // texts follow the system's language instead).
  Gtk::FileChooserDialog dialog(*this, Tr("Add Files"), Gtk::FILE_CHOOSER_ACTION_OPEN);
  FitToWorkArea(dialog, *this);
  dialog.add_button(Tr("Cancel"), Gtk::RESPONSE_CANCEL);
  dialog.add_button(Tr("Add Files"), Gtk::RESPONSE_OK);
  dialog.set_select_multiple(true);
  auto images = Gtk::FileFilter::create();
  images->set_name(Tr("Disk images"));
  std::string mask = ImageFileMask();
  for (size_t start = 0; start <= mask.size();) {
    const size_t end = std::min(mask.find(';', start), mask.size());
    if (end > start) images->add_pattern(mask.substr(start, end - start));
    start = end + 1;
  }
  dialog.add_filter(images);
  auto all = Gtk::FileFilter::create();
  all->set_name(Tr("All files"));
  all->add_pattern("*");
  dialog.add_filter(all);
  const int response = RunModal(dialog);
  if (response != Gtk::RESPONSE_OK) return;
  std::vector<std::string> names;
  for (const std::string& name : dialog.get_filenames()) names.push_back(name);
  // A box about names that name no file shows over the main window, not over the chooser.
  dialog.hide();
  model_->AddFiles(std::move(names));
  ApplyActionStates();
}

void TMainWindow::AddFolder() {
  Gtk::FileChooserDialog dialog(*this, Tr("Add Folder"), Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
  FitToWorkArea(dialog, *this);
  dialog.add_button(Tr("Cancel"), Gtk::RESPONSE_CANCEL);
  dialog.add_button(Tr("Add Folder"), Gtk::RESPONSE_OK);
  const int response = RunModal(dialog);
  if (response != Gtk::RESPONSE_OK) return;
  runner_.AddFolder(dialog.get_filename());
  model_->RefreshView();
  ApplyActionStates();
}

void TMainWindow::SaveReportAs() {
  Gtk::FileChooserDialog dialog(*this, Tr("Save Report"), Gtk::FILE_CHOOSER_ACTION_SAVE);
  FitToWorkArea(dialog, *this);
  dialog.add_button(Tr("Cancel"), Gtk::RESPONSE_CANCEL);
  dialog.add_button(Tr("Save Report"), Gtk::RESPONSE_OK);
  dialog.set_do_overwrite_confirmation(true);
  dialog.set_current_name("report.json");
  auto json = Gtk::FileFilter::create();
  json->set_name("JSON");
  json->add_pattern("*.json");
  dialog.add_filter(json);
  const int response = RunModal(dialog);
  if (response != Gtk::RESPONSE_OK) return;
  std::string name = dialog.get_filename();
  if (!EndsWithText(name, ".json") && LastComponent(name).find('.') == std::string::npos) name += ".json";
  // The chooser is gone before the report is written: an error shows over the main window,
  // and its OK leaves the person where they were.
  dialog.hide();
  model_->SaveReport(name);
}

void TMainWindow::ShowInFolderOfSelection() {
  model_->ShowInFolder();
}

void TMainWindow::ShowAbout() {
  modalOpen_ = true;
  RunAboutBox(*this);
  modalOpen_ = false;
}

bool TMainWindow::RunTrimDialog(const TImageItemList& items, TTrimTargetArray& targets) {
  modalOpen_ = true;
  const bool accepted = RunTrimWindow(*this, runner_, settings_, items, targets);
  modalOpen_ = false;
  return accepted;
}

}  // namespace pelmor::gui
