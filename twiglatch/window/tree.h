#pragma once
// The string tree as a control in a window: the painted tree given the theme's colours, font
// and scale and its paint events, the toolkit's mouse, wheel, key and focus events mapped onto
// the tree's input rules, the hint popup, drags between widgets, and the timers.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gtkmm/grid.h>
#include <gtkmm/menu.h>
#include <gtkmm/scrollbar.h>
#include <gtkmm/window.h>
#include <pango/pangocairo.h>

#include "toolkit/control.h"
#include "toolkit/timer.h"
#include "twiglatch/control/paintedtree.h"

namespace twiglatch {

// A context menu for the tree: the application fills the GTK menu and hands it to the tree
// (PopupMenu or OnGetPopupMenu); the tree pops it up at the row or the pointer.
class TTwigMenu : public TTwigPopupMenu {
 public:
  Gtk::Menu Menu;
};

class TTwigTreeControl : public TTwigPaintedTree, public pelmor::toolkit::TControl {
 public:
  TTwigTreeControl();
  ~TTwigTreeControl() override;

  // The tree's settings; from another control also its font and drag switch, and the
  // pictures of its own lists, shared so that either control may be freed first.
  void Assign(const TTwigTree& source) override;

  // Paint events, in the order one paint raises them. Row and cell events get the row
  // bitmap's context in logical pixels, the row's top at 0 and x in tree coordinates.
  std::function<void(TTwigTreeControl* sender, cairo_t* cr)> OnBeforePaint;
  // CustomDraw: the handler drew the row itself; no background and no cells follow.
  std::function<void(TTwigTreeControl* sender, cairo_t* cr, PTwigNode node, const TTwigRect& itemRect,
                     bool& customDraw)>
      OnBeforeItemPaint;
  // The row background: the handler may change the colour or what is done with it.
  std::function<void(TTwigTreeControl* sender, cairo_t* cr, PTwigNode node, const TTwigRect& itemRect,
                     TColor& itemColor, TItemEraseAction& eraseAction)>
      OnBeforeItemErase;
  std::function<void(TTwigTreeControl* sender, cairo_t* cr, PTwigNode node, const TTwigRect& itemRect)>
      OnAfterItemErase;
  // A cell about to be drawn (cpmPaint): its column colour is there, its selection, lines,
  // buttons, check box, pictures and text come after; the text goes into what the handler
  // leaves of contentRect. Asked with cpmGetContentMargin (and a measuring context) it only
  // tells the margins it would leave.
  std::function<void(TTwigTreeControl* sender, cairo_t* cr, PTwigNode node, TColumnIndex column,
                     TTwigCellPaintMode mode, const TTwigRect& cellRect, TTwigRect& contentRect)>
      OnBeforeCellPaint;
  // Per indentation level of the main column (levels count from 1 without toShowRoot).
  std::function<void(TTwigTreeControl* sender, PTwigNode node, int32_t level, int32_t& posX)> OnBeforeDrawTreeLine;
  // Before a cell's text is measured or drawn: the handler may change the canvas font, its
  // colour (0xRRGGBB), size or style; a changed size or style is measured again.
  std::function<void(TTwigTreeControl* sender, TTwigTextCanvas& canvas, PTwigNode node, TColumnIndex column,
                     TTwigTextType textType)>
      OnPaintText;
  // A text about to be drawn into its rectangle; defaultDraw false: the handler drew it.
  std::function<void(TTwigTreeControl* sender, cairo_t* cr, PTwigNode node, TColumnIndex column,
                     const std::string& cellText, const TTwigRect& cellRect, bool& defaultDraw)>
      OnDrawText;
  std::function<void(TTwigTreeControl* sender, cairo_t* cr, PTwigNode node, TColumnIndex column,
                     const TTwigRect& cellRect)>
      OnAfterCellPaint;
  std::function<void(TTwigTreeControl* sender, cairo_t* cr, PTwigNode node, const TTwigRect& itemRect)>
      OnAfterItemPaint;
  // The area below the last row, in control coordinates; handled: the handler filled it.
  std::function<void(TTwigTreeControl* sender, cairo_t* cr, const TTwigRect& r, bool& handled)> OnPaintBackground;
  std::function<void(TTwigTreeControl* sender, cairo_t* cr)> OnAfterPaint;
  TTwigPoint GetCellContentMargin(PTwigNode node, TColumnIndex column, TCellMarginSides sides) override;
  // The theme's colour of greyed text (0xRRGGBB).
  uint32_t GrayTextColor() const { return Rgb(clGrayText); }
  // Called after the control handled a button or key release (a hook for tests and tools
  // that read the selection back).
  std::function<void()> OnInputHandled;
  // The hint for the pointer at a point of the control: a popup of the control's own, over a
  // cut text at the text's own place and in the rows' font, below the row for node hints.
  // True while one shows. The toolkit's tooltip query calls it.
  bool ShowHintAt(int32_t x, int32_t y);
  // The hint popup while it shows (for tests), and what it shows.
  Gtk::Window* HintWindow() const { return FHintWindow && FHintWindow->get_visible() ? FHintWindow.get() : nullptr; }
  const TTwigHintRequest& ShownHint() const { return FShownHint; }
  // Draws an owner-drawn hint (vhkOwnerDraw) into r, the size OnGetHintSize gave.
  std::function<void(TTwigTreeControl* sender, cairo_t* cr, PTwigNode node, const TTwigRect& r, TColumnIndex column)>
      OnDrawHint;
  void CancelHint() override;
  // Asks GTK for the hint where the pointer is (GTK's tooltip query, from its idle time).
  void RestartHint() override;
  // What a container packs: the tree's drawing area (Widget()) with its scroll bars right of
  // it and below it. Packing Widget() alone gives a tree without bars.
  Gtk::Widget& Frame();
  // The platform bar (kHorizontalBar, kVerticalBar), for tests and tools.
  Gtk::Scrollbar& ScrollBar(int32_t bar) const { return *FBars[bar == kVerticalBar ? 1 : 0]; }
  // Rows may be dragged, within the tree, into another tree of the program or, as text, into
  // any widget that takes text; OnDragDrop decides what a drop does.
  bool DragEnabled = false;
  // The text a drop from another (non-tree) widget carried, while OnDragDrop runs.
  const std::string& DropText() const { return FDropText; }
  // Whether a drag from this control runs (through the toolkit).
  bool OwnDragActive() const { return FOwnDrag; }
  // The toolkit's context of the own drag (for tests that cancel it), while it runs.
  GdkDragContext* OwnDragContext() const { return FOwnDrag ? FDragContext : nullptr; }
  // The rows a drag from this tree carries, in tree order (none outside a drag).
  const std::vector<PTwigNode>& DragNodes() const { return FDragNodes; }
  // What other widgets receive of the dragged rows: the main column's texts, one a line.
  std::string DragText(const std::vector<PTwigNode>& nodes);
  // The tree control a drag comes from, when the source is one (nullptr otherwise).
  static TTwigTreeControl* FromWidget(GtkWidget* widget);
  // Paints the whole control into a cairo context of the given logical size.
  void PaintTo(cairo_t* cr, int width, int height) { Paint(cr, width, height); }

  int32_t ClientWidth() const override { return pelmor::toolkit::TControl::ClientWidth(); }
  int32_t ClientHeight() const override;
  void InvalidateTree() override { pelmor::toolkit::TControl::Invalidate(); }
  void InvalidateHeader(TColumnIndex) override { pelmor::toolkit::TControl::Invalidate(); }
  void HeaderHeightChanged() override { pelmor::toolkit::TControl::Invalidate(); }
  void RepaintNode(PTwigNode node) override;

 protected:
  void Paint(cairo_t* cr, int width, int height) override;
  void Resized(int width, int height) override;
  void MouseDown(const pelmor::toolkit::TMouseEvent& e) override;
  void MouseUp(const pelmor::toolkit::TMouseEvent& e) override;
  void MouseMove(const pelmor::toolkit::TMouseEvent& e) override;
  void MouseWheel(const pelmor::toolkit::TMouseEvent& e, double dx, double dy) override;
  bool KeyDown(const pelmor::toolkit::TKeyEvent& e) override;
  bool KeyUp(const pelmor::toolkit::TKeyEvent& e) override;
  void FocusChanged(bool focused) override;
  void MouseLeave() override;
  using TTwigTree::KeyDown;
  using TTwigTree::KeyUp;
  using TTwigTree::MouseDown;
  using TTwigTree::MouseMove;
  using TTwigTree::MouseUp;

  bool HandleAllocated() const override;
  bool PointerPosition(TTwigPoint& p) const override;
  void ShowScrollBars(bool horizontal, bool vertical) override;
  int64_t SetScrollBarInfo(int32_t bar, const TScrollBarInfo& info) override;
  int32_t HorizontalBarHeight() const override;
  void Invalidate() override { pelmor::toolkit::TControl::Invalidate(); }
  void InvalidateFromNode(PTwigNode) override { pelmor::toolkit::TControl::Invalidate(); }
  void ScrollWindowContent(int64_t, int64_t) override { pelmor::toolkit::TControl::Invalidate(); }
  void InvalidateHeaderArea() override { pelmor::toolkit::TControl::Invalidate(); }
  bool ControlFocused() const override { return HasFocus(); }
  void StartTreeTimer(int id, uint32_t milliseconds) override;
  void StopTreeTimer(int id) override;
 public:
  // Whether a timer of the tree is running (for tests).
  bool TreeTimerActive(int id) const {
    auto it = FTimers.find(id);
    return it != FTimers.end() && it->second->Active();
  }
 protected:
  PangoFontDescription* ThemeFont() const override;
  void FireBeforePaint(cairo_t* cr) override;
  void FireBeforeItemPaint(cairo_t* cr, PTwigNode node, const TTwigRect& itemRect, bool& customDraw) override;
  void FireBeforeItemErase(cairo_t* cr, PTwigNode node, const TTwigRect& itemRect, TColor& itemColor,
                           TItemEraseAction& eraseAction) override;
  void FireAfterItemErase(cairo_t* cr, PTwigNode node, const TTwigRect& itemRect) override;
  void FireBeforeCellPaint(cairo_t* cr, PTwigNode node, TColumnIndex column, TTwigCellPaintMode mode,
                           const TTwigRect& cellRect, TTwigRect& contentRect) override;
  void FireBeforeDrawTreeLine(PTwigNode node, int32_t level, int32_t& posX) override;
  void FirePaintText(TTwigTextCanvas& canvas, PTwigNode node, TColumnIndex column, TTwigTextType textType) override;
  void FireDrawText(cairo_t* cr, PTwigNode node, TColumnIndex column, const std::string& cellText,
                    const TTwigRect& cellRect, bool& defaultDraw) override;
  void FireAfterCellPaint(cairo_t* cr, PTwigNode node, TColumnIndex column, const TTwigRect& cellRect) override;
  void FireAfterItemPaint(cairo_t* cr, PTwigNode node, const TTwigRect& itemRect) override;
  void FirePaintBackground(cairo_t* cr, const TTwigRect& r, bool& handled) override;
  void FireAfterPaint(cairo_t* cr) override;
  void FireDrawHint(cairo_t* cr, PTwigNode node, const TTwigRect& r, TColumnIndex column) override;
  void ShowPopupMenu(TTwigPopupMenu* menu, TTwigPoint p) override;
  void ApplyCursor(TTwigCursor cursor) override;
  void Beep() override;

 private:
  // Every timer the tree asks for, by its id; each runs on the main loop.
  std::map<int, std::unique_ptr<pelmor::toolkit::TTimer>> FTimers;
  // The bars, made with the control and placed once Frame() is asked for.
  std::unique_ptr<Gtk::Grid> FFrame;
  std::unique_ptr<Gtk::Scrollbar> FBars[2];
  // What the held button was pressed on, per bar: the thumb (its moves are a drag until the
  // release), a stepper (GTK's smooth moves while it is held count towards further steps), or
  // elsewhere on the bar.
  enum class TBarPress : uint8_t { bpNone, bpThumb, bpStepBack, bpStepForward, bpOther };
  TBarPress FBarPress[2] = {TBarPress::bpNone, TBarPress::bpNone};
  // How far GTK's moves of a held stepper went since its last step.
  double FStepTravel[2] = {0, 0};
  void BarPressed(int bar, double x, double y, unsigned button);
  void SetUpScrollBars();
  // A move the user made on a bar; true: the bar may move itself along.
  bool BarMoved(bool vertical, int type, double value);
  // A bar's value set from elsewhere (an assistive tool sets the adjustment itself): the rows
  // follow it. The tree's own settings of the bars (FSettingBar) are no such request.
  void BarValueSet(bool vertical);
  bool FSettingBar = false;
  int32_t FDragStartX = 0, FDragStartY = 0;
  // Drags through the toolkit: this widget as a drag source and as a drop target.
  void SetUpDragAndDrop();
  void StartWidgetDrag(int32_t x, int32_t y);
  TTwigShiftState PointerShift();
  std::string FDropText;
  // A drag from this control runs: the grabs it takes move the focus and the pointer's
  // crossing away from the control without ending anything, so neither ends the drag.
  bool FOwnDrag = false;
  GdkDragContext* FDragContext = nullptr;
  // The tree the own drag was dropped on (for OnEndDrag).
  TTwigTreeControl* FDropTree = nullptr;
  // Whether the pointer is over the control as far as enter and leave were reported: each
  // enter gets exactly one leave, however many crossings grabs add.
  bool FPointerInside = false;
  void PointerEntered();
  void PointerLeft();
  std::vector<PTwigNode> FDragNodes;
  TTwigPoint FDragPointer;
  const void* FLastDropContext = nullptr;
  uint32_t FLastDropTime = 0;
  std::unique_ptr<Gtk::Window> FHintWindow;
  TTwigHintRequest FShownHint;
  // The GDK cursor shown, by name.
  void ShowCursor(const char* name);
 public:
  const char* CursorName() const { return FCursorName; }
 private:
  const char* FCursorName = "default";
};

}  // namespace twiglatch
