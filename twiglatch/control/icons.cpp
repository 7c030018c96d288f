// The pictures are drawn from geometry in a unit square scaled to the pixel size, so every
// size and theme comes from one description and nothing is stored as image files.
#include "twiglatch/control/icons.h"

#include <cmath>
#include <mutex>
#include <unordered_map>

namespace twiglatch {

namespace {

// What a resource name stands for, so that the loader looks names up and does not parse them.
// Check decides how What is read: false means a TIconType value, true a check image number from 1
// up.
struct TIconKey {
  bool Check;
  int What;  // icon kind or check number
  TThemeMode Theme;
  int Size;
};

// Built once, on the first call, by the initialiser of a function-local static, which C++ runs
// under its own lock; the map is const from then on. A name missing here is what LoadIconResource
// reports as not found.
const std::unordered_map<std::string, TIconKey>& ResourceTable() {
  static const std::unordered_map<std::string, TIconKey> table = [] {
    std::unordered_map<std::string, TIconKey> t;
    for (int k = 0; k < kIconTypeCount; ++k)
      for (TThemeMode theme : {TThemeMode::tmLight, TThemeMode::tmDark})
        for (int size : IconSizesPresent(static_cast<TIconType>(k)))
          t[IconResourceName(static_cast<TIconType>(k), theme, size)] = {false, k, theme, size};
    // Numbers start at 1. Number 0 means no picture, so it gets no name and LoadCheckIcon answers
    // it before any lookup.
    for (int n = 1; n <= kCheckImageCount; ++n)
      for (TThemeMode theme : {TThemeMode::tmLight, TThemeMode::tmDark})
        for (int size : CheckImageSizes()) t[CheckResourceName(n, theme, size)] = {true, n, theme, size};
    return t;
  }();
  return table;
}

struct TInk {
  double R, G, B;
};

TInk Foreground(TThemeMode theme, bool hot) {
  if (theme == TThemeMode::tmDark) return hot ? TInk{0.55, 0.8, 1.0} : TInk{0.85, 0.85, 0.85};
  return hot ? TInk{0.1, 0.45, 0.85} : TInk{0.35, 0.35, 0.35};
}

void SetInk(cairo_t* cr, TInk ink) { cairo_set_source_rgb(cr, ink.R, ink.G, ink.B); }

// Depends on the order of TIconType: normal and hot alternate with hot on the odd values, the plus
// kinds come before the minus kinds, then the collapsed triangles, then the expanded ones.
// Reordering the enumeration changes what is drawn.
void DrawButtonGeometry(cairo_t* cr, TIconType kind, TThemeMode theme, double s) {
  const int k = static_cast<int>(kind);
  const bool hot = k % 2 == 1;
  SetInk(cr, Foreground(theme, hot));
  // The line grows with the picture but is at least one pixel: size 9 gives 1, size 13 gives
  // round(1.44) = 1, size 18 gives 2.
  const double line = std::max(1.0, std::round(s / 9));
  cairo_set_line_width(cr, line);
  if (kind <= TIconType::itWindowsMinusHot) {
    const bool plus = kind <= TIconType::itWindowsPlusHot;
    // A stroke lies half on each side of its path, so the box is inset by half a line to stay
    // inside the surface. At size 9 it runs from 0.5 to 8.5 and fills the outermost pixels
    // exactly.
    cairo_rectangle(cr, line / 2, line / 2, s - line, s - line);
    cairo_stroke(cr);
    const double mid = s / 2, inset = s * 0.25;
    cairo_move_to(cr, inset, mid);
    cairo_line_to(cr, s - inset, mid);
    if (plus) {
      cairo_move_to(cr, mid, inset);
      cairo_line_to(cr, mid, s - inset);
    }
    cairo_stroke(cr);
    return;
  }
  const bool expanded = kind >= TIconType::itTriangleExpandedNormal;
  // Y grows downwards, so the tip at 0.75 makes the expanded triangle point down; the collapsed
  // one below has its tip at the right.
  if (expanded) {
    cairo_move_to(cr, s * 0.2, s * 0.3);
    cairo_line_to(cr, s * 0.8, s * 0.3);
    cairo_line_to(cr, s * 0.5, s * 0.75);
  } else {
    cairo_move_to(cr, s * 0.3, s * 0.2);
    cairo_line_to(cr, s * 0.75, s * 0.5);
    cairo_line_to(cr, s * 0.3, s * 0.8);
  }
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Leaves three corners in the current path from either branch; the shared close and fill at the
// end turn them into a solid triangle.
void DrawGlyphGeometry(cairo_t* cr, TIconType kind, TThemeMode theme, double s) {
  switch (kind) {
    case TIconType::itSortAscending:
    case TIconType::itSortDescending: {
      SetInk(cr, Foreground(theme, false));
      const bool up = kind == TIconType::itSortAscending;
      // The base lies at 0.7 and the tip at 0.3 for ascending, which points up because y grows
      // downwards; descending swaps the two heights.
      cairo_move_to(cr, s * 0.15, up ? s * 0.7 : s * 0.3);
      cairo_line_to(cr, s * 0.85, up ? s * 0.7 : s * 0.3);
      cairo_line_to(cr, s * 0.5, up ? s * 0.3 : s * 0.7);
      break;
    }
    default: {
      // A drop arrow pointing into the row from its side.
      cairo_set_source_rgb(cr, 0.2, 0.5, 0.9);
      // The left mark has its back at 0.15 and its tip at 0.85, so it points right; any other kind
      // that gets here is mirrored and points left.
      const bool left = kind == TIconType::itDropMarkLeft;
      const double tip = left ? s * 0.85 : s * 0.15, back = left ? s * 0.15 : s * 0.85;
      cairo_move_to(cr, back, s * 0.2);
      cairo_line_to(cr, tip, s * 0.5);
      cairo_line_to(cr, back, s * 0.8);
      break;
    }
  }
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Numbers: check boxes unchecked 1-4, checked 5-8, mixed 9-12; radio buttons unchecked
// 13-16, checked 17-20, mixed 21-24; within each, normal, hot, pressed, disabled.
void DrawCheckGeometry(cairo_t* cr, int number, TThemeMode theme, double s) {
  // Splits the number back into what CheckImageNumber packed. Number 18: group 17 / 4 = 4 and
  // variant 17 % 4 = 1, so a radio button (group 3 or more) with mark 4 % 3 = 1: checked and hot.
  const int group = (number - 1) / 4, variant = (number - 1) % 4;
  const bool radio = group >= 3;
  const int mark = group % 3;  // 0 unchecked, 1 checked, 2 mixed
  const bool dark = theme == TThemeMode::tmDark;
  double face = dark ? 0.18 : 1.0;
  if (variant == 2) face = dark ? 0.3 : 0.85;
  if (variant == 3) face = dark ? 0.25 : 0.93;
  TInk ink = Foreground(theme, variant == 1);
  // Disabled replaces the ink chosen above; hot never applies to it, since both are values of the
  // one variant.
  if (variant == 3) ink = dark ? TInk{0.45, 0.45, 0.45} : TInk{0.65, 0.65, 0.65};
  const double line = std::max(1.0, std::round(s / 16));
  cairo_set_line_width(cr, line);
  if (radio)
    cairo_arc(cr, s / 2, s / 2, s / 2 - line, 0, 2 * M_PI);
  else
    cairo_rectangle(cr, line, line, s - 2 * line, s - 2 * line);
  cairo_set_source_rgb(cr, face, face, face);
  // Keeps the path, so that the stroke below can outline the same shape; a plain fill would clear
  // it and leave no border.
  cairo_fill_preserve(cr);
  SetInk(cr, ink);
  cairo_stroke(cr);
  if (mark == 1) {
    if (radio) {
      cairo_arc(cr, s / 2, s / 2, s * 0.2, 0, 2 * M_PI);
      cairo_fill(cr);
    } else {
      // The tick is at least 1.5 wide and otherwise an eighth of the size: 2 at size 16. It is
      // drawn in the ink still set from the outline.
      cairo_set_line_width(cr, std::max(1.5, s / 8));
      cairo_move_to(cr, s * 0.25, s * 0.5);
      cairo_line_to(cr, s * 0.42, s * 0.7);
      cairo_line_to(cr, s * 0.75, s * 0.3);
      cairo_stroke(cr);
    }
  } else if (mark == 2) {
    cairo_rectangle(cr, s * 0.28, s * 0.42, s * 0.44, s * 0.16);
    cairo_fill(cr);
  }
}

}  // namespace

// Each call draws a new surface that the caller owns; nothing is cached here. TIconCache and
// TCheckImageList are what keep pictures for reuse.
TSurfacePtr LoadIconResource(const std::string& name) {
  const auto& table = ResourceTable();
  const auto at = table.find(name);
  if (at == table.end()) throw EResourceNotFound(name);
  const TIconKey& key = at->second;
  TSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, key.Size, key.Size));
  // On failure cairo returns a surface in an error state, not null, so the status has to be asked.
  // The failure is raised as the same exception as an unknown name.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw EResourceNotFound(name);
  cairo_t* cr = cairo_create(surface.get());
  const double s = key.Size;
  if (key.Check)
    DrawCheckGeometry(cr, key.What, key.Theme, s);
  else if (IsButtonIcon(static_cast<TIconType>(key.What)))
    DrawButtonGeometry(cr, static_cast<TIconType>(key.What), key.Theme, s);
  else
    DrawGlyphGeometry(cr, static_cast<TIconType>(key.What), key.Theme, s);
  // The context holds its own reference to the surface; once it is gone, the returned pointer owns
  // the only one.
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

// The size is used as given, so one the kind lacks raises EResourceNotFound. TIconCache::GetIcon
// passes sizes through IconSlotSize first.
TSurfacePtr LoadIcon(TIconType kind, TThemeMode theme, int size) {
  return LoadIconResource(IconResourceName(kind, theme, size));
}

TSurfacePtr LoadCheckIcon(int number, TThemeMode theme, int size) {
  if (number == 0) return nullptr;
  return LoadIconResource(CheckResourceName(number, theme, size));
}

int CheckImageNumber(TCheckType type, TCheckState state, bool enabled, bool hot) {
  if (type == TCheckType::ctNone) return 0;
  const int s = static_cast<int>(state);
  // Odd state values are the pressed forms, and halving the value gives the mark: 0 unchecked, 1
  // checked, anything higher mixed.
  const bool pressed = s % 2 == 1;
  const int mark = s / 2 == 0 ? 0 : (s / 2 == 1 ? 1 : 2);
  const int group = (type == TCheckType::ctRadioButton ? 3 : 0) + mark;
  // Disabled wins over pressed and pressed over hot. A checked, pressed, enabled radio button has
  // group 3 + 1 = 4 and variant 2, so its number is 4 * 4 + 2 + 1 = 19.
  const int variant = !enabled ? 3 : pressed ? 2 : hot ? 1 : 0;
  return group * 4 + variant + 1;
}

cairo_surface_t* TIconCache::GetIcon(TIconType kind, TThemeMode theme, int size) {
  size = IconSlotSize(kind, size);
  // One slot per kind, theme and size from 9 to 49. Kind value 3, theme value 1 and size 16 give
  // (3 * 2 + 1) * 41 + 7 = 294. A size outside that range would land in another kind's slots, so
  // IconSlotSize has to come first.
  const size_t slot = (static_cast<size_t>(kind) * 2 + static_cast<size_t>(theme)) * kSizes +
                      static_cast<size_t>(size - 9);
  // When LoadIcon throws, the slot is not assigned, so the next request tries again. The cache
  // keeps ownership of what it returns.
  if (!FSlots[slot]) FSlots[slot] = LoadIcon(kind, theme, size);
  return FSlots[slot].get();
}

size_t TIconCache::LoadedCount() const {
  size_t n = 0;
  for (const auto& slot : FSlots) n += slot ? 1 : 0;
  return n;
}

TCheckImageList::TCheckImageList(TThemeMode theme) {
  for (size_t r = 0; r < FImages.size(); ++r) {
    const int size = CheckImageSizes()[r];
    // Picture 0 is a fully transparent surface, not null, so Image(0, size) can be drawn like any
    // other.
    FImages[r][0].reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    for (int n = 1; n <= kCheckImageCount; ++n) FImages[r][n] = LoadCheckIcon(n, theme, size);
  }
}

cairo_surface_t* TCheckImageList::Image(int number, int pixelSize) const {
  if (number < 0 || number > kCheckImageCount) return nullptr;
  // Takes the first resolution that is not below the wanted size, so pictures are shrunk, not
  // enlarged. When none is large enough, the last resolution stays picked.
  size_t pick = FImages.size() - 1;
  for (size_t r = 0; r < FImages.size(); ++r)
    if (CheckImageSizes()[r] >= pixelSize) {
      pick = r;
      break;
    }
  return FImages[pick][number].get();
}

TCheckImageList* GetCheckImageList(TCheckImageKind kind) {
  static std::mutex lock;
  static std::unique_ptr<TCheckImageList> lists[2];
  if (kind == TCheckImageKind::ckSystem) return nullptr;
  // Held while the list is built, so two first callers cannot both make one. If building throws,
  // the entry stays empty and a later call retries.
  std::lock_guard<std::mutex> hold(lock);
  auto& list = lists[kind == TCheckImageKind::ckDark ? 1 : 0];
  if (!list) list = std::make_unique<TCheckImageList>(kind == TCheckImageKind::ckDark ? TThemeMode::tmDark : TThemeMode::tmLight);
  return list.get();
}

void DrawStretched(cairo_t* cr, cairo_surface_t* picture, const TTwigRect& r) {
  // A null picture is simply not drawn, which lets callers pass on the result of a lookup
  // unchecked.
  if (!cr || !picture || r.Width() <= 0 || r.Height() <= 0) return;
  const int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
  if (w <= 0 || h <= 0) return;
  cairo_save(cr);
  // Moves first and scales second, so the rectangle's corner is not scaled: a 16 pixel picture in
  // a 24 wide rectangle starts at Left and is enlarged 1.5 times.
  cairo_translate(cr, r.Left, r.Top);
  cairo_scale(cr, static_cast<double>(r.Width()) / w, static_cast<double>(r.Height()) / h);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void AlphaBlendRect(cairo_t* cr, const TTwigRect& r, int mode, uint8_t alpha, uint32_t rgb) {
  if (mode != 3 || !cr || r.Width() <= 0 || r.Height() <= 0) return;
  cairo_save(cr);
  cairo_set_source_rgba(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0,
                        alpha / 255.0);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_fill(cr);
  cairo_restore(cr);
}

void TTreeRenderer::DrawButton(cairo_t* cr, const TTwigRect& r, bool expanded, bool hot) {
  const TIconType kind = ButtonIconKind(ButtonStyle, expanded, hot);
  // The rectangle stays in logical units while the icon is chosen by device pixels: a width of 9
  // at scale 2 asks for an 18 pixel picture, which then covers 9 units.
  DrawStretched(cr, FIcons.GetIcon(kind, FTheme, RoundEven(r.Width() * FScale)), r);
}

void TTreeRenderer::DrawSortGlyph(cairo_t* cr, const TTwigRect& r, bool descending) {
  const TIconType kind = descending ? TIconType::itSortDescending : TIconType::itSortAscending;
  DrawStretched(cr, FIcons.GetIcon(kind, FTheme, SortGlyphSize(11, FScale)), SortGlyphRect(r));
}

void TTreeRenderer::DrawDropMarkIcon(cairo_t* cr, const TTwigRect& r, bool left) {
  // The drop marks have one colour scheme for both themes.
  const TIconType kind = left ? TIconType::itDropMarkLeft : TIconType::itDropMarkRight;
  DrawStretched(cr, FIcons.GetIcon(kind, TThemeMode::tmLight, SortGlyphSize(24, FScale)), DropMarkIconRect(r, left));
}

void TTreeRenderer::DrawDropMarkBar(cairo_t* cr, const TTwigRect& r, bool above, uint32_t rgb) {
  if (!cr) return;
  const auto points = DropMarkBarPolygon(r, above);
  cairo_save(cr);
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
  cairo_move_to(cr, points[0].X, points[0].Y);
  for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].X, points[i].Y);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace twiglatch
