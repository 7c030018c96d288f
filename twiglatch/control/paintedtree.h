#pragma once
// The string tree painted on a cairo context: the header, each row composed in a row bitmap
// at device resolution and copied with one paint, the area below the rows, the hint and the
// drag image. It measures and draws every text with one Pango layout. Nothing here needs a
// display: the control in a window hands in its theme's colours, font and scale, answers
// whether it has the focus, and raises the paint events from the Fire* hooks.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <functional>
#include <string>
#include <vector>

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
  // The pictures at the list's own size, described in info; further sizes are dropped.
  void SetOwn(TTwigImageListInfo& info, std::vector<TSurfacePtr> own, int32_t width, int32_t height);
  // The same pictures at a further size.
  void AddSize(TTwigImageListInfo& info, std::vector<TSurfacePtr> more, int32_t width, int32_t height);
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

// The font of the canvas a cell's text is measured and drawn on: the tree's font, in the
// colour the text rules chose, until an OnPaintText handler changes it. A change of the face,
// the size or the style is reported to OnChange, so the painting measures that text again;
// the colour does not change a text's size and is not reported.
enum class TTwigFontStyle : uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TTwigFontStyles = TTwigSet<TTwigFontStyle, uint8_t>;
class TTwigCanvasFont {
 public:
  // A font family; empty: the tree font's.
  const std::string& Name() const { return FName; }
  void SetName(const std::string& value);
  // In pixels; 0: the tree font's.
  int32_t Size() const { return FSize; }
  void SetSize(int32_t pixels);
  TTwigFontStyles Style() const { return FStyle; }
  void SetStyle(TTwigFontStyles value);
  uint32_t Color = 0;  // 0xRRGGBB
  std::function<void()> OnChange;

 private:
  void Changed() {
    if (OnChange) OnChange();
  }
  std::string FName;
  int32_t FSize = 0;
  TTwigFontStyles FStyle;
};
// What OnPaintText gets: the context the text goes to (the row bitmap's, or a measuring one
// while a width is measured) and its font.
struct TTwigTextCanvas {
  cairo_t* Handle = nullptr;
  TTwigCanvasFont Font;
};

// The canvas the tree measures with, handed to the measuring events (OnMeasureItem,
// OnMeasureTextWidth, OnMeasureTextHeight, OnShortenString): the measuring context and the
// font measured in. A handler reads it as the text canvas it is.
class TCanvas : public TTwigTextCanvas {};

// What a paint takes from the window: the theme's background and text colours (0xRRGGBB),
// whether the theme is dark, and the window's scale (a finer scale of the target wins).
struct TTwigPaintTheme {
  uint32_t Background = 0xffffff, Foreground = 0;
  TThemeMode Mode = TThemeMode::tmLight;
  double DeviceScale = 1;
};

class TTwigPaintedTree : public TCustomTwigStringTree {
 public:
  TTwigPaintedTree();
  ~TTwigPaintedTree() override;

  TTreeRenderer& Renderer() { return FRenderer; }
  TTwigButtonStyle ButtonStyle() const { return FButtonStyle; }
  void SetButtonStyle(TTwigButtonStyle value);
  // Paints the whole tree into cr, of the given logical size.
  void PaintTree(cairo_t* cr, int width, int height, const TTwigPaintTheme& theme);
  // Paint calls so far, and rows copied by the last one: only the rows in view are drawn.
  int Paints() const { return FPaints; }
  int RowsPainted() const { return FRowsPainted; }
  // The header's off-screen bitmap of the last paint, at device resolution.
  cairo_surface_t* HeaderBitmap() const { return FHeaderBitmap.get(); }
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
  const std::string& FontDescription() const { return FFontDescription; }
  std::string TreeFontDescription() const override { return FFontDescription; }
  // The tree's settings; from another painted tree also its font and the pictures of its own
  // lists, shared so that either tree may be freed first.
  void Assign(const TTwigTree& source) override;
  // A colour as painted under the last paint's theme (0xRRGGBB).
  uint32_t Rgb(TColor color) const;
  // One line of the tree's font.
  int32_t TextHeight() override;
  // Widths measured in the font OnPaintText gives the text.
  int32_t CellTextWidth(PTwigNode node, TColumnIndex column, const std::string& text) override;
  int32_t StaticTextWidth(PTwigNode node, TColumnIndex column, const std::string& text) override;
  // A cell's text as the hint over it shows it. font comes in as the canvas font (the tree's)
  // and takes the font OnPaintText gives the text when the handler changed it; text is the
  // cell's text; r is the text's rectangle (uncut, except for a multi-line node), centred on
  // the row and as high as one line of that font.
  virtual void TextInfo(PTwigNode node, TColumnIndex column, TTwigCanvasFont& font, TTwigRect& r, std::string& text);
  // Where the popup of a hint request goes and its size, in control coordinates: over a cut
  // text it covers the text's rectangle, else it starts at the request's position.
  TTwigRect HintBounds(const TTwigHintRequest& request);
  // The drag image: the given rows as painted, at most DragWidth x DragHeight logical pixels,
  // translucent, at device resolution; hot is the pointer's place in it.
  TSurfacePtr RenderDragImage(const std::vector<PTwigNode>& nodes, int32_t pointerX, int32_t pointerY,
                              TTwigPoint& hot);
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

 protected:
  // The paint events, in the order one paint raises them; nothing happens here. Row and cell
  // hooks get the row bitmap's context in logical pixels, the row's top at 0 and x in tree
  // coordinates; each gets the context saved and restored around it.
  virtual void FireBeforePaint(cairo_t* /*cr*/) {}
  virtual void FireBeforeItemPaint(cairo_t* /*cr*/, PTwigNode /*node*/, const TTwigRect& /*itemRect*/,
                                   bool& /*customDraw*/) {}
  virtual void FireBeforeItemErase(cairo_t* /*cr*/, PTwigNode /*node*/, const TTwigRect& /*itemRect*/,
                                   TColor& /*itemColor*/, TItemEraseAction& /*eraseAction*/) {}
  virtual void FireAfterItemErase(cairo_t* /*cr*/, PTwigNode /*node*/, const TTwigRect& /*itemRect*/) {}
  virtual void FireBeforeCellPaint(cairo_t* /*cr*/, PTwigNode /*node*/, TColumnIndex /*column*/,
                                   TTwigCellPaintMode /*mode*/, const TTwigRect& /*cellRect*/,
                                   TTwigRect& /*contentRect*/) {}
  virtual void FireBeforeDrawTreeLine(PTwigNode /*node*/, int32_t /*level*/, int32_t& /*posX*/) {}
  // Before a text is measured or drawn: the handler may change the canvas font (colour, size,
  // style); a changed size or style makes the painting measure the text again.
  virtual void FirePaintText(TTwigTextCanvas& /*canvas*/, PTwigNode /*node*/, TColumnIndex /*column*/,
                             TTwigTextType /*textType*/) {}
  virtual void FireDrawText(cairo_t* /*cr*/, PTwigNode /*node*/, TColumnIndex /*column*/,
                            const std::string& /*cellText*/, const TTwigRect& /*cellRect*/, bool& /*defaultDraw*/) {}
  virtual void FireAfterCellPaint(cairo_t* /*cr*/, PTwigNode /*node*/, TColumnIndex /*column*/,
                                  const TTwigRect& /*cellRect*/) {}
  virtual void FireAfterItemPaint(cairo_t* /*cr*/, PTwigNode /*node*/, const TTwigRect& /*itemRect*/) {}
  virtual void FirePaintBackground(cairo_t* /*cr*/, const TTwigRect& /*r*/, bool& /*handled*/) {}
  virtual void FireAfterPaint(cairo_t* /*cr*/) {}
  virtual void FireDrawHint(cairo_t* /*cr*/, PTwigNode /*node*/, const TTwigRect& /*r*/, TColumnIndex /*column*/) {}
  // The theme's font, a new description the caller frees; headless a plain sans.
  virtual PangoFontDescription* ThemeFont() const;

  // One layout measures and draws every text; its font changes with the description.
  PangoLayout* TextLayout();
  void DropTextLayout();
  // Switches the layout to a font (a Pango description; empty: the theme's).
  void UseLayoutFont(const std::string& description);
  // A context of its own for handlers that only measure.
  cairo_t* MeasureContext();
  int32_t MeasureTextWidth(const std::string& text) override;
  int32_t MeasureLineWidth(const std::string& text) override;
  TCanvas* TreeCanvas() override;
  int MeasureTextHeight(const char* text) override;
  TTwigPoint WrapTextExtent(const std::string& text, int32_t width, bool rightToLeft) override;

  // The popup of a hint request, of the size HintBounds gave.
  void PaintHint(cairo_t* cr, int width, int height, const TTwigHintRequest& hint);
  // One row into rc (x in tree coordinates, the row's top at 0).
  void PaintRow(cairo_t* rc, PTwigNode node, int32_t windowLeft, int32_t windowWidth, int32_t height,
                bool showSelection);
  // One row as the client shows it into rc (x in client coordinates, the row's top at 0):
  // the scrolling cells moved by the horizontal offset, the fixed ones kept still.
  void PaintClientRow(cairo_t* rc, PTwigNode node, int32_t width, int32_t height, bool showSelection);
  void PaintHeader(cairo_t* cr, int width);
  // rightToLeft: the text's base direction is right to left (neutral characters at its ends
  // go to the reading start).
  void DrawText(cairo_t* cr, const std::string& text, const TTwigRect& r, TAlignment alignment, uint32_t rgb,
                bool bold = false, bool rightToLeft = false);
  bool Dark() const { return FDark; }
  uint32_t Background() const { return FBackground; }
  uint32_t Foreground() const { return FForeground; }

 private:
  void PaintColumnHeader(cairo_t* cr, TColumnIndex index, const TTwigRect& cell);
  void DrawHeaderEdge(cairo_t* cr, const TTwigRect& r, const THeaderEdge& edge);
  // A caption cut to its rectangle (a wrapped one is drawn line by line, uncut); a disabled
  // one is drawn embossed.
  void DrawButtonText(cairo_t* cr, const std::string& caption, const TTwigRect& r, bool enabled, bool hot,
                      TAlignment alignment, bool bold = false, bool wrap = false, bool rightToLeft = false);
  // Right to left the first level is the rightmost and each level's branch points left.
  void PaintTreeLines(cairo_t* rc, PTwigNode node, const TLineImage& lines, const TTwigRect& cell, int32_t height,
                      int32_t vAlign, uint32_t rgb, bool rightToLeft);
  // What a cell's texts are painted with.
  struct TCellTextInfo {
    PTwigNode Node = nullptr;
    TColumnIndex Column = NoColumn;
    TTwigRect ContentRect;
    TAlignment Alignment = TAlignment::taLeftJustify;  // mirrored already in a right-to-left cell
    bool RightToLeft = false;
    bool Selected = false;  // the cell shows the selection
    int32_t NodeWidth = 0;
  };
  // The canvas font the text rules give a cell's normal text: the tree's font in the node's
  // colour, underlined in the hot colour for the hot node, the selection's text colour.
  void SetTextColors(TTwigTextCanvas& canvas, const TCellTextInfo& info);
  void PaintNodeText(cairo_t* rc, const TCellTextInfo& info, const std::string& text);
  void PaintStaticText(cairo_t* rc, const TCellTextInfo& info, const std::string& text);
  // A cell's text through FireDrawText: one line vertically centred, or word-wrapped from the
  // top with "..." ending the last line that fits.
  void DrawNodeText(cairo_t* cr, PTwigNode node, TColumnIndex column, const std::string& text, const TTwigRect& r,
                    TAlignment alignment, const TTwigCanvasFont& font, bool multiline, bool rightToLeft);
  // The layout measures with a canvas font while it is in force; the tree's font before and
  // after.
  void UseCanvasFont(const TTwigCanvasFont* font);
  // Runs measure with the font OnPaintText chooses for the text, then puts the previous font back.
  int32_t WidthInPaintFont(PTwigNode node, TColumnIndex column, TTwigTextType type,
                           const std::function<int32_t()>& measure);
  PangoFontDescription* CanvasFontDescription(const TTwigCanvasFont& font);
  // The font a hint is shown in: a node's tooltip takes its cell's (TextInfo, which also
  // gives the text's rectangle), in the hint's own text colour; every other hint the tree's.
  // True for a node's tooltip.
  bool HintFont(const TTwigHintRequest& hint, TTwigCanvasFont& font, TTwigRect& textRect);
  // Sets the layout to a hint's text, wrapped at its width limit; the size it takes.
  TTwigPoint LayoutHintText(const TTwigHintRequest& hint);
  // An image of `list` with its top-left at (x, y), in the size that list gives the kind.
  void PaintNodeImage(cairo_t* rc, const TTwigImageListInfo* list, TTwigImageKind kind, int32_t index, int32_t x,
                      int32_t y, double alpha);

  TTreeRenderer FRenderer;
  TTwigButtonStyle FButtonStyle = TTwigButtonStyle::bsRectangle;
  TTwigPictures FImages, FStateImages;
  std::string FFontDescription;
  int FPaints = 0, FRowsPainted = 0;
  uint32_t FBackground = 0xffffff, FForeground = 0;
  bool FDark = false;
  cairo_surface_t* FMeasureSurface = nullptr;
  cairo_t* FMeasureContext = nullptr;
  PangoLayout* FLayout = nullptr;
  PangoFontDescription* FTreeFont = nullptr;
  const TTwigCanvasFont* FCanvasFont = nullptr;
  TCanvas FMeasureCanvas;
  bool FFontChanged = false;
  TSurfacePtr FRowBitmap, FHeaderBitmap;
  int FHeaderBitmapWidth = 0, FHeaderBitmapHeight = 0;
  int FRowBitmapWidth = 0, FRowBitmapHeight = 0;
};

}  // namespace twiglatch
