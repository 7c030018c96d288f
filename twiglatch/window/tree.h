#pragma once
// The string tree as a control in a window: painting rows through a row bitmap at device
// resolution, the header, the toolkit's mouse, wheel, key and focus events mapped onto the
// tree's input rules, and the timers.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gtkmm/menu.h>
#include <gtkmm/window.h>
#include <pango/pangocairo.h>

#include "toolkit/control.h"
#include "toolkit/timer.h"
#include "twiglatch/control/icons.h"
#include "twiglatch/headerpaint.h"
#include "twiglatch/stringtree.h"

namespace twiglatch {

enum class TTwigCellPaintMode : uint8_t { cpmPaint, cpmGetContentMargin };
enum class TItemEraseAction : uint8_t { eaColor, eaDefault, eaNone };

// What the header's owner drawing may take over from the control.
enum class THeaderPaintElement : uint8_t { hpeBackground, hpeDropMark, hpeHeaderGlyph, hpeSortGlyph, hpeText };
using THeaderPaintElements = TTwigSet<THeaderPaintElement, uint8_t>;
struct THeaderPaintInfo {
  cairo_t* TargetCanvas = nullptr;
  TTwigRect PaintRectangle;
  TColumnIndex Column = NoColumn;  // none: the header's background
  bool IsHoverIndex = false, IsDownIndex = false, IsEnabled = true;
  bool ShowHeaderGlyph = false, ShowSortGlyph = false, ShowRightBorder = true;
  TTwigDropMarkMode DropMark = TTwigDropMarkMode::dmmNone;
  TTwigPoint GlyphPos, SortGlyphPos;
  TTwigRect TextRectangle;
};

// The pictures of an image list: one set for the list's own size, then one for each further
// size of the list's Resolutions, in that order.
struct TTwigPictures {
  std::vector<std::vector<TSurfacePtr>> Sets;
  // A picture of a size (-1 the own one); the own size's when that size lacks it.
  cairo_surface_t* Picture(int32_t resolution, int32_t index) const;
};
// A list of its own that OnGetImageIndexEx or the header may name. Not movable: the info
// points at the pictures.
struct TTwigPictureList {
  TTwigImageListInfo Info;
  TTwigPictures Pictures;
  TTwigPictureList() { Info.Pictures = &Pictures; }
  TTwigPictureList(const TTwigPictureList&) = delete;
  TTwigPictureList& operator=(const TTwigPictureList&) = delete;
  // The pictures at the list's own size; further sizes are dropped.
  void Set(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height);
  // The same pictures at a further size.
  void AddResolution(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height);
};

// A context menu for the tree: the application fills the GTK menu and hands it to the tree
// (PopupMenu or OnGetPopupMenu); the tree pops it up at the row or the pointer.
class TTwigMenu : public TTwigPopupMenu {
 public:
  Gtk::Menu Menu;
};

class TTwigTreeControl : public TCustomTwigStringTree, public pelmor::toolkit::TControl {
 public:
  TTwigTreeControl();
  ~TTwigTreeControl() override;

  TTreeRenderer& Renderer() { return FRenderer; }
  TTwigButtonStyle ButtonStyle() const { return FButtonStyle; }
  void SetButtonStyle(TTwigButtonStyle value);
  int Paints() const { return FPaints; }
  // The header's off-screen bitmap of the last paint, at device resolution.
  cairo_surface_t* HeaderBitmap() const { return FHeaderBitmap.get(); }
  // Rows copied to the screen by the last paint: only the rows in view are drawn.
  int RowsPainted() const { return FRowsPainted; }
  // The pictures of the normal image list at its own size; further sizes are dropped.
  void SetImageList(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height);
  // The same pictures at a further size, picked by ImagesWidth, the font's pixels per inch
  // and the display's scale.
  void AddImageResolution(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height);
  // The pictures of the state image list, drawn before the normal image.
  void SetStateImageList(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height);
  void AddStateImageResolution(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height);
  // The font rows and the header are drawn with (a Pango description); empty: the theme's.
  void SetFontDescription(const std::string& description);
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
  // The colour a cell's text is drawn in (0xRRGGBB), which the handler may change.
  std::function<void(TTwigTreeControl* sender, PTwigNode node, TColumnIndex column, bool selected, uint32_t& rgb)>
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
  // Header owner drawing (with hoOwnerDraw): advanced when both of the first two are set, the
  // handler naming the elements it draws itself; else simple, OnHeaderDraw painting whole
  // cells of vsOwnerDraw columns.
  std::function<void(TTwigHeader* sender, THeaderPaintInfo& info, THeaderPaintElements& elements)>
      OnHeaderDrawQueryElements;
  std::function<void(TTwigHeader* sender, THeaderPaintInfo& info, THeaderPaintElements elements)>
      OnAdvancedHeaderDraw;
  std::function<void(TTwigHeader* sender, cairo_t* cr, TColumnIndex column, const TTwigRect& r, bool hover,
                     bool pressed, TTwigDropMarkMode dropMark)>
      OnHeaderDraw;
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
  // The scroll range or the page changed: a scroll bar beside the control follows.
  std::function<void()> OnScrollStateChanged;
  void UpdateVerticalScrollBar(bool repaint) override;
  // Rows may be dragged, within the tree, into another tree of the program or, as text, into
  // any widget that takes text; OnDragDrop decides what a drop does.
  bool DragEnabled = false;
  // The text a drop from another (non-tree) widget carried, while OnDragDrop runs.
  const std::string& DropText() const { return FDropText; }
  // The rows a drag from this tree carries, in tree order (none outside a drag).
  const std::vector<PTwigNode>& DragNodes() const { return FDragNodes; }
  // What other widgets receive of the dragged rows: the main column's texts, one a line.
  std::string DragText(const std::vector<PTwigNode>& nodes);
  // The drag image: the dragged rows as painted, at most DragWidth x DragHeight logical
  // pixels, translucent, at device resolution; hot is the pointer's place in it.
  TSurfacePtr RenderDragImage(const std::vector<PTwigNode>& nodes, int32_t pointerX, int32_t pointerY,
                              TTwigPoint& hot);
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
  int32_t MeasureTextWidth(const std::string& text) override;
  int MeasureTextHeight(const char* text) override;
  void ShowPopupMenu(TTwigPopupMenu* menu, TTwigPoint p) override;
  void ApplyCursor(TTwigCursor cursor) override;
  void Beep() override;

 private:
  void PaintHeader(cairo_t* cr, int width);
  void PaintColumnHeader(cairo_t* cr, TColumnIndex index, const TTwigRect& cell);
  void DrawHeaderEdge(cairo_t* cr, const TTwigRect& r, const THeaderEdge& edge);
  // A caption cut to its rectangle (a wrapped one is drawn line by line, uncut); a disabled
  // one is drawn embossed.
  void DrawButtonText(cairo_t* cr, const std::string& caption, const TTwigRect& r, bool enabled, bool hot,
                      TAlignment alignment, bool bold = false, bool wrap = false);
  void PaintRow(cairo_t* rc, PTwigNode node, int32_t windowLeft, int32_t windowWidth, int32_t height,
                bool showSelection);
  void PaintTreeLines(cairo_t* rc, PTwigNode node, const TLineImage& lines, int32_t cellLeft, int32_t height,
                      int32_t vAlign, uint32_t rgb);
  void DrawText(cairo_t* cr, const std::string& text, const TTwigRect& r, TAlignment alignment, uint32_t rgb,
                bool bold = false);
  // A cell's text through OnDrawText.
  void DrawNodeText(cairo_t* cr, PTwigNode node, TColumnIndex column, const std::string& text, const TTwigRect& r,
                    TAlignment alignment, uint32_t rgb);
  uint32_t Rgb(TColor color) const;

  TTreeRenderer FRenderer;
  TTwigButtonStyle FButtonStyle = TTwigButtonStyle::bsRectangle;
  // An image of `list` with its top-left at (x, y), in the size that list gives the kind.
  void PaintNodeImage(cairo_t* rc, const TTwigImageListInfo* list, TTwigImageKind kind, int32_t index, int32_t x,
                      int32_t y, double alpha);
  TTwigPictures FImages, FStateImages;
  std::string FFontDescription;
  // Every timer the tree asks for, by its id; each runs on the main loop.
  std::map<int, std::unique_ptr<pelmor::toolkit::TTimer>> FTimers;
  int32_t FDragStartX = 0, FDragStartY = 0;
  int FPaints = 0, FRowsPainted = 0;
  uint32_t FBackground = 0xffffff, FForeground = 0;
  bool FDark = false;
  // One layout measures and draws every text; its font changes with the description.
  PangoLayout* TextLayout();
  void DropTextLayout();
  cairo_surface_t* FMeasureSurface = nullptr;
  cairo_t* FMeasureContext = nullptr;
  PangoLayout* FLayout = nullptr;
  TSurfacePtr FRowBitmap, FHeaderBitmap;
  int FHeaderBitmapWidth = 0, FHeaderBitmapHeight = 0;
  // Drags through the toolkit: this widget as a drag source and as a drop target.
  void SetUpDragAndDrop();
  void StartWidgetDrag(int32_t x, int32_t y);
  TTwigShiftState PointerShift();
  std::string FDropText;
  std::vector<PTwigNode> FDragNodes;
  TTwigPoint FDragPointer;
  const void* FLastDropContext = nullptr;
  uint32_t FLastDropTime = 0;
  int FRowBitmapWidth = 0, FRowBitmapHeight = 0;
  std::unique_ptr<Gtk::Window> FHintWindow;
  TTwigHintRequest FShownHint;
  void PaintHint(cairo_t* cr, int width, int height);
  // The GDK cursor shown, by name.
  void ShowCursor(const char* name);
  const char* FCursorName = "default";
};

}  // namespace twiglatch
