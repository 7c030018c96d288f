#pragma once
// Actions and the captions of native widgets.
//
// A caption is written with "&" before its access key ("&File", "Save && Exit"), as the
// program's texts and translation tables write it; GTK's mnemonic form ("_File") is made
// only when a caption reaches a widget. An action is one command shown in several places
// (menu item, tool button, button): its caption, hint, shortcut and enabled state reach every
// widget linked to it, and every such widget runs it. A menu item shows the shortcut and no
// hint: a tooltip over an open menu would hide the items below it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct _GObject;
namespace Gtk {
class Widget;
}

namespace pelmor::toolkit {

// "&Save && Exit" -> "_Save & Exit"; a literal "_" becomes "__".
std::string MnemonicFromCaption(std::string_view caption);

// The caption as last set through SetCaption, or the widget's own label text (menu item,
// button, tool button, label, window title) when it never was. Empty for other widgets.
std::string Caption(Gtk::Widget& widget);
// Sets the label (window title for a window) of the widgets that have one; returns false
// for a widget without a label.
bool SetCaption(Gtk::Widget& widget, std::string_view caption);
// The tooltip text.
std::string Hint(Gtk::Widget& widget);
void SetHint(Gtk::Widget& widget, std::string_view hint);

class TAction {
 public:
  TAction(std::string name, std::string caption, std::string hint = {}, std::function<void()> onExecute = {});
  ~TAction();
  TAction(const TAction&) = delete;
  TAction& operator=(const TAction&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& CaptionText() const { return caption_; }
  const std::string& HintText() const { return hint_; }
  // In GTK's accelerator form ("F9", "<Control>q"); empty for none. Only shown here: the
  // window binds the key once, where it has its accelerator group.
  const std::string& Shortcut() const { return shortcut_; }
  void SetShortcut(std::string shortcut);
  bool Enabled() const { return enabled_; }
  void SetCaption(std::string caption);
  void SetHint(std::string hint);
  void SetEnabled(bool enabled);
  void SetOnExecute(std::function<void()> onExecute) { onExecute_ = std::move(onExecute); }
  // Runs the handler when enabled, guarded: an exception is reported, never thrown.
  // Returns whether the handler ran.
  bool Execute();

  // Links a menu item, tool button or button: it takes the action's caption, hint and
  // enabled state now and on every change, and activating it executes the action, as
  // ConnectActivation runs a handler (activation.h). The link ends when the widget or the
  // action is destroyed.
  void Link(Gtk::Widget& widget);
  size_t LinkCount() const { return links_.size(); }

 private:
  struct TLinkRecord;
  void Update(Gtk::Widget& widget) const;
  static void Unlinked(void* link);
  static void WidgetGone(void* link, ::_GObject* object);

  std::string name_, caption_, hint_, shortcut_;
  bool enabled_ = true;
  std::function<void()> onExecute_;
  std::vector<std::unique_ptr<TLinkRecord>> links_;
};

// The action a widget was linked to, or null.
TAction* ActionOf(Gtk::Widget& widget);

// An owned, ordered set of actions (a window's action list).
class TActionList {
 public:
  TAction& Add(std::string name, std::string caption, std::string hint = {}, std::function<void()> onExecute = {});
  TAction* Find(std::string_view name) const;
  const std::vector<std::unique_ptr<TAction>>& Items() const { return actions_; }

 private:
  std::vector<std::unique_ptr<TAction>> actions_;
};

// Translates what a window shows, in the window's own order: its title, then each action
// of the list (caption, hint), then every widget inside it depth first (menus of menu items
// included). A widget linked to an action is skipped: the action's texts are translated
// instead. For each caption and hint: surrounding spaces removed; an empty text or a lone
// "-" is left alone; the text without access-key marks is translated. Widgets this layer
// does not know are offered to `extra` (e.g. a list's column titles).
void TranslateWindowTexts(Gtk::Widget& window, TActionList* actions,
                          const std::function<std::string(std::string_view)>& translate,
                          const std::function<void(Gtk::Widget&)>& extra = {});

}  // namespace pelmor::toolkit
