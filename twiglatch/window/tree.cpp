// The string tree on the toolkit layer: painting and the mapping of GTK input.
#include "twiglatch/window/tree.h"

#include <gdk/gdkkeysyms.h>
#include <gdkmm/dragcontext.h>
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

void SetRgb(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

void FillRect(cairo_t* cr, const TTwigRect& r, uint32_t rgb) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  SetRgb(cr, rgb);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_fill(cr);
}

// One-pixel dotted lines on pixel centres.
void DottedH(cairo_t* cr, int32_t left, int32_t right, int32_t y, uint32_t rgb) {
  SetRgb(cr, rgb);
  for (int32_t x = left + ((left ^ y) & 1); x < right; x += 2) cairo_rectangle(cr, x, y, 1, 1);
  cairo_fill(cr);
}

void DottedV(cairo_t* cr, int32_t top, int32_t bottom, int32_t x, uint32_t rgb) {
  SetRgb(cr, rgb);
  for (int32_t y = top + ((top ^ x) & 1); y < bottom; y += 2) cairo_rectangle(cr, x, y, 1, 1);
  cairo_fill(cr);
}

uint32_t Mix(uint32_t a, uint32_t b, double t) {
  auto ch = [&](int s) {
    const double v = ((a >> s) & 0xff) * (1 - t) + ((b >> s) & 0xff) * t;
    return static_cast<uint32_t>(std::lround(v)) << s;
  };
  return ch(16) | ch(8) | ch(0);
}

TTwigShiftState ShiftOf(unsigned modifiers, bool doubleClick) {
  TTwigShiftState s;
  if (modifiers & pelmor::toolkit::mkShift) s.Include(TTwigShiftKey::ssShift);
  if (modifiers & pelmor::toolkit::mkCtrl) s.Include(TTwigShiftKey::ssCtrl);
  if (modifiers & pelmor::toolkit::mkAlt) s.Include(TTwigShiftKey::ssAlt);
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

cairo_surface_t* TTwigPictures::Picture(int32_t resolution, int32_t index) const {
  if (index < 0 || Sets.empty()) return nullptr;
  const size_t set = resolution < 0 ? 0 : static_cast<size_t>(resolution) + 1;
  if (set < Sets.size() && static_cast<size_t>(index) < Sets[set].size() && Sets[set][static_cast<size_t>(index)])
    return Sets[set][static_cast<size_t>(index)].get();
  return static_cast<size_t>(index) < Sets[0].size() ? Sets[0][static_cast<size_t>(index)].get() : nullptr;
}

namespace {

void SetPictures(TTwigPictures& pictures, TTwigImageListInfo& info, std::vector<TSurfacePtr> own, int32_t width,
                 int32_t height) {
  pictures.Sets.clear();
  pictures.Sets.push_back(std::move(own));
  info.Width = width;
  info.Height = height;
  info.Count = static_cast<int32_t>(pictures.Sets[0].size());
  info.Resolutions.clear();
  info.Pictures = &pictures;
}

void AddPictures(TTwigPictures& pictures, TTwigImageListInfo& info, std::vector<TSurfacePtr> more, int32_t width,
                 int32_t height) {
  if (pictures.Sets.empty()) pictures.Sets.emplace_back();
  pictures.Sets.push_back(std::move(more));
  info.Resolutions.push_back({width, height});
  info.Pictures = &pictures;
}

}  // namespace

void TTwigPictureList::Set(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  SetPictures(Pictures, Info, std::move(pictures), width, height);
}

void TTwigPictureList::AddResolution(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  AddPictures(Pictures, Info, std::move(pictures), width, height);
}

TTwigTreeControl::TTwigTreeControl() {
  Images.Pictures = &FImages;
  StateImages.Pictures = &FStateImages;
  SetUpDragAndDrop();
  FRenderer.ButtonStyle = FButtonStyle;
  FRenderer.ButtonWidth = FRenderer.ButtonHeight = ButtonSize();
  SetMinimumSize(50, 50);
  Widget().add_events(Gdk::ENTER_NOTIFY_MASK);
  Widget().signal_enter_notify_event().connect(
      [this](GdkEventCrossing*) {
        pelmor::toolkit::Guarded("mouse enter", [&] { FireMouseEnter(); });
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
  int width = 0, height = 0;
  const int32_t margin = TextMargin();
  if (request.Kind == TTwigHintKind::vhkOwnerDraw) {
    width = request.HintRect.Width();
    height = request.HintRect.Height();
  } else {
    PangoLayout* layout = TextLayout();
    pango_layout_set_text(layout, request.Text.data(), static_cast<int>(request.Text.size()));
    if (request.MaxWidth > 0) {
      pango_layout_set_width(layout, std::max(1, request.MaxWidth - 2 * margin) * PANGO_SCALE);
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_get_pixel_size(layout, &width, &height);
    pango_layout_set_width(layout, -1);
    width += 2 * margin;
    height += 2;
    // Over a cut text the popup covers the text's own rectangle.
    if (request.Node && HintMode == TTwigHintMode::hmTooltip) {
      width = std::max(width, request.CursorRect.Width());
      height = std::max(height, request.CursorRect.Height());
    }
  }
  if (!FHintWindow) {
    FHintWindow = std::make_unique<Gtk::Window>(Gtk::WINDOW_POPUP);
    FHintWindow->set_type_hint(Gdk::WINDOW_TYPE_HINT_TOOLTIP);
    FHintWindow->set_app_paintable(true);
    FHintWindow->signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>& cr) {
          pelmor::toolkit::Guarded("hint painting", [&] {
            PaintHint(cr->cobj(), FHintWindow->get_allocated_width(), FHintWindow->get_allocated_height());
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
  FHintWindow->move(originX + request.Position.X, originY + request.Position.Y);
  FHintWindow->show();
  // The pointer goes through it: the rows under it keep their moves and never lose the pointer.
  if (Glib::RefPtr<Gdk::Window> popup = FHintWindow->get_window())
    popup->input_shape_combine_region(Cairo::Region::create(), 0, 0);
  FHintWindow->queue_draw();
  return true;
}

void TTwigTreeControl::PaintHint(cairo_t* cr, int width, int height) {
  const TTwigHintRequest& hint = FShownHint;
  FillRect(cr, {0, 0, width, height}, FBackground);
  if (hint.Kind == TTwigHintKind::vhkOwnerDraw) {
    if (OnDrawHint) {
      cairo_save(cr);
      OnDrawHint(this, cr, hint.Node, {0, 0, width, height}, hint.Column);
      cairo_restore(cr);
    }
    return;
  }
  SetRgb(cr, Mix(FBackground, FForeground, 0.5));
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, 0.5, 0.5, width - 1, height - 1);
  cairo_stroke(cr);
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, hint.Text.data(), static_cast<int>(hint.Text.size()));
  const int32_t margin = TextMargin();
  if (hint.MaxWidth > 0) {
    pango_layout_set_width(layout, std::max(1, hint.MaxWidth - 2 * margin) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  SetRgb(cr, FForeground);
  // Where the row draws it: after the text margin, centred in the row.
  cairo_move_to(cr, margin, (height - h) / 2);
  pango_cairo_update_layout(cr, layout);
  pango_cairo_show_layout(cr, layout);
  pango_layout_set_width(layout, -1);
}

void TTwigTreeControl::CancelHint() {
  ChangeTreeStates({}, {TS::tsHint});
  ClearLastHintRect();
  if (FHintWindow) FHintWindow->hide();
}

TTwigTreeControl::~TTwigTreeControl() {
  FTimers.clear();
  FHintWindow.reset();
  Clear();
  DropTextLayout();
}

PangoLayout* TTwigTreeControl::TextLayout() {
  if (!FLayout) {
    FMeasureSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    FMeasureContext = cairo_create(FMeasureSurface);
    FLayout = pango_cairo_create_layout(FMeasureContext);
    PangoFontDescription* desc =
        FFontDescription.empty()
            ? pango_font_description_copy(pango_context_get_font_description(Widget().get_pango_context()->gobj()))
            : pango_font_description_from_string(FFontDescription.c_str());
    pango_layout_set_font_description(FLayout, desc);
    pango_font_description_free(desc);
  }
  return FLayout;
}

void TTwigTreeControl::DropTextLayout() {
  if (FLayout) g_object_unref(FLayout);
  if (FMeasureContext) cairo_destroy(FMeasureContext);
  if (FMeasureSurface) cairo_surface_destroy(FMeasureSurface);
  FLayout = nullptr;
  FMeasureContext = nullptr;
  FMeasureSurface = nullptr;
}

int32_t TTwigTreeControl::ClientHeight() const {
  return std::max(0, pelmor::toolkit::TControl::ClientHeight() - HeaderHeight());
}

bool TTwigTreeControl::HandleAllocated() const { return Widget().get_realized(); }

void TTwigTreeControl::SetButtonStyle(TTwigButtonStyle value) {
  if (value == FButtonStyle) return;
  FButtonStyle = value;
  FRenderer.SetButtonStyle(value);
  if (HandleAllocated() && !Loading()) Invalidate();
}

void TTwigTreeControl::SetImageList(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  SetPictures(FImages, Images, std::move(pictures), width, height);
  Invalidate();
}

void TTwigTreeControl::AddImageResolution(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  AddPictures(FImages, Images, std::move(pictures), width, height);
  Invalidate();
}

void TTwigTreeControl::SetStateImageList(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  SetPictures(FStateImages, StateImages, std::move(pictures), width, height);
  Invalidate();
}

void TTwigTreeControl::AddStateImageResolution(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  AddPictures(FStateImages, StateImages, std::move(pictures), width, height);
  Invalidate();
}

void TTwigTreeControl::PaintNodeImage(cairo_t* rc, const TTwigImageListInfo* list, TTwigImageKind kind,
                                      int32_t index, int32_t x, int32_t y, double alpha) {
  if (!list || !list->Pictures) return;
  // The picture of the size the list gives, drawn into exactly that room: at the display's
  // scale a picture of the device size is copied pixel for pixel.
  const TTwigImageSize size = ImageSize(kind, list);
  cairo_surface_t* picture = list->Pictures->Picture(size.Resolution, index);
  if (!picture) return;
  const TTwigRect r{x, y, x + size.Width, y + size.Height};
  if (alpha >= 1) {
    DrawStretched(rc, picture, r);
    return;
  }
  cairo_save(rc);
  cairo_push_group(rc);
  DrawStretched(rc, picture, r);
  cairo_pop_group_to_source(rc);
  cairo_paint_with_alpha(rc, alpha);
  cairo_restore(rc);
}

void TTwigTreeControl::Assign(const TTwigTree& source) {
  if (&source == this || MiscOptions().Contains(TTwigMiscOption::toReadOnly)) return;
  TCustomTwigStringTree::Assign(source);
  const auto* control = dynamic_cast<const TTwigTreeControl*>(&source);
  if (!control) return;
  auto share = [](const TTwigPictures& from, TTwigPictures& to) {
    to.Sets.clear();
    for (const auto& set : from.Sets) {
      to.Sets.emplace_back();
      for (const TSurfacePtr& picture : set)
        to.Sets.back().emplace_back(picture ? cairo_surface_reference(picture.get()) : nullptr);
    }
  };
  if (control->Images.Pictures == &control->FImages) {
    share(control->FImages, FImages);
    Images.Pictures = &FImages;
  }
  if (control->StateImages.Pictures == &control->FStateImages) {
    share(control->FStateImages, FStateImages);
    StateImages.Pictures = &FStateImages;
  }
  DragEnabled = control->DragEnabled;
  if (control->FFontDescription != FFontDescription) SetFontDescription(control->FFontDescription);
}

void TTwigTreeControl::SetFontDescription(const std::string& description) {
  FFontDescription = description;
  DropTextLayout();
  ResetTextWidths();
  Invalidate();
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
    default: ShowCursor("default");
  }
}

void TTwigTreeControl::Beep() {
  if (Glib::RefPtr<Gdk::Window> window = Widget().get_window()) window->beep();
}

int32_t TTwigTreeControl::MeasureTextWidth(const std::string& text) {
  if (text.empty()) return 0;
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  return w;
}

int TTwigTreeControl::MeasureTextHeight(const char* text) {
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, text, -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  return h;
}

void TTwigTreeControl::DrawText(cairo_t* cr, const std::string& text, const TTwigRect& r, TAlignment alignment,
                                uint32_t rgb, bool bold) {
  if (text.empty() || r.Width() <= 0) return;
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoAttrList* attributes = nullptr;
  if (bold) {
    attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_layout_set_attributes(layout, attributes);
  }
  // The lines of a wrapped caption follow the alignment inside their block.
  const bool lines = text.find('\n') != std::string::npos;
  if (lines)
    pango_layout_set_alignment(layout, alignment == TAlignment::taRightJustify ? PANGO_ALIGN_RIGHT
                                       : alignment == TAlignment::taCenter    ? PANGO_ALIGN_CENTER
                                                                              : PANGO_ALIGN_LEFT);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  int32_t x = r.Left;
  if (alignment == TAlignment::taRightJustify)
    x = r.Right - w;
  else if (alignment == TAlignment::taCenter)
    x = (r.Left + r.Right - w) / 2;
  cairo_save(cr);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_clip(cr);
  SetRgb(cr, rgb);
  cairo_move_to(cr, x, r.Top + (r.Height() - h) / 2);
  pango_cairo_update_layout(cr, layout);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  if (lines) pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
  if (attributes) {
    pango_layout_set_attributes(layout, nullptr);
    pango_attr_list_unref(attributes);
  }
}

void TTwigTreeControl::DrawNodeText(cairo_t* cr, PTwigNode node, TColumnIndex column, const std::string& text,
                                    const TTwigRect& r, TAlignment alignment, uint32_t rgb) {
  bool defaultDraw = true;
  if (OnDrawText) {
    cairo_save(cr);
    OnDrawText(this, cr, node, column, text, r, defaultDraw);
    cairo_restore(cr);
  }
  if (defaultDraw) DrawText(cr, text, r, alignment, rgb);
}

TTwigPoint TTwigTreeControl::GetCellContentMargin(PTwigNode node, TColumnIndex column, TCellMarginSides sides) {
  if (!OnBeforeCellPaint || !node) return {};
  const TTwigRect cell = NodeDisplayRect(node, column, true);
  TTwigRect content = cell;
  TextLayout();  // the measuring context exists from here on
  cairo_save(FMeasureContext);
  OnBeforeCellPaint(this, FMeasureContext, node, column, TTwigCellPaintMode::cpmGetContentMargin, cell, content);
  cairo_restore(FMeasureContext);
  return ContentMarginOf(cell, content, sides);
}

uint32_t TTwigTreeControl::Rgb(TColor color) const {
  const uint32_t c = static_cast<uint32_t>(color);
  if (color == clNone) return FBackground;
  if (c & 0x80000000u) {
    switch (c & 0xff) {
      case 0x05: return FBackground;
      case 0x08: return FForeground;
      case 0x0d: return FDark ? 0x1b6acb : 0x3584e4;
      case 0x0e: return 0xffffff;
      case 0x0f: return FDark ? Mix(FBackground, 0xffffff, 0.08) : Mix(FBackground, 0x000000, 0.06);
      case 0x11: return FDark ? 0x9a9a9a : 0x808080;
      default: return 0xc0c0c0;
    }
  }
  // Plain colours are stored blue-green-red.
  return ((c & 0xff) << 16) | (c & 0xff00) | ((c >> 16) & 0xff);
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

void TTwigTreeControl::DrawHeaderEdge(cairo_t* cr, const TTwigRect& r, const THeaderEdge& edge) {
  const uint32_t face = Rgb(Header().Background());
  const uint32_t light = FDark ? Mix(face, 0xffffff, 0.10) : Mix(face, 0xffffff, 0.7);
  const uint32_t shadow = Mix(face, FForeground, FDark ? 0.18 : 0.25);
  const uint32_t dark = Mix(face, FForeground, FDark ? 0.3 : 0.45);
  if (edge.Flags & efFill) FillRect(cr, r, face);
  const bool sunken = edge.Kind == THeaderEdgeKind::ekOuterSunken;
  auto lines = [&](const TTwigRect& q, uint32_t topLeft, uint32_t bottomRight) {
    if (edge.Flags & efTop) FillRect(cr, {q.Left, q.Top, q.Right, q.Top + 1}, topLeft);
    if (edge.Flags & efLeft) FillRect(cr, {q.Left, q.Top, q.Left + 1, q.Bottom}, topLeft);
    if (edge.Flags & efBottom) FillRect(cr, {q.Left, q.Bottom - 1, q.Right, q.Bottom}, bottomRight);
    if (edge.Flags & efRight) FillRect(cr, {q.Right - 1, q.Top, q.Right, q.Bottom}, bottomRight);
  };
  if (edge.Flags & efFlat) {
    lines(r, shadow, shadow);
  } else if (edge.Kind == THeaderEdgeKind::ekRaised) {
    lines(r, light, dark);
    lines({r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1}, face, shadow);
  } else {
    lines(r, sunken ? shadow : light, sunken ? light : shadow);
  }
}

void TTwigTreeControl::DrawButtonText(cairo_t* cr, const std::string& caption, const TTwigRect& r, bool enabled,
                                      bool hot, TAlignment alignment, bool bold, bool wrap) {
  if (caption.empty() || r.Width() <= 0) return;
  std::string shown = caption;
  if (!wrap && MeasureTextWidth(caption) > r.Width())
    shown = ShortenString([this](const std::string& t) { return MeasureTextWidth(t); }, caption, r.Width(),
                          MeasureTextWidth("..."));
  if (enabled) {
    DrawText(cr, shown, r, alignment, hot ? Rgb(Colors().Color(TTwigColorSlot::HeaderHotColor)) : FForeground, bold);
    return;
  }
  // Embossed: highlight one pixel right and down, then the shadow in place.
  const uint32_t face = Rgb(Header().Background());
  DrawText(cr, shown, {r.Left + 1, r.Top + 1, r.Right + 1, r.Bottom + 1}, alignment,
           FDark ? Mix(face, 0xffffff, 0.10) : 0xffffff, bold);
  DrawText(cr, shown, r, alignment, Mix(face, FForeground, FDark ? 0.35 : 0.5), bold);
}

void TTwigTreeControl::PaintColumnHeader(cairo_t* cr, TColumnIndex index, const TTwigRect& cell) {
  TTwigHeader& header = Header();
  TTwigTreeColumns& columns = header.Columns();
  TTwigTreeColumn& column = columns[index];
  const TTwigHeaderOptions ho = header.Options();
  const bool columnEnabled = column.Options().Contains(TTwigColumnOption::coEnabled);
  const bool isHover = index == columns.HoverIndex && ho.Contains(TTwigHeaderOption::hoHotTrack) && columnEnabled &&
                       !header.Dragging();
  const bool isDown = index == columns.DownIndex && !columns.CheckBoxHit;
  const bool isEnabled = columnEnabled && Enabled;
  const TTwigImageListInfo* glyphs = header.Images();
  const bool imageGlyph = glyphs && glyphs->Pictures && column.ImageIndex >= 0 && column.ImageIndex < glyphs->Count;
  const bool showGlyph = ho.Contains(TTwigHeaderOption::hoShowImages) && (imageGlyph || column.CheckBox);
  const bool showSort = index == header.SortColumn() && ho.Contains(TTwigHeaderOption::hoShowSortGlyphs);
  TTwigDropMarkMode dropMark = TTwigDropMarkMode::dmmNone;
  if (index == columns.DropTarget && index != columns.DragIndex &&
      column.Options().Contains(TTwigColumnOption::coShowDropMark))
    dropMark = columns.DropBefore ? TTwigDropMarkMode::dmmLeft : TTwigDropMarkMode::dmmRight;
  cairo_save(cr);
  cairo_rectangle(cr, cell.Left, cell.Top, cell.Width(), cell.Height());
  cairo_clip(cr);
  const bool ownerDraw = ho.Contains(TTwigHeaderOption::hoOwnerDraw);
  const bool advanced = ownerDraw && OnAdvancedHeaderDraw && OnHeaderDrawQueryElements;
  if (ownerDraw && !advanced && OnHeaderDraw && column.Style == TTwigTreeColumnStyle::vsOwnerDraw) {
    OnHeaderDraw(&header, cr, index, cell, isHover, isDown, dropMark);
    cairo_restore(cr);
    return;
  }
  const bool showRightBorder = !(header.Style() != TTwigHeaderStyle::hsThickButtons && ho.Contains(TTwigHeaderOption::hoAutoResize));
  THeaderPaintInfo info;
  info.TargetCanvas = cr;
  info.PaintRectangle = cell;
  info.Column = index;
  info.IsHoverIndex = isHover;
  info.IsDownIndex = isDown;
  info.IsEnabled = isEnabled;
  info.ShowHeaderGlyph = showGlyph;
  info.ShowSortGlyph = showSort;
  info.ShowRightBorder = showRightBorder;
  info.DropMark = dropMark;
  THeaderPaintElements requested;
  if (advanced) OnHeaderDrawQueryElements(&header, info, requested);
  const bool hot = header.Style() == TTwigHeaderStyle::hsPlates && isHover &&
                   column.Options().Contains(TTwigColumnOption::coAllowClick);
  if (requested.Contains(THeaderPaintElement::hpeBackground))
    OnAdvancedHeaderDraw(&header, info, {THeaderPaintElement::hpeBackground});
  else
    DrawHeaderEdge(cr, cell, HeaderButtonEdge(header.Style(), isDown, hot, index != columns.Count() - 1 || showRightBorder));
  const TTwigRect paint{cell.Left + 2, cell.Top + 2, cell.Right - 2, cell.Bottom - 2};
  // The header's list at its ImagesWidth, the font's pixels per inch and the display's scale.
  const TTwigImageSize glyph = imageGlyph ? ImageSizeFor(*glyphs, header.ImagesWidth(), FontPixelsPerInch(), PixelScale())
                                          : TTwigImageSize{};
  const int32_t glyphSize = column.CheckBox ? CheckBoxWidth() : glyph.Width;
  const int32_t glyphHeight = column.CheckBox ? CheckBoxWidth() : glyph.Height;
  THeaderLayout layout = LayoutColumnHeader(column, paint, showGlyph, showSort, glyphSize, glyphHeight,
                                            index == header.MainColumn(),
                                            [this](const std::string& t) { return MeasureTextWidth(t); },
                                            MeasureTextHeight("Ag"));
  if (isDown) {
    layout.GlyphPos.X += 1;
    layout.GlyphPos.Y += 1;
    layout.TextRect = {layout.TextRect.Left + 1, layout.TextRect.Top + 1, layout.TextRect.Right + 1,
                       layout.TextRect.Bottom + 1};
  }
  info.PaintRectangle = paint;
  info.GlyphPos = layout.GlyphPos;
  info.SortGlyphPos = layout.SortGlyphPos;
  info.TextRectangle = layout.TextRect;
  if (showGlyph && !layout.Empty && !requested.Contains(THeaderPaintElement::hpeHeaderGlyph) &&
      (!showSort || column.UseRightToLeftReading() || layout.SortGlyphPos.X >= layout.GlyphPos.X + glyphSize)) {
    const int32_t gx = layout.GlyphPos.X, gy = layout.GlyphPos.Y;
    if (column.CheckBox) {
      const TCheckImageKind kind = CheckImageKind() == TCheckImageKind::ckSystem
                                       ? (FDark ? TCheckImageKind::ckDark : TCheckImageKind::ckLight)
                                       : CheckImageKind();
      if (TCheckImageList* list = GetCheckImageList(kind)) {
        const int number = CheckImageNumber(column.CheckType, column.CheckState, isEnabled, false);
        const int32_t y = paint.Top + (paint.Height() - glyphHeight) / 2;
        const TTwigImageSize check = ImageSizeFor(CheckImageListInfo(), 0, FontPixelsPerInch(), PixelScale());
        DrawStretched(cr, list->Image(number, check.DeviceWidth), {gx, y, gx + glyphSize, y + glyphHeight});
      }
    } else {
      cairo_save(cr);
      if (!isEnabled) cairo_push_group(cr);
      DrawStretched(cr, glyphs->Pictures->Picture(glyph.Resolution, column.ImageIndex),
                    {gx, gy, gx + glyphSize, gy + glyphHeight});
      if (!isEnabled) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, 0.4);
      }
      cairo_restore(cr);
    }
  }
  if (!layout.Empty && !requested.Contains(THeaderPaintElement::hpeText)) {
    TTwigRect text = layout.TextRect;
    text.Top = paint.Top;
    text.Bottom = paint.Bottom;
    if (isDown) {
      text.Top += 1;
      text.Bottom += 1;
    }
    DrawButtonText(cr, ShownCaption(column), text, isEnabled, isHover, column.GetEffectiveCaptionAlignment(), false,
                   column.Options().Contains(TTwigColumnOption::coWrapCaption));
  }
  if (showSort && !requested.Contains(THeaderPaintElement::hpeSortGlyph)) {
    const int32_t top = paint.Top + (paint.Height() - kSortGlyphAreaHeight) / 2;
    FRenderer.DrawSortGlyph(cr, {paint.Right - 29, top, paint.Right - 18, top + kSortGlyphAreaHeight},
                            header.SortDirection() == TSortDirection::sdDescending);
  }
  if (dropMark != TTwigDropMarkMode::dmmNone && !requested.Contains(THeaderPaintElement::hpeDropMark)) {
    const bool left = dropMark == TTwigDropMarkMode::dmmLeft;
    const int32_t x = left ? paint.Left + 4 : paint.Right - 28, y = (paint.Top + paint.Bottom - 24) / 2;
    FRenderer.DrawDropMarkIcon(cr, {x, y, x + 24, y + 24}, left);
  }
  const THeaderPaintElements rest = requested - THeaderPaintElements{THeaderPaintElement::hpeBackground};
  if (!(rest == THeaderPaintElements{})) {
    cairo_save(cr);
    OnAdvancedHeaderDraw(&header, info, rest);
    cairo_restore(cr);
  }
  cairo_restore(cr);
}

void TTwigTreeControl::PaintHeader(cairo_t* cr, int width) {
  TTwigHeader& header = Header();
  TTwigTreeColumns& columns = header.Columns();
  const int32_t h = header.Height();
  // Painted off-screen at device resolution, then copied in one paint.
  const double scale = PixelScale();
  const int dw = static_cast<int>(std::lround(width * scale)), dh = static_cast<int>(std::lround(h * scale));
  if (dw <= 0 || dh <= 0) return;
  if (!FHeaderBitmap || FHeaderBitmapWidth != dw || FHeaderBitmapHeight != dh) {
    FHeaderBitmap.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dw, dh));
    cairo_surface_set_device_scale(FHeaderBitmap.get(), scale, scale);
    FHeaderBitmapWidth = dw;
    FHeaderBitmapHeight = dh;
  }
  cairo_t* hc = cairo_create(FHeaderBitmap.get());
  // The background, unless the advanced owner drawing takes it.
  THeaderPaintElements requested;
  THeaderPaintInfo info;
  info.TargetCanvas = hc;
  info.PaintRectangle = {0, 0, width, h};
  const bool advanced = header.Options().Contains(TTwigHeaderOption::hoOwnerDraw) && OnAdvancedHeaderDraw &&
                        OnHeaderDrawQueryElements;
  if (advanced) OnHeaderDrawQueryElements(&header, info, requested);
  if (requested.Contains(THeaderPaintElement::hpeBackground))
    OnAdvancedHeaderDraw(&header, info, {THeaderPaintElement::hpeBackground});
  else
    FillRect(hc, {0, 0, width, h}, Rgb(header.Background()));
  // The group row: the upper half, one cell per run of equal group texts.
  const bool groups = columns.HasGroupText();
  const int32_t columnTop = groups ? h / 2 : 0;
  if (groups) {
    for (const THeaderGroupCell& g : HeaderGroupCells(columns)) {
      const TTwigRect cell{std::max(g.Left, 0), 0, std::min(g.Right, width), columnTop};
      if (cell.Width() <= 0) continue;
      DrawHeaderEdge(hc, cell, HeaderButtonEdge(header.Style(), false, false, true));
      DrawButtonText(hc, g.Text, {cell.Left + 2, 0, cell.Right - 2, columnTop}, true, false, TAlignment::taCenter,
                     true);
    }
  }
  // The scrolling columns right of the fixed area, then the fixed ones over it.
  const int32_t fixedWidth = std::min<int32_t>(columns.GetVisibleFixedWidth(), width);
  int32_t paintedRight = 0;
  for (int pass = 0; pass < 2; ++pass) {
    cairo_save(hc);
    if (pass == 0)
      cairo_rectangle(hc, fixedWidth, 0, width - fixedWidth, h);
    else
      cairo_rectangle(hc, 0, 0, fixedWidth, h);
    cairo_clip(hc);
    for (int32_t index : columns.PositionToIndex()) {
      TTwigTreeColumn& column = columns[index];
      if (!column.Visible() || column.VisibleFixed() != (pass == 1)) continue;
      const TTwigRect cell{column.Left(), columnTop, column.Left() + column.Width(), h};
      paintedRight = std::max(paintedRight, cell.Right);
      if (cell.Right <= 0 || cell.Left >= width) continue;
      PaintColumnHeader(hc, index, cell);
    }
    cairo_restore(hc);
  }
  // What is left of the width: an empty cell.
  if (paintedRight < width) {
    const THeaderEdge edge = HeaderButtonEdge(header.Style(), false, false, true);
    DrawHeaderEdge(hc, {std::max(paintedRight, 0), columnTop, width, h}, edge);
  }
  cairo_destroy(hc);
  cairo_surface_flush(FHeaderBitmap.get());
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, width, h);
  cairo_clip(cr);
  cairo_set_source_surface(cr, FHeaderBitmap.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void TTwigTreeControl::PaintTreeLines(cairo_t* rc, PTwigNode node, const TLineImage& lines, int32_t cellLeft,
                                      int32_t height, int32_t vAlign, uint32_t rgb) {
  const int32_t indent = Indent(), half = RoundEven(indent * 0.5);
  const int32_t firstLevel = PaintOptions().Contains(TTwigPaintOption::toShowRoot) ? 0 : 1;
  int32_t x = cellLeft;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TTwigLineType type = lines[i];
    if (OnBeforeDrawTreeLine) OnBeforeDrawTreeLine(this, node, static_cast<int32_t>(i) + firstLevel, x);
    const int32_t xm = x + half, ymid = vAlign, xe = x + indent;
    switch (type) {
      case TTwigLineType::ltBottomRight:
        DottedV(rc, ymid, height, xm, rgb);
        DottedH(rc, xm, xe, ymid, rgb);
        break;
      case TTwigLineType::ltTopDown: DottedV(rc, 0, height, xm, rgb); break;
      case TTwigLineType::ltTopDownRight:
        DottedV(rc, 0, height, xm, rgb);
        DottedH(rc, xm, xe, ymid, rgb);
        break;
      case TTwigLineType::ltRight: DottedH(rc, xm, xe, ymid, rgb); break;
      case TTwigLineType::ltTopRight:
        DottedV(rc, 0, ymid, xm, rgb);
        DottedH(rc, xm, xe, ymid, rgb);
        break;
      case TTwigLineType::ltLeft: DottedV(rc, 0, height, x, rgb); break;
      case TTwigLineType::ltLeftBottom:
        DottedV(rc, 0, height, x, rgb);
        DottedH(rc, x, x + indent, height - 1, rgb);
        break;
      default: break;
    }
    x += indent;
  }
}

void TTwigTreeControl::PaintRow(cairo_t* rc, PTwigNode node, int32_t windowLeft, int32_t windowWidth, int32_t height,
                                bool showSelection) {
  const TTwigPaintOptions po = PaintOptions();
  const TTwigSelectionOptions so = SelectionOptions();
  const bool focused = HasFocus() || po.Contains(TTwigPaintOption::toPopupMode);
  const bool selected = IsNodeSelected(node) && showSelection;
  const bool fullRow = so.Contains(TTwigSelectionOption::toFullRowSelect);
  const bool blended = po.Contains(TTwigPaintOption::toUseBlendedSelection);
  const uint32_t selColor = Rgb(Colors().Color(focused ? TTwigColorSlot::FocusedSelectionColor
                                                        : TTwigColorSlot::UnfocusedSelectionColor));
  const uint32_t selColorShown = focused ? selColor : Mix(FBackground, selColor, 0.35);
  const TTwigRect itemRect{windowLeft, 0, windowLeft + windowWidth, height};
  bool customDraw = false;
  if (OnBeforeItemPaint) {
    cairo_save(rc);
    OnBeforeItemPaint(this, rc, node, itemRect, customDraw);
    cairo_restore(rc);
  }
  if (customDraw) return;
  // Row background: the handler's colour, else the zebra colour of the top-level row; then a
  // full-row selection.
  TColor itemColor = clWindow;
  TItemEraseAction eraseAction = TItemEraseAction::eaDefault;
  if (OnBeforeItemErase) {
    cairo_save(rc);
    OnBeforeItemErase(this, rc, node, itemRect, itemColor, eraseAction);
    cairo_restore(rc);
  }
  if (itemColor == clWindow) itemColor = RowColor(node);
  const uint32_t rowRgb = Rgb(itemColor);
  if (eraseAction != TItemEraseAction::eaNone) FillRect(rc, itemRect, rowRgb);
  if (eraseAction == TItemEraseAction::eaDefault && selected && fullRow && !blended) FillRect(rc, itemRect, selColorShown);
  if (OnAfterItemErase) {
    cairo_save(rc);
    OnAfterItemErase(this, rc, node, itemRect);
    cairo_restore(rc);
  }

  TLineImage lines;
  ComputeLineImage(node, lines);
  int32_t vAlign, buttonY;
  ComputeNodeAlignment(node, vAlign, buttonY);
  const bool useColumns = ColumnsInUse();
  TTwigTreeColumns& columns = Header().Columns();
  std::vector<TColumnIndex> cells;
  if (useColumns) {
    for (int32_t index : columns.PositionToIndex())
      if (columns[index].Visible()) cells.push_back(index);
  } else {
    cells.push_back(NoColumn);
  }
  const int32_t rowRight = static_cast<int32_t>(std::max<int64_t>(ClientWidth(), RangeX()));
  for (TColumnIndex column : cells) {
    TTwigRect cell{0, 0, rowRight, height};
    if (column >= 0) {
      int32_t l, r;
      columns[column].GetAbsoluteBounds(l, r);
      cell.Left = l;
      cell.Right = r;
    }
    if (cell.Right <= windowLeft || cell.Left >= windowLeft + windowWidth) continue;
    const bool isMain = column == HeaderMainColumn() || column == NoColumn;
    cairo_save(rc);
    cairo_rectangle(rc, cell.Left, 0, cell.Width(), height);
    cairo_clip(rc);
    if (column >= 0 && !columns[column].Options().Contains(TTwigColumnOption::coParentColor) &&
        !(selected && fullRow))
      FillRect(rc, cell, Rgb(columns[column].Color()));
    TTwigRect content = cell;
    content.Left += Margin();
    if (po.Contains(TTwigPaintOption::toShowHorzGridLines)) {
      // Bands: the line under the main column starts after the indentation.
      const int32_t gridLeft = isMain && BandsShown() ? cell.Left + Indent() * static_cast<int32_t>(lines.size())
                                                      : cell.Left;
      DottedH(rc, gridLeft, cell.Right, height - 1, Rgb(Colors().Color(TTwigColorSlot::GridLineColor)));
      cell.Bottom -= 1;
      content.Bottom -= 1;
    }
    if (useColumns && po.Contains(TTwigPaintOption::toShowVertGridLines)) {
      DottedV(rc, 0, height, cell.Right - 1, Rgb(Colors().Color(TTwigColorSlot::GridLineColor)));
      cell.Right -= 1;
      content.Right -= 1;
    }
    int32_t checkX = 0, imageX = 0, stateX = 0;
    const bool fixedIndent = po.Contains(TTwigPaintOption::toFixedIndent);
    const int32_t shift = isMain ? Indent() * static_cast<int32_t>(fixedIndent ? 1 : lines.size()) : 0;
    const bool hasCheck = isMain && ChecksShown() && node->CheckType != TCheckType::ctNone;
    content.Left += shift;
    if (hasCheck) {
      checkX = content.Left;
      content.Left += CheckBoxWidth() + 2;
    }
    // The room images take: the tree's own lists at their width settings.
    const TTwigImageSize stateSize = ImageSize(TTwigImageKind::ikState), imageSize = ImageSize(TTwigImageKind::ikNormal);
    bool stateGhosted = false, imageGhosted = false;
    const TTwigImageListInfo *stateList = nullptr, *imageList = nullptr;
    const int32_t stateImage =
        HasStateImages() ? FetchImageIndex(node, TTwigImageKind::ikState, column, &stateGhosted, &stateList) : -1;
    if (stateImage >= 0) {
      stateX = content.Left;
      content.Left += stateSize.Width + 2;
    }
    int32_t image = HasImages() ? FetchImageIndex(node, selected ? TTwigImageKind::ikSelected : TTwigImageKind::ikNormal,
                                                  column, &imageGhosted, &imageList)
                                : -1;
    if (image < 0 && HasImages() && selected)
      image = FetchImageIndex(node, TTwigImageKind::ikNormal, column, &imageGhosted, &imageList);
    if (image >= 0) {
      imageX = content.Left;
      content.Left += imageSize.Width + 2;
    }
    // The handler may narrow where the text goes.
    if (OnBeforeCellPaint) {
      TTwigRect handlerContent = content;
      cairo_save(rc);
      OnBeforeCellPaint(this, rc, node, column, TTwigCellPaintMode::cpmPaint, cell, handlerContent);
      cairo_restore(rc);
      content = handlerContent;
    }
    // Cell selection (not full row): a rectangle behind the text only.
    const std::string text = NodeText(node, column);
    const bool cellSelected = selected && (column == FocusColumn() || fullRow || !useColumns);
    if (cellSelected && !fullRow) {
      TTwigRect inner = content;
      const int32_t w = FireGetNodeWidth(node, column);
      if (w < inner.Width()) inner.Right = inner.Left + w;
      FillRect(rc, inner, selColorShown);
    }
    if (selected && fullRow && blended) AlphaBlendRect(rc, cell, 3, SelectionBlendFactor, selColor);
    if (isMain) {
      if (BandsShown()) {
        TLineImage bands = lines;
        ComputeBandLineImage(node, bands);
        PaintTreeLines(rc, node, bands, cell.Left, height - 1, vAlign,
                       Rgb(Colors().Color(TTwigColorSlot::GridLineColor)));
      } else if (po.Contains(TTwigPaintOption::toShowTreeLines)) {
        PaintTreeLines(rc, node, lines, cell.Left, height, vAlign, Rgb(Colors().Color(TTwigColorSlot::TreeLineColor)));
      }
      if (po.Contains(TTwigPaintOption::toShowButtons) && Has(node, NS::vsHasChildren) &&
          !(Has(node, NS::vsAllChildrenHidden) && AutoOptions().Contains(TTwigAutoOption::toAutoHideButtons)) &&
          !lines.empty()) {
        const int32_t x = cell.Left + ButtonX(lines.size());
        // The button covers the tree line that runs through its step.
        FillRect(rc, {x, buttonY, x + ButtonSize(), buttonY + ButtonSize()},
                 selected && fullRow && !blended ? selColorShown : rowRgb);
        FRenderer.DrawButton(rc, {x, buttonY, x + ButtonSize(), buttonY + ButtonSize()}, Has(node, NS::vsExpanded),
                             node == HotNode && po.Contains(TTwigPaintOption::toHotTrack));
      }
      if (hasCheck) {
        const TCheckImageKind kind = CheckImageKind() == TCheckImageKind::ckSystem
                                         ? (FDark ? TCheckImageKind::ckDark : TCheckImageKind::ckLight)
                                         : CheckImageKind();
        const int number = CheckImageNumber(node->CheckType, node->CheckState,
                                            !Has(node, NS::vsDisabled) && Enabled, node == HotNode);
        if (TCheckImageList* list = GetCheckImageList(kind)) {
          const TTwigImageSize check = ImageSizeFor(CheckImageListInfo(), 0, FontPixelsPerInch(), PixelScale());
          const int32_t w = CheckBoxWidth(), y = vAlign - w / 2;
          DrawStretched(rc, list->Image(number, check.DeviceWidth), {checkX, y, checkX + w, y + w});
        }
      }
    }
    // The state image, then the normal image with its overlay drawn enabled over it.
    if (stateImage >= 0 || image >= 0) {
      const bool nodeDisabled = Has(node, NS::vsDisabled) || !Enabled;
      const bool mayShade = (HasFocus() || po.Contains(TTwigPaintOption::toGhostedIfUnfocused)) &&
                            po.Contains(TTwigPaintOption::toUseBlendedImages);
      const bool selectedShade = selected && !fullRow && !MiscOptions().Contains(TTwigMiscOption::toGridExtensions);
      auto alphaFor = [&](bool ghosted) { return nodeDisabled ? 0.4 : mayShade && (ghosted || selectedShade) ? 0.6 : 1.0; };
      if (stateImage >= 0)
        PaintNodeImage(rc, stateList, TTwigImageKind::ikState, stateImage, stateX, vAlign - stateSize.Height / 2,
                       alphaFor(stateGhosted));
      if (image >= 0) {
        const int32_t y = vAlign - imageSize.Height / 2;
        PaintNodeImage(rc, imageList, TTwigImageKind::ikNormal, image, imageX, y, alphaFor(imageGhosted));
        const TTwigImageListInfo* overlayList = nullptr;
        const int32_t overlay = FetchImageIndex(node, TTwigImageKind::ikOverlay, column, nullptr, &overlayList);
        if (overlay >= 0) PaintNodeImage(rc, overlayList, TTwigImageKind::ikOverlay, overlay, imageX, y, 1.0);
      }
    }
    // Text, cut with "..." when it does not fit.
    TAlignment alignment = column >= 0 ? columns[column].Alignment : Alignment();
    TCellText shown = LayoutCellText(node, column, content, alignment);
    const bool disabled = Has(node, NS::vsDisabled) || !Enabled;
    uint32_t color = disabled ? Rgb(Colors().Color(TTwigColorSlot::DisabledColor)) : FForeground;
    if (cellSelected && focused) color = Rgb(Colors().Color(TTwigColorSlot::SelectionTextColor));
    if (node == HotNode && po.Contains(TTwigPaintOption::toHotTrack)) color = Rgb(Colors().Color(TTwigColorSlot::HotColor));
    TTwigRect textRect{content.Left + TextMargin(), 0, content.Right - TextMargin(), height};
    if (OnPaintText) OnPaintText(this, node, column, cellSelected, color);
    DrawNodeText(rc, node, column, shown.Text, textRect, shown.Alignment, color);
    if (!text.empty() && StringOptions().Contains(TTwigStringOption::toShowStaticText) &&
        Alignment() != TAlignment::taCenter) {
      const std::string st = NodeStaticText(node, column);
      TTwigRect sr{content.Left + TextMargin() + FireGetNodeWidth(node, column), 0, content.Right, height};
      DrawNodeText(rc, node, column, st, sr, TAlignment::taLeftJustify, Rgb(clGrayText));
    }
    // Focus rectangle around the focused cell.
    if (!po.Contains(TTwigPaintOption::toHideFocusRect) && focused && node == FocusNode() &&
        (column == FocusColumn() || !useColumns)) {
      TTwigRect inner = content;
      const int32_t w = FireGetNodeWidth(node, column);
      if (w < inner.Width()) inner.Right = inner.Left + w;
      cairo_set_line_width(rc, 1);
      SetRgb(rc, FForeground);
      const double dash[] = {1.0};
      cairo_set_dash(rc, dash, 1, 0);
      cairo_rectangle(rc, inner.Left + 0.5, 0.5, inner.Width() - 1, height - 1);
      cairo_stroke(rc);
      cairo_set_dash(rc, nullptr, 0, 0);
    }
    if (OnAfterCellPaint) {
      cairo_save(rc);
      OnAfterCellPaint(this, rc, node, column, cell);
      cairo_restore(rc);
    }
    cairo_restore(rc);
  }
  if (node == DropTargetNode && TreeStates().Contains(TS::tsDragging)) {
    const TDropMode mode = LastDropMode();
    if (mode == TDropMode::dmOnNode) {
      AlphaBlendRect(rc, {windowLeft, 0, windowLeft + windowWidth, height}, 3, 96,
                     Rgb(Colors().Color(TTwigColorSlot::DropTargetColor)));
    } else if ((mode == TDropMode::dmAbove || mode == TDropMode::dmBelow) && po.Contains(TTwigPaintOption::toShowDropmark)) {
      FRenderer.DrawDropMarkBar(rc, {windowLeft, 0, windowLeft + windowWidth, height}, mode == TDropMode::dmAbove,
                                Rgb(Colors().Color(TTwigColorSlot::DropMarkColor)));
    }
  }
  if (OnAfterItemPaint) {
    cairo_save(rc);
    OnAfterItemPaint(this, rc, node, itemRect);
    cairo_restore(rc);
  }
}

void TTwigTreeControl::Paint(cairo_t* cr, int width, int height) {
  ++FPaints;
  FRowsPainted = 0;
  if (TreeStates().Contains(TS::tsPainting)) return;
  const pelmor::toolkit::TRgba bg = BackgroundColor(), fg = ForegroundColor();
  auto pack = [](const pelmor::toolkit::TRgba& c) {
    return (static_cast<uint32_t>(std::lround(c.Red * 255)) << 16) |
           (static_cast<uint32_t>(std::lround(c.Green * 255)) << 8) | static_cast<uint32_t>(std::lround(c.Blue * 255));
  };
  FBackground = pack(bg);
  FForeground = pack(fg);
  const TThemeMode theme = ThemeModeOfColor(static_cast<uint8_t>(bg.Red * 255), static_cast<uint8_t>(bg.Green * 255),
                                            static_cast<uint8_t>(bg.Blue * 255));
  FDark = theme == TThemeMode::tmDark;
  FRenderer.SetThemeMode(theme);
  // The window's scale, or the target's when it is painted at a finer one (PaintTo).
  double targetScaleX = 1, targetScaleY = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr), &targetScaleX, &targetScaleY);
  SetPixelScale(std::max<double>(DeviceScale(), targetScaleX));
  FRenderer.SetScaleFactor(PixelScale());
  ChangeTreeStates({TS::tsPainting}, {});
  try {
    const int32_t header = HeaderHeight();
    // Rows: the first one from the position marks, each composed in the row bitmap at
    // device resolution and copied with one paint.
    const int32_t windowLeft = static_cast<int32_t>(EffectiveOffsetX());
    const double scale = PixelScale();
    const bool showSelection =
        !PaintOptions().Contains(TTwigPaintOption::toAlwaysHideSelection) &&
        !(PaintOptions().Contains(TTwigPaintOption::toHideSelection) && !HasFocus());
    if (OnBeforePaint) {
      cairo_save(cr);
      OnBeforePaint(this, cr);
      cairo_restore(cr);
    }
    int64_t nodeTop = 0;
    PTwigNode node = NodeAtY(0, true, &nodeTop);
    int64_t y = header + nodeTop;
    while (node && y < height) {
      if (!Has(node, NS::vsInitialized)) InitializeNode(node);
      const int32_t rowHeight = static_cast<int32_t>(EffectiveNodeHeight(node));
      if (rowHeight > 0) {
        const int dw = static_cast<int>(std::lround(width * scale)), dh = static_cast<int>(std::lround(rowHeight * scale));
        if (!FRowBitmap || FRowBitmapWidth != dw || FRowBitmapHeight < dh) {
          FRowBitmap.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dw, std::max(dh, FRowBitmapHeight)));
          cairo_surface_set_device_scale(FRowBitmap.get(), scale, scale);
          FRowBitmapWidth = dw;
          FRowBitmapHeight = std::max(dh, FRowBitmapHeight);
        }
        cairo_t* rc = cairo_create(FRowBitmap.get());
        cairo_translate(rc, -windowLeft, 0);
        PaintRow(rc, node, windowLeft, width, rowHeight, showSelection);
        cairo_destroy(rc);
        cairo_surface_flush(FRowBitmap.get());
        // A row under the header is copied without its covered part.
        const int64_t skip = y < header ? header - y : 0;
        cairo_save(cr);
        cairo_rectangle(cr, 0, static_cast<double>(y + skip), width, static_cast<double>(rowHeight - skip));
        cairo_clip(cr);
        cairo_set_source_surface(cr, FRowBitmap.get(), 0, static_cast<double>(y));
        cairo_paint(cr);
        cairo_restore(cr);
        ++FRowsPainted;
      }
      y += rowHeight;
      node = NextVisibleNode(node, true);
    }
    // Below the last row: the background, with column colours.
    if (y < height) {
      const int64_t top = std::max<int64_t>(y, header);
      const TTwigRect below{0, static_cast<int32_t>(top), width, height};
      bool handled = false;
      if (OnPaintBackground) {
        cairo_save(cr);
        OnPaintBackground(this, cr, below, handled);
        cairo_restore(cr);
      }
      if (!handled) FillRect(cr, below, FBackground);
    }
    // The rubber band over the rows.
    if (TreeStates().Contains(TS::tsDrawSelecting)) {
      const TTwigRect band = OrderRect(SelectionRect());
      const int32_t dx = -static_cast<int32_t>(EffectiveOffsetX());
      const int32_t dy = static_cast<int32_t>(OffsetYValue()) + header;
      const TTwigRect r{band.Left + dx, band.Top + dy, band.Right + dx, band.Bottom + dy};
      cairo_save(cr);
      cairo_rectangle(cr, 0, header, width, height - header);
      cairo_clip(cr);
      AlphaBlendRect(cr, r, 3, SelectionBlendFactor, Rgb(Colors().Color(TTwigColorSlot::SelectionRectangleBlendColor)));
      SetRgb(cr, Rgb(Colors().Color(TTwigColorSlot::SelectionRectangleBorderColor)));
      cairo_set_line_width(cr, 1);
      cairo_rectangle(cr, r.Left + 0.5, r.Top + 0.5, std::max(0, r.Width() - 1), std::max(0, r.Height() - 1));
      cairo_stroke(cr);
      cairo_restore(cr);
    }
    if (RootNode()->ChildCount == 0 && !EmptyListMessage().empty())
      DrawText(cr, EmptyListMessage(), {0, header, width, height}, TAlignment::taCenter, Rgb(clGrayText));
    if (header > 0) PaintHeader(cr, width);
    if (OnAfterPaint) {
      cairo_save(cr);
      OnAfterPaint(this, cr);
      cairo_restore(cr);
    }
  } catch (...) {
    ChangeTreeStates({}, {TS::tsPainting});
    throw;
  }
  ChangeTreeStates({}, {TS::tsPainting});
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

TSurfacePtr TTwigTreeControl::RenderDragImage(const std::vector<PTwigNode>& nodes, int32_t pointerX,
                                              int32_t pointerY, TTwigPoint& hot) {
  hot = {};
  if (nodes.empty()) return nullptr;
  const int32_t width = std::max(1, std::min(DragWidth, ClientWidth()));
  int64_t total = 0;
  for (PTwigNode node : nodes) total += EffectiveNodeHeight(node);
  const int32_t height = static_cast<int32_t>(std::clamp<int64_t>(total, 1, std::max(1, DragHeight)));
  const double scale = PixelScale();
  const int32_t windowLeft = static_cast<int32_t>(EffectiveOffsetX());
  TSurfacePtr rows(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround(width * scale)),
                                              static_cast<int>(std::lround(height * scale))));
  cairo_surface_set_device_scale(rows.get(), scale, scale);
  cairo_t* cr = cairo_create(rows.get());
  int32_t y = 0;
  for (PTwigNode node : nodes) {
    if (y >= height) break;
    const int32_t rowHeight = static_cast<int32_t>(EffectiveNodeHeight(node));
    cairo_save(cr);
    cairo_translate(cr, -windowLeft, y);
    cairo_rectangle(cr, windowLeft, 0, width, rowHeight);
    cairo_clip(cr);
    PaintRow(cr, node, windowLeft, width, rowHeight, true);
    cairo_restore(cr);
    y += rowHeight;
  }
  cairo_destroy(cr);
  // Translucent, so that what lies under it stays visible.
  TSurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround(width * scale)),
                                               static_cast<int>(std::lround(height * scale))));
  cairo_surface_set_device_scale(image.get(), scale, scale);
  cr = cairo_create(image.get());
  cairo_set_source_surface(cr, rows.get(), 0, 0);
  cairo_paint_with_alpha(cr, 0.7);
  cairo_destroy(cr);
  cairo_surface_flush(image.get());
  // The pointer keeps its place over the first dragged row.
  const TTwigRect first = NodeDisplayRect(nodes.front(), NoColumn, false, true);
  hot = {std::clamp(pointerX, 0, width - 1), std::clamp(pointerY - first.Top, 0, height - 1)};
  return image;
}

void TTwigTreeControl::StartWidgetDrag(int32_t x, int32_t y) {
  FDragNodes = SelectedNodesInOrder(true);
  if (FDragNodes.empty()) return;
  FDragPointer = {x, y};
  Glib::RefPtr<Gtk::TargetList> targets = Gtk::TargetList::create(DragTargets());
  gtk_drag_begin_with_coordinates(Widget().gobj(), targets->gobj(),
                                  static_cast<GdkDragAction>(GDK_ACTION_MOVE | GDK_ACTION_COPY), 1, nullptr, x, y);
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
      FDragNodes.clear();
      FinishDrag();
      int x = 0, y = 0;
      Widget().get_pointer(x, y);
      TTwigTree::MouseUp(x, y, 1, PointerShift());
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
  if (Header().MouseDown(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y), e.Button, e.Clicks == 2)) {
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
    Header().MouseUp(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y), e.Button);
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
  const bool splitter = !header.InputActive() && header.InHeader(x, y) &&
                        header.Options().Contains(TTwigHeaderOption::hoColumnResize) &&
                        header.DetermineSplitterIndex(x, y) >= 0;
  if (!header.InputActive()) header.Columns().TrackIndex = NoColumn;
  const bool headerCursor = splitter || header.Tracking();
  if (headerCursor) ShowCursor("move");
  if (header.MouseMove(x, y)) {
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
  if (!headerCursor) ApplyCursor(Cursor());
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
  const TTwigKey key = KeyOf(e.KeyVal);
  if (key == TTwigKey::vkNone) return false;
  if (key == TTwigKey::vkEscape && Header().InputActive()) {
    Header().CancelInput();
    Invalidate();
    return true;
  }
  const bool used = TTwigTree::KeyDown(key, ShiftOf(e.Modifiers, false));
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

void TTwigTreeControl::UpdateVerticalScrollBar(bool repaint) {
  TCustomTwigStringTree::UpdateVerticalScrollBar(repaint);
  if (OnScrollStateChanged) OnScrollStateChanged();
}

void TTwigTreeControl::MouseLeave() {
  CancelHint();
  if (TreeStates().Contains(TS::tsDragging)) DragLeave();
  FireMouseLeave();
  Invalidate();
}

void TTwigTreeControl::FocusChanged(bool focused) {
  CancelHint();
  if (!focused) {
    Header().CancelInput();
    if (TreeStates().Contains(TS::tsDragging)) DragLeave();
    FinishDrag();
    FocusLost();
  }
  Invalidate();
}

}  // namespace twiglatch
