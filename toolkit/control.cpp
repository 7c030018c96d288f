/*
 * Ties a TControl to GTK through a drawing area that the control owns. GTK's events arrive at the
 * area's overrides, which turn them into the toolkit's own event types, shift positions by the
 * border and call the control's virtual methods under Guarded. A second path serves assistive
 * tools: the area's accessible finds the control through a pointer stored on the widget and asks
 * it for its text on each read. The theme colour and clipboard functions at the end stand apart
 * from any control.
 */
#include "toolkit/control.h"

#include <gtk/gtk-a11y.h>
#include <gtkmm.h>

#include <algorithm>

#include "toolkit/mainloop.h"

#include <algorithm>

namespace pelmor::toolkit {
namespace {

// Keeps only the modifiers the toolkit knows, so Shift with Ctrl gives 1 | 2 = 3, while Caps Lock
// or a held mouse button in the state is dropped.
unsigned ModifiersOf(guint state) {
  unsigned m = 0;
  if (state & GDK_SHIFT_MASK) m |= mkShift;
  if (state & GDK_CONTROL_MASK) m |= mkCtrl;
  if (state & GDK_MOD1_MASK) m |= mkAlt;
  // X reports the Super key as Mod4; GDK's virtual masks only once mapped.
  if (state & (GDK_MOD4_MASK | GDK_SUPER_MASK | GDK_META_MASK)) m |= mkMeta;
  return m;
}

TRgba ToRgba(const Gdk::RGBA& c) { return TRgba{c.get_red(), c.get_green(), c.get_blue(), c.get_alpha()}; }

// The key value already reflects Shift, so Text holds the shifted character.
TKeyEvent KeyOf(const GdkEventKey* e) {
  TKeyEvent k;
  k.KeyVal = e->keyval;
  k.Modifiers = ModifiersOf(e->state);
  const gunichar c = gdk_keyval_to_unicode(e->keyval);
  // Text stays empty for keys without a character (0), for control characters such as Return
  // (0x0D) and for Delete (0x7F). With Ctrl or Alt held the key is a command: Ctrl+A carries the
  // key value but must not type an "a".
  if (c >= 0x20 && c != 0x7F && !(k.Modifiers & (mkCtrl | mkAlt))) k.Text = Glib::ustring(1, c).raw();
  return k;
}

// The constructor of TArea stores the control under this key and AccessibleTextOf reads it back.
// The value passes through void*, so it must be stored as exactly a TControl pointer.
constexpr const char* kControlKey = "pelmor-toolkit-control";

}  // namespace

}  // namespace pelmor::toolkit

// The accessible of a control's drawing area: a widget accessible that also offers the
// control's text through ATK's text interface.
extern "C" {

// GObject needs the parent's structure as the first member, here and in the class structure,
// because both are used through pointers to the parent type.
struct PelmorControlAccessible {
  GtkWidgetAccessible parent;
};
struct PelmorControlAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

// Declared ahead because the type definition below names it, while its body needs the text
// functions that follow later.
static void pelmor_control_accessible_text_init(AtkTextIface* iface);

G_DEFINE_TYPE_WITH_CODE(PelmorControlAccessible, pelmor_control_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, pelmor_control_accessible_text_init))

static void pelmor_control_accessible_class_init(PelmorControlAccessibleClass*) {}
static void pelmor_control_accessible_init(PelmorControlAccessible*) {}

}  // extern "C"

namespace pelmor::toolkit {
namespace {

// The control's text as the accessible's text; empty without a control or a text.
Glib::ustring AccessibleTextOf(AtkText* text) {
  // An assistive tool may hold the accessible longer than the widget lives; the widget is null by
  // then, and the text empty.
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(text));
  if (!widget) return {};
  auto* control = static_cast<const TControl*>(g_object_get_data(G_OBJECT(widget), kControlKey));
  if (!control) return {};
  std::string value;
  // The text comes from a function given to SetAccessible, which may throw; value then stays empty
  // and nothing escapes into ATK.
  Guarded("accessible text", [&] { value = control->AccessibleText(); });
  // Glib::ustring counts and indexes whole UTF-8 characters, so invalid bytes must not reach it.
  // The check also fails on an embedded zero byte, and the whole text then reads as empty.
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return {};
  return Glib::ustring(value);
}

// Offsets count characters, not bytes, and the caller frees the returned copy. With "hello", 1 to
// -1 gives "ello", since a negative end means the end of the text; 4 to 2 gives an empty string,
// since start is pulled back to end.
gchar* TextRange(AtkText* text, gint start, gint end) {
  const Glib::ustring value = AccessibleTextOf(text);
  const gint count = static_cast<gint>(value.size());
  if (end < 0 || end > count) end = count;
  // end has to be limited first: it is the upper bound here, and std::clamp needs it to be no less
  // than 0.
  start = std::clamp(start, 0, end);
  return g_strdup(value.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)).c_str());
}

// Asks the control for its text anew, as each read does, so the count can differ from that of an
// earlier call. This is why the other functions check their offsets against the text they have
// just fetched.
gint CharacterCount(AtkText* text) { return static_cast<gint>(AccessibleTextOf(text).size()); }

gunichar CharacterAt(AtkText* text, gint offset) {
  const Glib::ustring value = AccessibleTextOf(text);
  return offset >= 0 && offset < static_cast<gint>(value.size()) ? value[static_cast<size_t>(offset)] : 0;
}

// The line, word or character around an offset; lines end at line feeds.
gchar* StringAt(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start, gint* end) {
  const Glib::ustring value = AccessibleTextOf(text);
  const gint count = static_cast<gint>(value.size());
  // An offset equal to count is kept: it stands behind the last character and still finds the last
  // line or word, unless the text ends in a stop character.
  offset = std::clamp(offset, 0, count);
  gint from = offset, to = offset;
  if (granularity == ATK_TEXT_GRANULARITY_CHAR) {
    to = std::min(count, offset + 1);
  } else {
    // Granularities other than character and word are treated as a line. A line feed ends a word
    // too, by the second test in the loops.
    const gunichar stop = granularity == ATK_TEXT_GRANULARITY_WORD ? ' ' : '\n';
    while (from > 0 && value[static_cast<size_t>(from - 1)] != stop && value[static_cast<size_t>(from - 1)] != '\n')
      --from;
    while (to < count && value[static_cast<size_t>(to)] != stop && value[static_cast<size_t>(to)] != '\n') ++to;
    // The stop character belongs to the piece before it, so consecutive pieces cover the text
    // without gaps. In "ab cd", offset 1 as a word gives 0 to 3, "ab " with its space, and offset
    // 3 gives 3 to 5, "cd".
    if (to < count) ++to;
  }
  *start = from;
  *end = to;
  return g_strdup(value.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)).c_str());
}

gint CaretOffset(AtkText*) { return 0; }

}  // namespace
}  // namespace pelmor::toolkit

extern "C" {
static void pelmor_control_accessible_text_init(AtkTextIface* iface) {
  iface->get_text = pelmor::toolkit::TextRange;
  iface->get_character_count = pelmor::toolkit::CharacterCount;
  iface->get_character_at_offset = pelmor::toolkit::CharacterAt;
  iface->get_string_at_offset = pelmor::toolkit::StringAt;
  iface->get_caret_offset = pelmor::toolkit::CaretOffset;
}
}

namespace pelmor::toolkit {

// ckDefault, and a value outside the enumeration, end in the default branch, so the result is
// never null.
const char* CursorName(TCursorKind kind) {
  switch (kind) {
    case TCursorKind::ckPointer:
      return "pointer";
    case TCursorKind::ckText:
      return "text";
    case TCursorKind::ckCrosshair:
      return "crosshair";
    case TCursorKind::ckMove:
      return "move";
    default:
      return "default";
  }
}

// The drawing area: each GTK event goes to the control's virtual method, guarded.
class TControl::TArea : public Gtk::DrawingArea {
 public:
  explicit TArea(TControl& owner) : owner_(owner) {
    // Before the accessible is first made: the control's own, which can read its text.
    gtk_widget_class_set_accessible_type(GTK_WIDGET_GET_CLASS(gobj()), pelmor_control_accessible_get_type());
    // This is the role until SetAccessible sets another on the accessible itself.
    gtk_widget_class_set_accessible_role(GTK_WIDGET_GET_CLASS(gobj()), ATK_ROLE_DRAWING_AREA);
    g_object_set_data(G_OBJECT(gobj()), kControlKey, &owner_);
    // A drawing area takes no focus by itself; without this GrabFocus would do nothing and no key
    // would arrive.
    set_can_focus(true);
    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK | Gdk::SCROLL_MASK |
               Gdk::SMOOTH_SCROLL_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK |
               Gdk::FOCUS_CHANGE_MASK);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    Guarded("painting", [&] {
      const int border = owner_.BorderWidth();
      if (border > 0) {
        const TRgba frame = BorderColor();
        cr->set_source_rgba(frame.Red, frame.Green, frame.Blue, frame.Alpha);
        cr->set_line_width(border);
        // Cairo centres a line on its path, so the path is moved in by half the width. In an area
        // of 100 by 50 with a border of 1 it runs from 0.5 to 99.5 across and fills exactly the
        // outermost pixels, leaving a client area of 98 by 48.
        cr->rectangle(border / 2.0, border / 2.0, get_allocated_width() - border, get_allocated_height() - border);
        cr->stroke();
        // Only after the frame is drawn: from here on (0, 0) is the client area's corner, and the
        // clip keeps Paint off the frame.
        cr->translate(border, border);
        cr->rectangle(0, 0, owner_.ClientWidth(), owner_.ClientHeight());
        cr->clip();
      }
      owner_.Paint(cr->cobj(), owner_.ClientWidth(), owner_.ClientHeight());
    });
    return true;
  }
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    // The natural size may not be less than the minimum, so an unset preferred size of -1 becomes
    // 1. SetMinimumSize raises the minimum through GTK's size request.
    minimum = 1;
    natural = std::max(minimum, owner_.PreferredWidth());
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = 1;
    natural = std::max(minimum, owner_.PreferredHeight());
  }
  void on_style_updated() override {
    Gtk::DrawingArea::on_style_updated();
    // A control without a colour of its own shows its parents' and the theme's.
    queue_draw();
  }
  bool on_button_press_event(GdkEventButton* e) override {
    // GDK sends the plain presses as well as the double and triple ones. A double click therefore
    // calls MouseDown with Clicks 1, 1 and then 2; the triple event is dropped, as its third press
    // has already been passed on.
    if (e->type == GDK_3BUTTON_PRESS) return true;
    grab_focus();
    const int b = owner_.BorderWidth();
    // Positions become relative to the client area: with a border of 1, x = 10 turns into 9, and a
    // press on the left or top frame gives a negative value.
    const TMouseEvent m{e->x - b, e->y - b, static_cast<int>(e->button), e->type == GDK_2BUTTON_PRESS ? 2 : 1,
                        ModifiersOf(e->state)};
    Guarded("mouse press", [&] { owner_.MouseDown(m); });
    return true;
  }
  bool on_button_release_event(GdkEventButton* e) override {
    const int b = owner_.BorderWidth();
    const TMouseEvent m{e->x - b, e->y - b, static_cast<int>(e->button), 1, ModifiersOf(e->state)};
    Guarded("mouse release", [&] { owner_.MouseUp(m); });
    return true;
  }
  bool on_motion_notify_event(GdkEventMotion* e) override {
    const int b = owner_.BorderWidth();
    const TMouseEvent m{e->x - b, e->y - b, 0, 1, ModifiersOf(e->state)};
    Guarded("mouse move", [&] { owner_.MouseMove(m); });
    return true;
  }
  bool on_scroll_event(GdkEventScroll* e) override {
    double dx = 0, dy = 0;
    switch (e->direction) {
      case GDK_SCROLL_UP: dy = -1; break;
      case GDK_SCROLL_DOWN: dy = 1; break;
      case GDK_SCROLL_LEFT: dx = -1; break;
      case GDK_SCROLL_RIGHT: dx = 1; break;
      // Smooth scrolling brings its own deltas, which may be fractions of a step; the signs agree
      // with the wheel cases, negative for up and left.
      default: dx = e->delta_x; dy = e->delta_y; break;
    }
    const int b = owner_.BorderWidth();
    const TMouseEvent m{e->x - b, e->y - b, 0, 1, ModifiersOf(e->state)};
    Guarded("mouse wheel", [&] { owner_.MouseWheel(m, dx, dy); });
    return true;
  }
  bool on_leave_notify_event(GdkEventCrossing*) override {
    Guarded("mouse leave", [&] { owner_.MouseLeave(); });
    return false;
  }
  bool on_key_press_event(GdkEventKey* e) override {
    // Stays false when the handler throws, so GTK goes on with the key as if the control had not
    // used it.
    bool handled = false;
    const TKeyEvent k = KeyOf(e);
    Guarded("key press", [&] { handled = owner_.KeyDown(k); });
    return handled;
  }
  bool on_key_release_event(GdkEventKey* e) override {
    bool handled = false;
    const TKeyEvent k = KeyOf(e);
    Guarded("key release", [&] { handled = owner_.KeyUp(k); });
    return handled;
  }
  // Keyboard navigation asks each widget whether it takes the focus: a control that is no
  // tab stop declines, so Tab passes it by (and leaves it when it has the focus).
  bool on_focus(Gtk::DirectionType direction) override {
    if (!owner_.tabStop_) return false;
    return Gtk::DrawingArea::on_focus(direction);
  }
  bool on_focus_in_event(GdkEventFocus*) override {
    Guarded("focus", [&] { owner_.FocusChanged(true); });
    return false;
  }
  bool on_focus_out_event(GdkEventFocus*) override {
    Guarded("focus", [&] { owner_.FocusChanged(false); });
    return false;
  }
  void on_size_allocate(Gtk::Allocation& a) override {
    // The base class must store the new allocation first, because ClientWidth and ClientHeight
    // read it back.
    Gtk::DrawingArea::on_size_allocate(a);
    Guarded("resize", [&] { owner_.Resized(owner_.ClientWidth(), owner_.ClientHeight()); });
  }

 private:
  TRgba BorderColor() {
    Gdk::RGBA color;
    if (get_style_context()->lookup_color("borders", color)) return ToRgba(color);
    // Themes without a border colour: the text colour, faint.
    TRgba text = ToRgba(get_style_context()->get_color());
    text.Alpha *= 0.3;
    return text;
  }

  TControl& owner_;
};

// area_ is the first member, so it is made before the others have their values: the area's
// constructor may keep the reference but must not read the control's state.
TControl::TControl() : area_(std::make_unique<TArea>(*this)) {}

TControl::~TControl() {
  // The container lets go of the area before the area is destroyed. The derived class is already
  // gone here, so a focus change caused by the removal reaches TControl's own empty FocusChanged.
  if (Gtk::Container* parent = area_->get_parent()) parent->remove(*area_);
}

Gtk::Widget& TControl::Widget() const { return *area_; }

void TControl::Invalidate() { area_->queue_draw(); }

void TControl::InvalidateRect(int x, int y, int width, int height) {
  // Client coordinates become widget coordinates, the reverse of what the mouse handlers do: (0,
  // 0) is (1, 1) inside a border of 1.
  area_->queue_draw_area(x + BorderWidth(), y + BorderWidth(), width, height);
}

// Held at 0 because a very small allocation can be less than both borders: 1 - 2 would give -1.
int TControl::ClientWidth() const { return std::max(0, area_->get_allocated_width() - 2 * BorderWidth()); }
int TControl::ClientHeight() const { return std::max(0, area_->get_allocated_height() - 2 * BorderWidth()); }

void TControl::SetBorderStyle(TBorderStyle style) {
  // Setting the same style again must not call Resized, since the client area has not changed.
  if (style == border_) return;
  border_ = style;
  Invalidate();
  // The client area changed size while the allocation stayed.
  if (area_->get_realized()) Guarded("resize", [&] { Resized(ClientWidth(), ClientHeight()); });
}
int TControl::DeviceScale() const { return area_->get_scale_factor(); }

double TControl::DpiScale() const {
  const Glib::RefPtr<const Gdk::Screen> screen = area_->get_screen();
  // GDK gives -1 when no resolution is set, and that counts as 96 dpi, a scale of 1.0. A
  // resolution of 144 gives 1.5.
  const double dpi = screen ? screen->get_resolution() : -1;
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

void TControl::SetCursorKind(TCursorKind kind) {
  cursor_ = kind;
  Glib::RefPtr<Gdk::Window> window = area_->get_window();
  if (!window) return;
  window->set_cursor(Gdk::Cursor::create(window->get_display(), CursorName(kind)));
}

void TControl::GrabFocus() { area_->grab_focus(); }
bool TControl::HasFocus() const { return area_->has_focus(); }

TRgba TControl::BackgroundColor() const {
  // A drawing area paints no background of its own: take the nearest parent's theme colour.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  Gdk::RGBA color = area_->get_style_context()->get_background_color();
  // Alpha 0 means that nothing is painted there, so the search goes up until a parent has some
  // colour; a partly transparent one is taken as it is.
  for (const Gtk::Widget* w = area_->get_parent(); w && color.get_alpha() == 0; w = w->get_parent())
    color = w->get_style_context()->get_background_color();
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (color.get_alpha() == 0) return ThemeWindowColor();
  return ToRgba(color);
}

TRgba TControl::ForegroundColor() const { return ToRgba(area_->get_style_context()->get_color()); }

void TControl::SetMinimumSize(int width, int height) { area_->set_size_request(width, height); }

void TControl::SetAccessible(TAccessibleRole role, const std::string& name, std::function<std::string()> text) {
  // Kept before the accessible is looked up and called later, on each read: whatever the function
  // captures must live until it is replaced or the control is gone.
  accessibleText_ = std::move(text);
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(area_->gobj()));
  if (!accessible) return;
  AtkRole atkRole = ATK_ROLE_DRAWING_AREA;
  switch (role) {
    case TAccessibleRole::arTreeTable: atkRole = ATK_ROLE_TREE_TABLE; break;
    case TAccessibleRole::arStatusBar: atkRole = ATK_ROLE_STATUSBAR; break;
    case TAccessibleRole::arDocument: atkRole = ATK_ROLE_DOCUMENT_FRAME; break;
    default: break;
  }
  atk_object_set_role(accessible, atkRole);
  atk_object_set_name(accessible, name.c_str());
}

void TControl::SetAccessibleDescription(const std::string& description) {
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(area_->gobj()));
  // An unchanged description is not set again, so that assistive tools are not told of a change
  // that is none. ATK gives null when there is no description yet, which counts as empty.
  if (accessible && description != (atk_object_get_description(accessible) ? atk_object_get_description(accessible) : ""))
    atk_object_set_description(accessible, description.c_str());
}

void TControl::SetPreferredSize(int width, int height) {
  // Repeating the same size must not start a new layout. A real change makes the container ask
  // again through the area's preferred size methods.
  if (width == preferredWidth_ && height == preferredHeight_) return;
  preferredWidth_ = width;
  preferredHeight_ = height;
  area_->queue_resize();
}

namespace {

// A colour the theme names, read through the style of a bare window (white or black when
// the theme gives none).
TRgba ThemeColor(const char* name, bool background) {
  // No widget is needed: a style context with a path of one window node, given the "background"
  // class, matches the theme's rules for windows.
  GtkStyleContext* context = gtk_style_context_new();
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_add_class(path, -1, "background");
  gtk_style_context_set_path(context, path);
  gtk_widget_path_unref(path);
  if (GdkScreen* screen = gdk_screen_get_default()) gtk_style_context_set_screen(context, screen);
  GdkRGBA color{};
  // Tried in order: the named colour, the window's own background or text colour, then plain white
  // or black. A fully transparent colour counts as not found at each step.
  bool found = gtk_style_context_lookup_color(context, name, &color) && color.alpha > 0;
  if (!found) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (background) gtk_style_context_get_background_color(context, GTK_STATE_FLAG_NORMAL, &color);
    else gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &color);
    G_GNUC_END_IGNORE_DEPRECATIONS
    found = color.alpha > 0;
  }
  g_object_unref(context);
  if (!found) return background ? TRgba{1, 1, 1, 1} : TRgba{0, 0, 0, 1};
  return TRgba{color.red, color.green, color.blue, color.alpha};
}

}  // namespace

TRgba ThemeWindowColor() { return ThemeColor("theme_bg_color", true); }
TRgba ThemeWindowTextColor() { return ThemeColor("theme_fg_color", false); }

std::string GetClipboardText() {
  Glib::RefPtr<Gtk::Clipboard> clipboard = Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD);
  // Both wait calls run the main loop until the clipboard's owner answers, so other events may be
  // handled before this returns; callers must not rely on state those can change.
  return clipboard->wait_is_text_available() ? clipboard->wait_for_text().raw() : std::string();
}

void SetClipboardText(const std::string& text) {
  Glib::RefPtr<Gtk::Clipboard> clipboard = Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD);
  clipboard->set_text(text);
  // Asks the desktop's clipboard manager to take over the text, so that it can outlast the
  // program.
  clipboard->store();
}

}  // namespace pelmor::toolkit
