/*
 * Keeps named commands in step with the GTK widgets that show them, and converts captions between
 * the '&' form used by the program and GTK's '_' form. An action pushes its caption, hint,
 * shortcut and enabled state to a widget when it is linked and again when one of them changes; the
 * widget's activation comes back through Execute. Either side may go first: a weak reference on
 * the widget drops the link, and the action's destructor undoes those still standing. Translation
 * changes the actions first, then walks the widget tree and leaves the texts of linked widgets
 * alone.
 */
#include "toolkit/actions.h"

#include <gtkmm.h>

#include <algorithm>

#include "toolkit/activation.h"
#include "toolkit/mainloop.h"

namespace pelmor::toolkit {

namespace {

// Keys for data attached to the GObject itself. The caption is a heap string that the object owns;
// the action is a plain pointer, which TAction's destructor clears.
constexpr const char* kCaptionKey = "pelmor-caption";
constexpr const char* kActionKey = "pelmor-action";

void FreeString(void* text) { delete static_cast<std::string*>(text); }

}  // namespace

// The weak reference of a linked widget: the widget is going, so its link ends.
void TAction::WidgetGone(void* link, GObject*) { Unlinked(link); }

namespace {

// Text of nothing but white space gives an empty string, which TranslatedText takes as nothing to
// translate.
std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// GTK's label text of a mnemonic label, back in caption form ("_Save __x" -> "&Save _x").
std::string CaptionFromMnemonic(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      // A doubled underscore is a literal one and has to be consumed as a pair, or each half would
      // become an '&'. A single one, even at the very end, counts as the mnemonic mark.
      if (i + 1 < label.size() && label[i + 1] == '_') {
        out += '_';
        ++i;
      } else {
        out += '&';
      }
    } else if (label[i] == '&') {
      out += "&&";
    } else {
      out += label[i];
    }
  }
  return out;
}

}  // namespace

// The way back from CaptionFromMnemonic: "&Save && _x" becomes "_Save & __x". Literal underscores
// are doubled because GTK would otherwise read them as mnemonic marks.
std::string MnemonicFromCaption(std::string_view caption) {
  std::string out;
  out.reserve(caption.size() + 4);
  for (size_t i = 0; i < caption.size(); ++i) {
    const char c = caption[i];
    if (c == '&') {
      if (i + 1 < caption.size() && caption[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Caption(Gtk::Widget& widget) {
  // The caption last given to SetCaption wins over what the widget shows, so a label changed
  // directly on the widget afterwards is not seen here. Without a stored one the caption is
  // rebuilt from the widget's own text.
  if (auto* stored = static_cast<std::string*>(g_object_get_data(G_OBJECT(widget.gobj()), kCaptionKey)))
    return *stored;
  if (auto* window = dynamic_cast<Gtk::Window*>(&widget)) return window->get_title();
  if (auto* item = dynamic_cast<Gtk::MenuItem*>(&widget)) {
    if (dynamic_cast<Gtk::SeparatorMenuItem*>(&widget)) return {};
    return item->get_use_underline() ? CaptionFromMnemonic(item->get_label().raw()) : std::string(item->get_label());
  }
  if (auto* tool = dynamic_cast<Gtk::ToolButton*>(&widget))
    return tool->get_use_underline() ? CaptionFromMnemonic(tool->get_label().raw()) : std::string(tool->get_label());
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget))
    return button->get_use_underline() ? CaptionFromMnemonic(button->get_label().raw()) : std::string(button->get_label());
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget))
    return label->get_use_underline() ? CaptionFromMnemonic(label->get_label().raw()) : std::string(label->get_text());
  if (auto* frame = dynamic_cast<Gtk::Frame*>(&widget)) return frame->get_label();
  return {};
}

bool SetCaption(Gtk::Widget& widget, std::string_view caption) {
  const std::string mnemonic = MnemonicFromCaption(caption);
  bool done = true;
  // The order of these tests matters: a separator is a MenuItem too and must be caught first, so
  // that it gets no label. Windows and frames take the caption unconverted.
  if (auto* window = dynamic_cast<Gtk::Window*>(&widget)) {
    window->set_title(std::string(caption));
  } else if (dynamic_cast<Gtk::SeparatorMenuItem*>(&widget)) {
    done = false;
  } else if (auto* item = dynamic_cast<Gtk::MenuItem*>(&widget)) {
    item->set_use_underline(true);
    item->set_label(mnemonic);
  } else if (auto* tool = dynamic_cast<Gtk::ToolButton*>(&widget)) {
    tool->set_use_underline(true);
    tool->set_label(mnemonic);
  } else if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) {
    button->set_use_underline(true);
    button->set_label(mnemonic);
  } else if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    label->set_text_with_mnemonic(mnemonic);
  } else if (auto* frame = dynamic_cast<Gtk::Frame*>(&widget)) {
    frame->set_label(std::string(caption));
  } else {
    done = false;
  }
  // The original is kept only if the widget could take it. Storing a new one frees the previous
  // string through FreeString.
  if (done)
    g_object_set_data_full(G_OBJECT(widget.gobj()), kCaptionKey, new std::string(caption), FreeString);
  return done;
}

std::string Hint(Gtk::Widget& widget) { return widget.get_tooltip_text(); }

void SetHint(Gtk::Widget& widget, std::string_view hint) {
  if (hint.empty())
    widget.set_has_tooltip(false);
  else
    widget.set_tooltip_text(std::string(hint));
}

// One widget linked to an action. It lives in the action's list; the widget's weak
// reference removes it when the widget goes first.
struct TAction::TLinkRecord {
  // Both pointers are borrowed. They hold for as long as the record is listed, since the end of
  // either side removes it.
  TAction* Action = nullptr;
  Gtk::Widget* Widget = nullptr;
  sigc::connection Activation;
};

TAction::TAction(std::string name, std::string caption, std::string hint, std::function<void()> onExecute)
    : name_(std::move(name)), caption_(std::move(caption)), hint_(std::move(hint)), onExecute_(std::move(onExecute)) {}

TAction::~TAction() {
  // Widgets still listed are alive, as a dying one removes its own record. The weak reference must
  // be dropped with the same function and data it was made with, or the widget's end would call
  // back with a freed record.
  for (auto& link : links_) {
    link->Activation.disconnect();
    GObject* object = G_OBJECT(link->Widget->gobj());
    g_object_weak_unref(object, WidgetGone, link.get());
    // An action linked to the same widget later has put its own pointer here, and that one must
    // stay.
    if (g_object_get_data(object, kActionKey) == this) g_object_set_data(object, kActionKey, nullptr);
  }
}

void TAction::Unlinked(void* data) {
  auto* record = static_cast<TLinkRecord*>(data);
  // Read before the erase below, which frees the record. The widget is on its way out and is not
  // touched.
  TAction* action = record->Action;
  record->Activation.disconnect();
  auto& links = action->links_;
  links.erase(std::remove_if(links.begin(), links.end(), [record](const auto& l) { return l.get() == record; }),
              links.end());
}

namespace {

// A menu item's hint is never a tooltip (GNOME menus show none); its shortcut is shown at
// the right of its label.
void ShowHint(Gtk::Widget& widget, const std::string& hint) {
  if (dynamic_cast<Gtk::MenuItem*>(&widget))
    widget.set_has_tooltip(false);
  else
    toolkit::SetHint(widget, hint);
}

void ShowShortcut(Gtk::Widget& widget, const std::string& shortcut) {
  auto* item = dynamic_cast<Gtk::MenuItem*>(&widget);
  if (!item) return;
  auto* label = dynamic_cast<Gtk::AccelLabel*>(item->get_child());
  if (!label) return;
  // An empty shortcut leaves key 0, which clears what the label shows. This is display only: it
  // installs no accelerator.
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  if (!shortcut.empty()) gtk_accelerator_parse(shortcut.c_str(), &key, &mods);
  label->set_accel(key, Gdk::ModifierType(mods));
}

}  // namespace

void TAction::Update(Gtk::Widget& widget) const {
  toolkit::SetCaption(widget, caption_);
  ShowHint(widget, hint_);
  ShowShortcut(widget, shortcut_);
  widget.set_sensitive(enabled_);
}

void TAction::SetShortcut(std::string shortcut) {
  shortcut_ = std::move(shortcut);
  for (auto& link : links_) ShowShortcut(*link->Widget, shortcut_);
}

void TAction::SetCaption(std::string caption) {
  caption_ = std::move(caption);
  for (auto& link : links_) toolkit::SetCaption(*link->Widget, caption_);
}

void TAction::SetHint(std::string hint) {
  hint_ = std::move(hint);
  for (auto& link : links_) ShowHint(*link->Widget, hint_);
}

void TAction::SetEnabled(bool enabled) {
  // With the state unchanged nothing is sent, so a sensitivity set on a widget from elsewhere
  // stays until the next real change.
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  for (auto& link : links_) link->Widget->set_sensitive(enabled_);
}

bool TAction::Execute() {
  if (!enabled_ || !onExecute_) return false;
  // Set before the handler is called, so the result tells whether it was started, not whether it
  // finished.
  bool ran = false;
  Guarded(name_.c_str(), [&] {
    ran = true;
    onExecute_();
  });
  return ran;
}

void TAction::Link(Gtk::Widget& widget) {
  // The record is on the heap because the weak reference keeps its address, which must not change
  // when links_ grows. Linking a widget to a second action makes ActionOf return that one, while
  // the first link stays active.
  auto record = std::make_unique<TLinkRecord>();
  record->Action = this;
  record->Widget = &widget;
  // A click or a key runs the action at once; an assistive tool's activation once its call
  // has returned, and not at all once the action or the widget is gone.
  record->Activation = ConnectActivation(widget, name_, [this] { Execute(); });
  GObject* object = G_OBJECT(widget.gobj());
  g_object_weak_ref(object, WidgetGone, record.get());
  g_object_set_data(object, kActionKey, this);
  links_.push_back(std::move(record));
  Update(widget);
}

TAction* ActionOf(Gtk::Widget& widget) {
  return static_cast<TAction*>(g_object_get_data(G_OBJECT(widget.gobj()), kActionKey));
}

TAction& TActionList::Add(std::string name, std::string caption, std::string hint, std::function<void()> onExecute) {
  // Held by pointer, so the returned reference survives growth of the list. Duplicate names are
  // not refused; Find returns the first match.
  actions_.push_back(std::make_unique<TAction>(std::move(name), std::move(caption), std::move(hint), std::move(onExecute)));
  return *actions_.back();
}

TAction* TActionList::Find(std::string_view name) const {
  for (const auto& action : actions_)
    if (action->Name() == name) return action.get();
  return nullptr;
}

namespace {

using TTranslate = std::function<std::string(std::string_view)>;

// The translated text, or nothing when the text is one that stays as it is.
bool TranslatedText(std::string_view text, const TTranslate& translate, std::string& out) {
  // The translator gets the trimmed text, and the surrounding blanks are not put back. For empty
  // text or a lone "-" out stays untouched.
  const std::string trimmed = Trimmed(text);
  if (trimmed.empty() || trimmed == "-") return false;
  out = translate(trimmed);
  return true;
}

void TranslateWidget(Gtk::Widget& widget, const TTranslate& translate, const std::function<void(Gtk::Widget&)>& extra,
                     int depth) {
  // Widget trees are made by our own code, but a cycle or a runaway nesting must not
  // overflow the stack.
  if (depth > 256) return;
  // A linked widget already has its action's text; translating it here would send translated text
  // through translate again. extra still sees such widgets.
  if (!ActionOf(widget)) {
    std::string text;
    if (TranslatedText(Caption(widget), translate, text)) SetCaption(widget, text);
    if (widget.get_has_tooltip() && TranslatedText(Hint(widget), translate, text)) SetHint(widget, text);
  }
  if (extra) extra(widget);
  if (auto* item = dynamic_cast<Gtk::MenuItem*>(&widget)) {
    // The submenu is followed through its item, as this branch returns before the container's
    // children are walked.
    if (Gtk::Menu* menu = item->get_submenu()) TranslateWidget(*menu, translate, extra, depth + 1);
    return;  // its label child is its caption
  }
  // Buttons hold their label as a child; that text is their caption.
  if (dynamic_cast<Gtk::Button*>(&widget) || dynamic_cast<Gtk::ToolButton*>(&widget)) return;
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
    for (Gtk::Widget* child : container->get_children())
      if (child) TranslateWidget(*child, translate, extra, depth + 1);
}

}  // namespace

void TranslateWindowTexts(Gtk::Widget& window, TActionList* actions, const TTranslate& translate,
                          const std::function<void(Gtk::Widget&)>& extra) {
  // Comes before the walk because setting an action's texts updates its linked widgets, whose own
  // texts the walk then skips. A null list means there are only widgets to translate.
  if (actions) {
    for (const auto& action : actions->Items()) {
      std::string text;
      if (TranslatedText(action->CaptionText(), translate, text)) action->SetCaption(text);
      if (TranslatedText(action->HintText(), translate, text)) action->SetHint(text);
    }
  }
  TranslateWidget(window, translate, extra, 0);
}

}  // namespace pelmor::toolkit
