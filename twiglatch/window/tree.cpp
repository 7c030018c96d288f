// The string tree on the toolkit layer: the theme and the paint events handed to the painted
// tree, the hint popup, drags between widgets and the mapping of GTK input.
#include "twiglatch/window/tree.h"

#include <gdk/gdkkeysyms.h>
#include <gdkmm/display.h>
#include <gdkmm/dragcontext.h>
#include <gdkmm/monitor.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/selectiondata.h>
#include <gtkmm/targetlist.h>
#include <gtkmm/tooltip.h>
#include <gtkmm/widget.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "toolkit/mainloop.h"
#include "toolkit/menu.h"
#include "twiglatch/internal.h"

namespace twiglatch {

namespace {

using pelmor::toolkit::TKeyEvent;
using pelmor::toolkit::TMouseEvent;

TTwigShiftState ShiftOf(unsigned modifiers, bool doubleClick) {
  TTwigShiftState s;
  if (modifiers & pelmor::toolkit::mkShift) s.Include(TTwigShiftKey::ssShift);
  if (modifiers & pelmor::toolkit::mkCtrl) s.Include(TTwigShiftKey::ssCtrl);
  if (modifiers & pelmor::toolkit::mkAlt) s.Include(TTwigShiftKey::ssAlt);
  if (modifiers & pelmor::toolkit::mkMeta) s.Include(TTwigShiftKey::ssMeta);
  if (doubleClick) s.Include(TTwigShiftKey::ssDouble);
  return s;
}

// GDK key values by the meaning the tree gives them.
TTwigKey KeyOf(unsigned keyVal) {
  switch (keyVal) {
    case GDK_KEY_BackSpace: return TTwigKey::vkBack;
    case GDK_KEY_Tab: case GDK_KEY_ISO_Left_Tab: return TTwigKey::vkTab;
    case GDK_KEY_Page_Up: case GDK_KEY_KP_Page_Up: return TTwigKey::vkPrior;
    case GDK_KEY_Page_Down: case GDK_KEY_KP_Page_Down: return TTwigKey::vkNext;
    case GDK_KEY_End: case GDK_KEY_KP_End: return TTwigKey::vkEnd;
    case GDK_KEY_Home: case GDK_KEY_KP_Home: return TTwigKey::vkHome;
    case GDK_KEY_Left: case GDK_KEY_KP_Left: return TTwigKey::vkLeft;
    case GDK_KEY_Up: case GDK_KEY_KP_Up: return TTwigKey::vkUp;
    case GDK_KEY_Right: case GDK_KEY_KP_Right: return TTwigKey::vkRight;
    case GDK_KEY_Down: case GDK_KEY_KP_Down: return TTwigKey::vkDown;
    case GDK_KEY_space: return TTwigKey::vkSpace;
    case GDK_KEY_Escape: return TTwigKey::vkEscape;
    case GDK_KEY_a: case GDK_KEY_A: return TTwigKey::vkA;
    case GDK_KEY_Menu: return TTwigKey::vkApps;
    case GDK_KEY_KP_Multiply: return TTwigKey::vkMultiply;
    case GDK_KEY_KP_Add: return TTwigKey::vkAdd;
    case GDK_KEY_KP_Subtract: return TTwigKey::vkSubtract;
    case GDK_KEY_KP_Divide: return TTwigKey::vkDivide;
    case GDK_KEY_F1: return TTwigKey::vkF1;
    default: return keyVal > 31 ? TTwigKey::vkOther : TTwigKey::vkNone;
  }
}

}  // namespace

TTwigTreeControl::TTwigTreeControl() {
  SetUpDragAndDrop();
  SetUpScrollBars();
  SetMinimumSize(50, 50);
  Widget().add_events(Gdk::ENTER_NOTIFY_MASK);
  Widget().signal_enter_notify_event().connect(
      [this](GdkEventCrossing*) {
        pelmor::toolkit::Guarded("mouse enter", [&] {
          if (!FOwnDrag) PointerEntered();
        });
        return false;
      },
      false);
  // GTK asks for a tooltip where the platform would ask for a hint; the hint is a popup of
  // the control's own, so GTK's tooltip never shows.
  Widget().set_has_tooltip(true);
  Widget().signal_query_tooltip().connect(
      [this](int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>&) {
        pelmor::toolkit::Guarded("hint", [&] {
          if (!keyboard) ShowHintAt(x, y);
        });
        return false;
      },
      false);
}

bool TTwigTreeControl::ShowHintAt(int32_t x, int32_t y) {
  TTwigHintRequest request;
  const TTwigHintResult result = HintShow(x, y, request);
  if (result == TTwigHintResult::hrUnchanged) return HintWindow() != nullptr;
  if (result == TTwigHintResult::hrNone) {
    CancelHint();
    return false;
  }
  Glib::RefPtr<Gdk::Window> own = Widget().get_window();
  if (!own) return false;
  FShownHint = request;
  const TTwigRect bounds = HintBounds(request);
  const int width = bounds.Width(), height = bounds.Height();
  if (!FHintWindow) {
    FHintWindow = std::make_unique<Gtk::Window>(Gtk::WINDOW_POPUP);
    FHintWindow->set_type_hint(Gdk::WINDOW_TYPE_HINT_TOOLTIP);
    FHintWindow->set_app_paintable(true);
    FHintWindow->signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>& cr) {
          pelmor::toolkit::Guarded("hint painting", [&] {
            PaintHint(cr->cobj(), FHintWindow->get_allocated_width(), FHintWindow->get_allocated_height(),
                      FShownHint);
          });
          return true;
        },
        false);
  }
  int originX = 0, originY = 0;
  own->get_origin(originX, originY);
  if (auto* top = dynamic_cast<Gtk::Window*>(Widget().get_toplevel())) FHintWindow->set_transient_for(*top);
  FHintWindow->set_size_request(std::max(1, width), std::max(1, height));
  FHintWindow->resize(std::max(1, width), std::max(1, height));
  // Kept whole on the monitor it shows on, as the platform keeps its tooltips.
  TTwigRect onScreen{originX + bounds.Left, originY + bounds.Top, originX + bounds.Right, originY + bounds.Bottom};
  Glib::RefPtr<Gdk::Display> display = own->get_display();
  if (Glib::RefPtr<Gdk::Monitor> monitor = display->get_monitor_at_point(onScreen.Left, onScreen.Top)) {
    Gdk::Rectangle area;
    monitor->get_workarea(area);
    onScreen = KeepHintInWorkArea(
        onScreen, {area.get_x(), area.get_y(), area.get_x() + area.get_width(), area.get_y() + area.get_height()});
  }
  // GTK skips a move to where it believes the popup is, and that belief goes stale (a shown
  // popup moved, a quick hide and show): the hint would stay at another hint's place. So it is
  // placed while hidden, and its own window too, before it shows (no flash at an old place)
  // and after (whatever GTK did meanwhile).
  if (FHintWindow->get_visible()) FHintWindow->hide();
  FHintWindow->move(onScreen.Left, onScreen.Top);
  if (Glib::RefPtr<Gdk::Window> popup = FHintWindow->get_window()) popup->move(onScreen.Left, onScreen.Top);
  FHintWindow->show();
  if (Glib::RefPtr<Gdk::Window> popup = FHintWindow->get_window()) popup->move(onScreen.Left, onScreen.Top);
  // The pointer goes through it: the rows under it keep their moves and never lose the pointer.
  if (Glib::RefPtr<Gdk::Window> popup = FHintWindow->get_window())
    popup->input_shape_combine_region(Cairo::Region::create(), 0, 0);
  FHintWindow->queue_draw();
  return true;
}

void TTwigTreeControl::RestartHint() { Widget().trigger_tooltip_query(); }

void TTwigTreeControl::CancelHint() {
  ChangeTreeStates({}, {TS::tsHint});
  ClearLastHintRect();
  if (FHintWindow) FHintWindow->hide();
}

TTwigTreeControl::~TTwigTreeControl() {
  FTimers.clear();
  FHintWindow.reset();
  Clear();
  if (Widget().get_parent() == FFrame.get()) FFrame->remove(Widget());
}

int32_t TTwigTreeControl::ClientHeight() const {
  return std::max(0, pelmor::toolkit::TControl::ClientHeight() - HeaderHeight());
}

bool TTwigTreeControl::HandleAllocated() const { return Widget().get_realized(); }

bool TTwigTreeControl::PointerPosition(TTwigPoint& p) const {
  // Where the platform has the pointer, while it is over the control and no own drag holds it.
  if (!FPointerInside || FOwnDrag || !Widget().get_realized()) return false;
  int x = 0, y = 0;
  Widget().get_pointer(x, y);
  p = {x - BorderWidth(), y - BorderWidth()};
  return true;
}

void TTwigTreeControl::Assign(const TTwigTree& source) {
  if (&source == this || MiscOptions().Contains(TTwigMiscOption::toReadOnly)) return;
  TTwigPaintedTree::Assign(source);
  if (const auto* control = dynamic_cast<const TTwigTreeControl*>(&source)) DragEnabled = control->DragEnabled;
}

void TTwigTreeControl::RepaintNode(PTwigNode node) {
  TCustomTwigStringTree::RepaintNode(node);
  pelmor::toolkit::TControl::Invalidate();
}

void TTwigTreeControl::StartTreeTimer(int id, uint32_t milliseconds) {
  std::unique_ptr<pelmor::toolkit::TTimer>& timer = FTimers[id];
  if (!timer) timer = std::make_unique<pelmor::toolkit::TTimer>([this, id] { TimerFired(id); });
  timer->Start(milliseconds);
}

void TTwigTreeControl::StopTreeTimer(int id) {
  auto it = FTimers.find(id);
  if (it != FTimers.end()) it->second->Stop();
}

void TTwigTreeControl::ShowPopupMenu(TTwigPopupMenu* menu, TTwigPoint p) {
  if (auto* own = dynamic_cast<TTwigMenu*>(menu)) pelmor::toolkit::PopupMenuAt(own->Menu, Widget(), p.X, p.Y);
}

void TTwigTreeControl::ShowCursor(const char* name) {
  if (std::string(name) == FCursorName) return;
  FCursorName = name;
  if (Glib::RefPtr<Gdk::Window> window = Widget().get_window())
    window->set_cursor(Gdk::Cursor::create(window->get_display(), name));
}

void TTwigTreeControl::ApplyCursor(TTwigCursor cursor) {
  switch (cursor) {
    case crVSplit: ShowCursor("row-resize"); break;
    case crHSplit: ShowCursor("col-resize"); break;
    case crHandPoint: ShowCursor("pointer"); break;
    case crDrag: ShowCursor("grabbing"); break;
    default: ShowCursor("default");
  }
}

void TTwigTreeControl::Beep() {
  if (Glib::RefPtr<Gdk::Window> window = Widget().get_window()) window->beep();
}

TTwigPoint TTwigTreeControl::GetCellContentMargin(PTwigNode node, TColumnIndex column, TCellMarginSides sides) {
  if (!OnBeforeCellPaint || !node) return {};
  const TTwigRect cell = NodeDisplayRect(node, column, true);
  TTwigRect content = cell;
  cairo_t* measuring = MeasureContext();
  cairo_save(measuring);
  OnBeforeCellPaint(this, measuring, node, column, TTwigCellPaintMode::cpmGetContentMargin, cell, content);
  cairo_restore(measuring);
  return ContentMarginOf(cell, content, sides);
}
void TTwigTreeControl::Resized(int width, int /*height*/) {
  TTwigHeader& header = Header();
  if (header.Options().Contains(TTwigHeaderOption::hoAutoResize)) header.Columns().AdjustAutoSize(InvalidColumn);
  header.UpdateSpringColumns(width);
  header.ApplyConstraints();
  ChangeTreeStates({TS::tsSizing}, {});
  UpdateScrollBars(true);
  ChangeTreeStates({}, {TS::tsSizing});
}

// ---- Painting -------------------------------------------------------------------------------

void TTwigTreeControl::Paint(cairo_t* cr, int width, int height) {
  // The theme's colours and scale; the tree paints itself with them.
  const pelmor::toolkit::TRgba bg = BackgroundColor(), fg = ForegroundColor();
  auto pack = [](const pelmor::toolkit::TRgba& c) {
    return (static_cast<uint32_t>(std::lround(c.Red * 255)) << 16) |
           (static_cast<uint32_t>(std::lround(c.Green * 255)) << 8) | static_cast<uint32_t>(std::lround(c.Blue * 255));
  };
  TTwigPaintTheme theme;
  theme.Background = pack(bg);
  theme.Foreground = pack(fg);
  theme.Mode = ThemeModeOfColor(static_cast<uint8_t>(bg.Red * 255), static_cast<uint8_t>(bg.Green * 255),
                                static_cast<uint8_t>(bg.Blue * 255));
  theme.DeviceScale = DeviceScale();
  PaintTree(cr, width, height, theme);
}

PangoFontDescription* TTwigTreeControl::ThemeFont() const {
  return pango_font_description_copy(pango_context_get_font_description(Widget().get_pango_context()->gobj()));
}

// The paint events, raised only where a handler is set.
void TTwigTreeControl::FireBeforePaint(cairo_t* cr) {
  if (OnBeforePaint) OnBeforePaint(this, cr);
}

void TTwigTreeControl::FireBeforeItemPaint(cairo_t* cr, PTwigNode node, const TTwigRect& itemRect, bool& customDraw) {
  if (OnBeforeItemPaint) OnBeforeItemPaint(this, cr, node, itemRect, customDraw);
}

void TTwigTreeControl::FireBeforeItemErase(cairo_t* cr, PTwigNode node, const TTwigRect& itemRect, TColor& itemColor,
                                           TItemEraseAction& eraseAction) {
  if (OnBeforeItemErase) OnBeforeItemErase(this, cr, node, itemRect, itemColor, eraseAction);
}

void TTwigTreeControl::FireAfterItemErase(cairo_t* cr, PTwigNode node, const TTwigRect& itemRect) {
  if (OnAfterItemErase) OnAfterItemErase(this, cr, node, itemRect);
}

void TTwigTreeControl::FireBeforeCellPaint(cairo_t* cr, PTwigNode node, TColumnIndex column, TTwigCellPaintMode mode,
                                           const TTwigRect& cellRect, TTwigRect& contentRect) {
  if (OnBeforeCellPaint) OnBeforeCellPaint(this, cr, node, column, mode, cellRect, contentRect);
}

void TTwigTreeControl::FireBeforeDrawTreeLine(PTwigNode node, int32_t level, int32_t& posX) {
  if (OnBeforeDrawTreeLine) OnBeforeDrawTreeLine(this, node, level, posX);
}

void TTwigTreeControl::FirePaintText(TTwigTextCanvas& canvas, PTwigNode node, TColumnIndex column,
                                     TTwigTextType textType) {
  if (OnPaintText) OnPaintText(this, canvas, node, column, textType);
}

void TTwigTreeControl::FireDrawText(cairo_t* cr, PTwigNode node, TColumnIndex column, const std::string& cellText,
                                    const TTwigRect& cellRect, bool& defaultDraw) {
  if (OnDrawText) OnDrawText(this, cr, node, column, cellText, cellRect, defaultDraw);
}

void TTwigTreeControl::FireAfterCellPaint(cairo_t* cr, PTwigNode node, TColumnIndex column, const TTwigRect& cellRect) {
  if (OnAfterCellPaint) OnAfterCellPaint(this, cr, node, column, cellRect);
}

void TTwigTreeControl::FireAfterItemPaint(cairo_t* cr, PTwigNode node, const TTwigRect& itemRect) {
  if (OnAfterItemPaint) OnAfterItemPaint(this, cr, node, itemRect);
}

void TTwigTreeControl::FirePaintBackground(cairo_t* cr, const TTwigRect& r, bool& handled) {
  if (OnPaintBackground) OnPaintBackground(this, cr, r, handled);
}

void TTwigTreeControl::FireAfterPaint(cairo_t* cr) {
  if (OnAfterPaint) OnAfterPaint(this, cr);
}

void TTwigTreeControl::FireDrawHint(cairo_t* cr, PTwigNode node, const TTwigRect& r, TColumnIndex column) {
  if (OnDrawHint) OnDrawHint(this, cr, node, r, column);
}

// ---- Drags between widgets ------------------------------------------------------------------

namespace {

// Rows between trees of this program; text for every other widget.
constexpr const char* kRowsTarget = "application/x-twiglatch-rows";
constexpr guint kRowsInfo = 1, kTextInfo = 2;

std::vector<Gtk::TargetEntry> DragTargets() {
  return {Gtk::TargetEntry(kRowsTarget, Gtk::TARGET_SAME_APP, kRowsInfo),
          Gtk::TargetEntry("UTF8_STRING", Gtk::TargetFlags(0), kTextInfo),
          Gtk::TargetEntry("text/plain;charset=utf-8", Gtk::TargetFlags(0), kTextInfo),
          Gtk::TargetEntry("text/plain", Gtk::TargetFlags(0), kTextInfo)};
}

}  // namespace

TTwigTreeControl* TTwigTreeControl::FromWidget(GtkWidget* widget) {
  return widget ? static_cast<TTwigTreeControl*>(g_object_get_data(G_OBJECT(widget), "twiglatch-tree")) : nullptr;
}

TTwigShiftState TTwigTreeControl::PointerShift() {
  TTwigShiftState shift;
  Glib::RefPtr<Gdk::Window> window = Widget().get_window();
  if (!window) return shift;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window->gobj())));
  GdkModifierType mask{};
  gdk_window_get_device_position(window->gobj(), pointer, nullptr, nullptr, &mask);
  if (mask & GDK_SHIFT_MASK) shift.Include(TTwigShiftKey::ssShift);
  if (mask & GDK_CONTROL_MASK) shift.Include(TTwigShiftKey::ssCtrl);
  if (mask & GDK_MOD1_MASK) shift.Include(TTwigShiftKey::ssAlt);
  return shift;
}

std::string TTwigTreeControl::DragText(const std::vector<PTwigNode>& nodes) {
  std::string text;
  const TColumnIndex column = ColumnsInUse() ? Header().MainColumn() : NoColumn;
  for (PTwigNode node : nodes) {
    if (!text.empty()) text += '\n';
    text += NodeText(node, column);
  }
  return text;
}

void TTwigTreeControl::StartWidgetDrag(int32_t x, int32_t y) {
  FDragNodes = SelectedNodesInOrder(true);
  if (FDragNodes.empty()) return;
  FDragPointer = {x, y};
  FDropTree = nullptr;
  DoStartDrag();
  // Set before the drag takes its grabs: the focus and crossing events they cause come later.
  FOwnDrag = true;
  Glib::RefPtr<Gtk::TargetList> targets = Gtk::TargetList::create(DragTargets());
  FDragContext = gtk_drag_begin_with_coordinates(Widget().gobj(), targets->gobj(),
                                                 static_cast<GdkDragAction>(GDK_ACTION_MOVE | GDK_ACTION_COPY), 1,
                                                 nullptr, x, y);
  if (!FDragContext) {
    FOwnDrag = false;
    FDragNodes.clear();
    DoEndDrag(nullptr, x, y);
  }
}

void TTwigTreeControl::SetUpDragAndDrop() {
  Gtk::Widget& w = Widget();
  g_object_set_data(G_OBJECT(w.gobj()), "twiglatch-tree", this);
  w.drag_dest_set(DragTargets(), Gtk::DestDefaults(0), Gdk::ACTION_MOVE | Gdk::ACTION_COPY);
  // As a source.
  w.signal_drag_begin().connect([this](const Glib::RefPtr<Gdk::DragContext>& context) {
    pelmor::toolkit::Guarded("drag begin", [&] {
      TTwigPoint hot;
      TSurfacePtr image = RenderDragImage(FDragNodes, FDragPointer.X, FDragPointer.Y, hot);
      if (!image) return;
      cairo_surface_set_device_offset(image.get(), -hot.X * PixelScale(), -hot.Y * PixelScale());
      gtk_drag_set_icon_surface(context->gobj(), image.get());
    });
  });
  w.signal_drag_data_get().connect([this](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data,
                                          guint info, guint) {
    pelmor::toolkit::Guarded("drag data", [&] {
      if (info == kRowsInfo) {
        // The receiving tree reads the rows from this tree itself.
        static const guchar kMark[] = "rows";
        data.set(data.get_target(), 8, kMark, 4);
      } else {
        data.set_text(DragText(FDragNodes));
      }
    });
  });
  w.signal_drag_end().connect([this](const Glib::RefPtr<Gdk::DragContext>&) {
    pelmor::toolkit::Guarded("drag end", [&] {
      // The release went to the drag; the tree completes its own mouse-up.
      FOwnDrag = false;
      FDragContext = nullptr;
      FDragNodes.clear();
      int x = 0, y = 0;
      Widget().get_pointer(x, y);
      TTwigTreeControl* target = FDropTree;
      FDropTree = nullptr;
      DoEndDrag(target, x, y);
      TTwigTree::MouseUp(x, y, 1, PointerShift());
      // Crossings were not followed while the drag held the pointer.
      const bool inside = x >= 0 && y >= 0 && x < Widget().get_allocated_width() && y < Widget().get_allocated_height();
      if (inside) PointerEntered(); else PointerLeft();
      Invalidate();
      if (OnInputHandled) OnInputHandled();
    });
  });
  // As a drop target.
  w.signal_drag_motion().connect(
      [this](const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time) {
        pelmor::toolkit::Guarded("drag motion", [&] {
          TTwigTreeControl* source = FromWidget(gtk_drag_get_source_widget(context->gobj()));
          const TDragState state =
              TreeStates().Contains(TS::tsDragging) ? TDragState::dsDragMove : TDragState::dsDragEnter;
          const bool accept = DragOver(source, x, y, state, PointerShift());
          Invalidate();
          const Gdk::DragAction action = source == this ? Gdk::ACTION_MOVE : context->get_suggested_action();
          context->drag_status(accept ? action : Gdk::DragAction(0), time);
        });
        return true;
      },
      false);
  w.signal_drag_leave().connect([this](const Glib::RefPtr<Gdk::DragContext>&, guint) {
    pelmor::toolkit::Guarded("drag leave", [&] {
      if (TreeStates().Contains(TS::tsDragging)) DragLeave();
      Invalidate();
    });
  });
  w.signal_drag_drop().connect(
      [this](const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, guint time) {
        bool taken = false;
        pelmor::toolkit::Guarded("drop", [&] {
          // GTK may hand a drag within the program its drop twice.
          if (context->gobj() == FLastDropContext && time == FLastDropTime) {
            taken = true;
            return;
          }
          FLastDropContext = context->gobj();
          FLastDropTime = time;
          if (TTwigTreeControl* source = FromWidget(gtk_drag_get_source_widget(context->gobj()))) {
            source->FDropTree = this;
            DragDrop(source, x, y, PointerShift());
            context->drag_finish(true, false, time);
            Invalidate();
            taken = true;
            return;
          }
          // Text from another widget arrives with its data.
          const Glib::ustring target = Widget().drag_dest_find_target(context);
          if (target.empty() || target == kRowsTarget) {
            context->drag_finish(false, false, time);
            FinishDrag();
            return;
          }
          Widget().drag_get_data(context, target, time);
          taken = true;
        });
        return taken;
      },
      false);
  w.signal_drag_data_received().connect([this](const Glib::RefPtr<Gdk::DragContext>& context, int x, int y,
                                               const Gtk::SelectionData& data, guint, guint time) {
    pelmor::toolkit::Guarded("drop data", [&] {
      FDropText = data.get_length() > 0 ? data.get_data_as_string() : std::string();
      DragDrop(nullptr, x, y, PointerShift());
      FDropText.clear();
      context->drag_finish(true, false, time);
      Invalidate();
    });
  });
}

// ---- Input ----------------------------------------------------------------------------------

void TTwigTreeControl::MouseDown(const TMouseEvent& e) {
  CancelHint();
  // The header takes what happens on it first.
  if (Header().MouseDown(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y), e.Button, e.Clicks == 2,
                         ShiftOf(e.Modifiers, e.Clicks == 2))) {
    Invalidate();
    return;
  }
  // A press on a row that was already selected may become a drag of the selection once the
  // mouse moves far enough; without DragEnabled OnDragAllowed decides.
  const THitInfo hit = GetHitTestInfoAt(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y), true);
  const bool wasSelected = hit.Node && IsNodeSelected(hit.Node);
  DragMode = DragEnabled ? TTwigDragMode::dmAutomatic : TTwigDragMode::dmManual;
  TTwigTree::MouseDown(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y), e.Button,
                       ShiftOf(e.Modifiers, e.Clicks == 2));
  const bool dragCandidate = PressMayDrag() && wasSelected && e.Button == 1 && e.Clicks == 1 &&
                             !hit.Positions.Contains(THitPosition::hiOnItemButton) &&
                             !hit.Positions.Contains(THitPosition::hiOnItemCheckbox);
  if (dragCandidate) {
    // It drags rather than drawing a rubber band.
    ChangeTreeStates({TS::tsDragPending}, {TS::tsDrawSelPending});
    FDragStartX = static_cast<int32_t>(e.X);
    FDragStartY = static_cast<int32_t>(e.Y);
  }
}

void TTwigTreeControl::MouseUp(const TMouseEvent& e) {
  if (TreeStates().Contains(TS::tsDragging)) {
    DragDrop(this, static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y), ShiftOf(e.Modifiers, false));
    TTwigTree::MouseUp(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y), e.Button, ShiftOf(e.Modifiers, false));
    Invalidate();
    if (OnInputHandled) OnInputHandled();
    return;
  }
  if (Header().InputActive() || Header().Columns().DownIndex >= 0 ||
      Header().InHeader(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y))) {
    const int32_t x = static_cast<int32_t>(e.X), y = static_cast<int32_t>(e.Y);
    Header().MouseUp(x, y, e.Button, ShiftOf(e.Modifiers, false));
    // A dropped column or an ended tracking leaves its cursor: the one of where the pointer is.
    const TTwigCursor headerCursor = Header().CursorAt(x, y);
    ApplyCursor(headerCursor != crDefault || Header().InHeader(x, y) ? headerCursor : Cursor());
    Invalidate();
    if (OnInputHandled) OnInputHandled();
    return;
  }
  TTwigTree::MouseUp(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y), e.Button, ShiftOf(e.Modifiers, false));
  Invalidate();
  if (OnInputHandled) OnInputHandled();
}

void TTwigTreeControl::MouseMove(const TMouseEvent& e) {
  const int32_t x = static_cast<int32_t>(e.X), y = static_cast<int32_t>(e.Y);
  if (HintWindow()) {
    const TTwigRect& r = FShownHint.CursorRect;
    if (x < r.Left || x >= r.Right || y < r.Top || y >= r.Bottom) CancelHint();
  }
  TTwigHeader& header = Header();
  // The splitters' cursors over the header and its bottom edge, and while tracking.
  const TTwigCursor headerCursor = header.CursorAt(x, y);
  const bool headerShowsCursor = headerCursor != crDefault || header.InHeader(x, y);
  if (headerShowsCursor) ApplyCursor(headerCursor);
  if (header.MouseMove(x, y, ShiftOf(e.Modifiers, false))) {
    // The move may have started a column drag: its cursor shows at once.
    if (header.Dragging()) ApplyCursor(header.CursorAt(x, y));
    Invalidate();
    return;
  }
  if (TreeStates().Contains(TS::tsDragPending) &&
      (std::abs(x - FDragStartX) > header.Tree().DragThreshold() || std::abs(y - FDragStartY) > header.Tree().DragThreshold())) {
    ChangeTreeStates({}, {TS::tsDragPending, TS::tsClearPending});
    if (HandleAllocated()) {
      StartWidgetDrag(FDragStartX, FDragStartY);
    } else {
      DragOver(this, x, y, TDragState::dsDragEnter, ShiftOf(e.Modifiers, false));
      Invalidate();
    }
    return;
  }
  if (TreeStates().Contains(TS::tsDragging)) {
    DragOver(this, x, y, TDragState::dsDragMove, ShiftOf(e.Modifiers, false));
    Invalidate();
    return;
  }
  TTwigTree::MouseMove(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y), ShiftOf(e.Modifiers, false));
  ApplyCursor(headerShowsCursor ? headerCursor : Cursor());
  if (TreeStates().Contains(TS::tsNodeHeightTracking)) Invalidate();
}

void TTwigTreeControl::MouseWheel(const TMouseEvent& e, double dx, double dy) {
  const bool shift = (e.Modifiers & pelmor::toolkit::mkShift) != 0 || (dx != 0 && dy == 0);
  const double steps = dy != 0 ? dy : dx;
  // GTK reports a notch down as +1; the platform's delta is +120 for a notch up.
  HandleMouseWheel(static_cast<int32_t>(std::lround(-steps * 120)), shift,
                   (e.Modifiers & pelmor::toolkit::mkCtrl) != 0);
  Invalidate();
}

bool TTwigTreeControl::KeyDown(const TKeyEvent& e) {
  CancelHint();
  TTwigKey key = KeyOf(e.KeyVal);
  unsigned modifiers = e.Modifiers;
  // Shift+F10 is the keyboard's other way to the context menu.
  if (e.KeyVal == GDK_KEY_F10 && modifiers == pelmor::toolkit::mkShift) {
    key = TTwigKey::vkApps;
    modifiers = 0;
  }
  if (key == TTwigKey::vkNone) return false;
  if (key == TTwigKey::vkEscape && Header().InputActive()) {
    Header().CancelInput();
    Invalidate();
    return true;
  }
  const bool used = TTwigTree::KeyDown(key, ShiftOf(modifiers, false));
  // GTK's key press carries the typed text: a search the key started goes on at once.
  if (TreeStates().Contains(TS::tsIncrementalSearchPending)) {
    KeyChar(key == TTwigKey::vkBack ? std::string("\b") : e.Text);
    return true;
  }
  if (used) Invalidate();
  return used;
}

bool TTwigTreeControl::KeyUp(const TKeyEvent& e) {
  const TTwigKey key = KeyOf(e.KeyVal);
  const bool used = key != TTwigKey::vkNone && TTwigTree::KeyUp(key, ShiftOf(e.Modifiers, false));
  if (OnInputHandled) OnInputHandled();
  return used;
}

// ---- Scroll bars ----------------------------------------------------------------------------

namespace {

// The rows' area with its bars right of it and below it. The rows' area decides the bars while
// it is given its size, that is inside the frame's own allocation, where a bar that comes or
// goes is not laid out again by GTK: so the frame lays its children out once more, at once, as
// long as the bars change (the ranges settle within two passes).
class TBarFrame : public Gtk::Grid {
 public:
  explicit TBarFrame(std::function<unsigned()> barsShown) : FBarsShown(std::move(barsShown)) {}

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override {
    for (int pass = 0; pass < 4; ++pass) {
      const unsigned before = FBarsShown();
      Gtk::Allocation given = allocation;
      Gtk::Grid::on_size_allocate(given);
      if (FBarsShown() == before) break;
    }
  }

 private:
  std::function<unsigned()> FBarsShown;
};

}  // namespace

void TTwigTreeControl::SetUpScrollBars() {
  FFrame = std::make_unique<TBarFrame>([this] {
    return (FBars[0] && FBars[0]->get_visible() ? 1u : 0u) | (FBars[1] && FBars[1]->get_visible() ? 2u : 0u);
  });
  for (int i = 0; i < 2; ++i) {
    const bool vertical = i == 1;
    FBars[i] = std::make_unique<Gtk::Scrollbar>(Gtk::Adjustment::create(0, 0, 0, 1, 0, 0),
                                                vertical ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL);
    Gtk::Scrollbar& bar = *FBars[i];
    // Shown only when the tree asks: a window's show_all must not bring a hidden bar up.
    bar.set_no_show_all(true);
    // Positions count from the content's left in either direction: a right-to-left locale
    // must not mirror the bar.
    bar.set_flippable(false);
    bar.set_visible(false);
    bar.signal_change_value().connect(
        [this, vertical](Gtk::ScrollType type, double value) {
          bool follow = false;
          pelmor::toolkit::Guarded("scroll bar", [&] { follow = BarMoved(vertical, static_cast<int>(type), value); });
          return !follow;
        },
        false);
    bar.get_adjustment()->signal_value_changed().connect([this, vertical] {
      pelmor::toolkit::Guarded("scroll bar", [&] { BarValueSet(vertical); });
    });
    bar.signal_event().connect(
        [this, i, vertical](GdkEvent* event) {
          pelmor::toolkit::Guarded("scroll bar", [&] {
            if (event->type == GDK_BUTTON_PRESS) BarPressed(i, event->button.x, event->button.y, event->button.button);
            if (event->type == GDK_BUTTON_RELEASE && FBarPress[i] != TBarPress::bpNone) {
              FBarPress[i] = TBarPress::bpNone;
              HandleScroll(vertical, TScrollCode::scEndScroll);
            }
          });
          return false;
        },
        false);
  }
  FFrame->attach(*FBars[1], 1, 0);
  FFrame->attach(*FBars[0], 0, 1);
  // Until realized the tree has no window and keeps its bars as they are.
  Widget().signal_realize().connect([this] { pelmor::toolkit::Guarded("scroll bars", [&] { UpdateScrollBars(true); }); });
}

Gtk::Widget& TTwigTreeControl::Frame() {
  if (!Widget().get_parent()) {
    // The rows take what the bars leave; whether the frame itself grows is its container's
    // choice, as for any widget (a set flag keeps the rows' expansion from spreading up).
    Widget().set_hexpand(true);
    Widget().set_vexpand(true);
    FFrame->set_hexpand(false);
    FFrame->set_vexpand(false);
    FFrame->attach(Widget(), 0, 0);
    Widget().show();
    FFrame->show();
  }
  return *FFrame;
}

namespace {

// The extent of a CSS node's margin, border and padding at the start and the end of a bar.
void BoxEdges(GtkStyleContext* context, bool vertical, int& start, int& end) {
  const GtkStateFlags state = gtk_style_context_get_state(context);
  GtkBorder margin{}, border{}, padding{};
  gtk_style_context_get_margin(context, state, &margin);
  gtk_style_context_get_border(context, state, &border);
  gtk_style_context_get_padding(context, state, &padding);
  start = vertical ? margin.top + border.top + padding.top : margin.left + border.left + padding.left;
  end = vertical ? margin.bottom + border.bottom + padding.bottom : margin.right + border.right + padding.right;
}

// The stepper of a bar at a point of the bar: -1 one that scrolls back, 1 one that scrolls
// forward, 0 none. GTK places them inside the bar's contents: the backward and the secondary
// forward one at its start, the secondary backward and the forward one at its end, each as
// long as the theme's stepper button.
int StepperAt(Gtk::Scrollbar& bar, double x, double y) {
  GtkWidget* widget = GTK_WIDGET(bar.gobj());
  gboolean back = FALSE, forward = FALSE, secondBack = FALSE, secondForward = FALSE;
  gtk_widget_style_get(widget, "has-backward-stepper", &back, "has-forward-stepper", &forward,
                       "has-secondary-backward-stepper", &secondBack, "has-secondary-forward-stepper", &secondForward,
                       nullptr);
  if (!back && !forward && !secondBack && !secondForward) return 0;
  const bool vertical = bar.get_orientation() == Gtk::ORIENTATION_VERTICAL;
  GtkStyleContext* barStyle = gtk_widget_get_style_context(widget);
  // The contents and a stepper button, styled as GTK styles the bar's own nodes.
  GtkWidgetPath* path = gtk_widget_path_copy(gtk_style_context_get_path(barStyle));
  gtk_widget_path_append_type(path, G_TYPE_NONE);
  gtk_widget_path_iter_set_object_name(path, -1, "contents");
  GtkStyleContext* contents = gtk_style_context_new();
  gtk_style_context_set_path(contents, path);
  gtk_style_context_set_parent(contents, barStyle);
  gtk_widget_path_append_type(path, G_TYPE_NONE);
  gtk_widget_path_iter_set_object_name(path, -1, "button");
  GtkStyleContext* button = gtk_style_context_new();
  gtk_style_context_set_path(button, path);
  gtk_style_context_set_parent(button, contents);
  gtk_widget_path_unref(path);
  int contentsStart = 0, contentsEnd = 0, buttonStart = 0, buttonEnd = 0, length = 0;
  BoxEdges(contents, vertical, contentsStart, contentsEnd);
  BoxEdges(button, vertical, buttonStart, buttonEnd);
  gtk_style_context_get(button, gtk_style_context_get_state(button), vertical ? "min-height" : "min-width", &length,
                        nullptr);
  g_object_unref(button);
  g_object_unref(contents);
  // A theme without a size draws square steppers.
  if (length <= 0) length = vertical ? bar.get_allocated_width() : bar.get_allocated_height();
  length += buttonStart + buttonEnd;
  GdkRectangle range{};
  gtk_range_get_range_rect(GTK_RANGE(widget), &range);
  const double at = vertical ? y : x;
  const int first = (vertical ? range.y : range.x) + contentsStart;
  const int last = (vertical ? range.y + range.height : range.x + range.width) - contentsEnd;
  std::vector<int> atStart, atEnd;
  if (back) atStart.push_back(-1);
  if (secondForward) atStart.push_back(1);
  if (secondBack) atEnd.push_back(-1);
  if (forward) atEnd.push_back(1);
  if (at >= first && at < first + length * static_cast<int>(atStart.size()))
    return atStart[static_cast<size_t>((at - first) / length)];
  const int endStart = last - length * static_cast<int>(atEnd.size());
  if (at >= endStart && at < last) return atEnd[static_cast<size_t>((at - endStart) / length)];
  return 0;
}

}  // namespace

void TTwigTreeControl::BarPressed(int bar, double x, double y, unsigned button) {
  Gtk::Scrollbar& own = *FBars[bar];
  const bool vertical = bar == 1;
  int sliderStart = 0, sliderEnd = 0;
  own.get_slider_range(sliderStart, sliderEnd);
  const double at = vertical ? y : x;
  FStepTravel[bar] = 0;
  if (at >= sliderStart && at < sliderEnd) {
    FBarPress[bar] = TBarPress::bpThumb;
    return;
  }
  const int stepper = button == 1 ? StepperAt(own, x, y) : 0;
  if (stepper == 0) {
    FBarPress[bar] = TBarPress::bpOther;
    return;
  }
  // GTK moves a held stepper smoothly and only from its next frame on, so a click would
  // scroll nothing: the press steps by the increment at once.
  FBarPress[bar] = stepper < 0 ? TBarPress::bpStepBack : TBarPress::bpStepForward;
  HandleScroll(vertical, stepper < 0 ? TScrollCode::scLineUp : TScrollCode::scLineDown);
  Invalidate();
}

bool TTwigTreeControl::BarMoved(bool vertical, int type, double value) {
  const int i = vertical ? 1 : 0;
  const int64_t position = std::llround(value);
  const TBarPress press = FBarPress[i];
  if (press == TBarPress::bpStepBack || press == TBarPress::bpStepForward) {
    // A held stepper: GTK's moves count towards further whole steps; the bar itself shows
    // where the tree scrolled.
    const Glib::RefPtr<Gtk::Adjustment> adjustment = FBars[i]->get_adjustment();
    const double step = adjustment->get_step_increment();
    FStepTravel[i] += std::abs(value - adjustment->get_value());
    for (int steps = 0; step > 0 && FStepTravel[i] >= step && steps < 100; ++steps) {
      FStepTravel[i] -= step;
      HandleScroll(vertical, press == TBarPress::bpStepBack ? TScrollCode::scLineUp : TScrollCode::scLineDown);
    }
    Invalidate();
    return false;
  }
  const bool held = press != TBarPress::bpNone;
  switch (static_cast<GtkScrollType>(type)) {
    case GTK_SCROLL_JUMP:
      if (held) {
        // The thumb is dragged: the bar follows the pointer itself until the release.
        HandleScroll(vertical, TScrollCode::scTrack, position);
        return true;
      }
      // A jump without a held button (the wheel over the bar) ends at once.
      HandleScroll(vertical, TScrollCode::scPosition, position);
      HandleScroll(vertical, TScrollCode::scEndScroll);
      return false;
    case GTK_SCROLL_STEP_BACKWARD: case GTK_SCROLL_STEP_UP: case GTK_SCROLL_STEP_LEFT:
      HandleScroll(vertical, TScrollCode::scLineUp);
      break;
    case GTK_SCROLL_STEP_FORWARD: case GTK_SCROLL_STEP_DOWN: case GTK_SCROLL_STEP_RIGHT:
      HandleScroll(vertical, TScrollCode::scLineDown);
      break;
    case GTK_SCROLL_PAGE_BACKWARD: case GTK_SCROLL_PAGE_UP: case GTK_SCROLL_PAGE_LEFT:
      HandleScroll(vertical, TScrollCode::scPageUp);
      break;
    case GTK_SCROLL_PAGE_FORWARD: case GTK_SCROLL_PAGE_DOWN: case GTK_SCROLL_PAGE_RIGHT:
      HandleScroll(vertical, TScrollCode::scPageDown);
      break;
    case GTK_SCROLL_START: HandleScroll(vertical, TScrollCode::scTop); break;
    case GTK_SCROLL_END: HandleScroll(vertical, TScrollCode::scBottom); break;
    default: return false;
  }
  // Without a held button no release will end it.
  if (!held) HandleScroll(vertical, TScrollCode::scEndScroll);
  return false;
}

void TTwigTreeControl::BarValueSet(bool vertical) {
  if (FSettingBar) return;
  const int i = vertical ? 1 : 0;
  const int64_t value = std::llround(FBars[i]->get_adjustment()->get_value());
  // The bar's own moves reached the tree already (change-value comes first): only a value
  // the rows do not show yet is news.
  if (value == (vertical ? -OffsetYValue() : EffectiveOffsetX())) return;
  if (FBarPress[i] == TBarPress::bpThumb) {
    HandleScroll(vertical, TScrollCode::scTrack, value);
  } else {
    HandleScroll(vertical, TScrollCode::scPosition, value);
    HandleScroll(vertical, TScrollCode::scEndScroll);
  }
  Invalidate();
}

void TTwigTreeControl::ShowScrollBars(bool horizontal, bool vertical) {
  FBars[0]->set_visible(horizontal);
  FBars[1]->set_visible(vertical);
}

int64_t TTwigTreeControl::SetScrollBarInfo(int32_t bar, const TScrollBarInfo& info) {
  TCustomTwigStringTree::SetScrollBarInfo(bar, info);
  const bool vertical = bar == kVerticalBar;
  Gtk::Scrollbar& own = *FBars[vertical ? 1 : 0];
  const double step = vertical ? ScrollBarOptions().VerticalIncrement() : ScrollBarOptions().HorizontalIncrement();
  Glib::RefPtr<Gtk::Adjustment> adjustment = own.get_adjustment();
  // The value it takes here is the tree's own, not a request to scroll.
  FSettingBar = true;
  adjustment->configure(static_cast<double>(info.Position), 0, static_cast<double>(info.Max), step,
                        static_cast<double>(info.Page), static_cast<double>(info.Page));
  FSettingBar = false;
  own.set_sensitive(info.Enabled);
  // The bar's own clamp wins.
  return std::llround(adjustment->get_value());
}

int32_t TTwigTreeControl::HorizontalBarHeight() const {
  int minimum = 0, natural = 0;
  FBars[0]->get_preferred_height(minimum, natural);
  return natural;
}

void TTwigTreeControl::PointerEntered() {
  if (FPointerInside) return;
  FPointerInside = true;
  FireMouseEnter();
}

void TTwigTreeControl::PointerLeft() {
  if (!FPointerInside) return;
  FPointerInside = false;
  CancelHint();
  Header().MouseLeft();
  FireMouseLeave();
  Invalidate();
}

void TTwigTreeControl::MouseLeave() {
  // A drag over the control hears of the pointer leaving through the drag itself; the own
  // drag's grab makes the pointer leave while it still lies over the control.
  if (!FOwnDrag) PointerLeft();
}

void TTwigTreeControl::FocusChanged(bool focused) {
  CancelHint();
  // The own drag's grab takes the keyboard: the focus comes back when it ends.
  if (FOwnDrag) return;
  if (focused) {
    FocusGained();
  } else {
    Header().CancelInput();
    if (TreeStates().Contains(TS::tsDragging)) DragLeave();
    FinishDrag();
    FocusLost();
  }
  Invalidate();
}

}  // namespace twiglatch
