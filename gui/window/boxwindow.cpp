/*
 * Shows one message box as a modal GTK dialog and returns the answer. The box model decides which
 * button counts, what a press or close means and which message is shown, while the window gathers
 * the inputs and draws. Run() builds the widgets, sizes them with Arrange(), then loops until
 * Finish() sets done_. Presses, keys, close requests and input changes go through the model, and a
 * rejected answer or changed message comes back as a page rebuilt by BuildPage(). Controls must
 * all exist before Arrange(), since it measures them and uses the height they add up to.
 */
#include "gui/window/boxwindow.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "gui/common.h"
#include "gui/lang.h"
#include "gui/resources.h"
#include "gui/window/appview.h"
#include "tavra/document/document.h"
#include "toolkit/actions.h"
#include "toolkit/activation.h"
#include "toolkit/connections.h"
#include "toolkit/control.h"
#include "toolkit/dialogborder.h"
#include "toolkit/luminance.h"
#include "toolkit/mainloop.h"

namespace pelmor::gui {

namespace {

// The message view: a page view whose height is capped, scrolling past the cap.
class TBoxView : public TAppHtmlView {
 public:
  // Logical pixels. A MaxHeight of zero means no cap.
  int MaxHeight = 0, MinHeight = 0;
  // The whole page's height before the cap or the minimum is applied; Arrange() widens the box by
  // this, not by the visible height.
  int ContentPixels = 0;
  bool Scrolling = false;

  // Lays the page out for a width (logical pixels) and sizes the view: the content's
  // height, capped at MaxHeight (then it scrolls), never under MinHeight.
  void FitBox(int width) {
    // Stored even when there is no document yet, so that LayoutWidth() can give the first page its
    // width.
    width_ = width;
    tavra::TTavraDocument* document = GetDocument();
    if (!document) return;
    const double scale = ScaleFactor();
    // The page is laid out in CSS pixels and the widget sized in logical ones: a width of 660 at
    // scale 1.5 is laid out as 440, and a content height of 100.5 comes back as 150.75, rounded up
    // to 151 so the last line is not cut.
    document->Layout(static_cast<float>(std::lround(width / scale)));
    ContentPixels = static_cast<int>(std::ceil(document->GetContentHeight() * scale));
    Scrolling = MaxHeight > 0 && MaxHeight < ContentPixels;
    // With a cap of 300, content of 500 gives 300 and scrolls; with a minimum of 200, content of
    // 120 gives 200. A minimum above the cap wins.
    const int height = std::max(MinHeight, Scrolling ? MaxHeight : ContentPixels);
    Widget().set_size_request(width, std::max(1, height));
  }
  int LayoutWidth() const { return width_; }

 protected:
  void MouseWheel(const pelmor::toolkit::TMouseEvent& e, double dx, double dy) override {
    // A short message swallows the wheel; Ctrl never zooms a box.
    if (!Scrolling || (e.Modifiers & pelmor::toolkit::mkCtrl)) return;
    // Names the base class to get past TAppHtmlView, whose own wheel handler does nothing.
    tavra::TTavraHtmlViewBase::MouseWheel(e, dx, dy);
  }
  void Resized(int width, int height) override {
    // Goes past TAppHtmlView's version, as the height here is set by FitBox() with its cap and
    // minimum.
    tavra::TTavraHtmlView::Resized(width, height);
    // FitBox() asks for a new size and so can lead back here; fitting only when the width differs
    // stops that from repeating. A width of 1 is what GTK gives a widget before its real
    // allocation.
    if (width > 1 && width != width_) FitBox(width);
  }

 private:
  int width_ = 0;
};

// Picks the window to centre on: the active one among visible, normal, unminimised windows, else
// the first such window in GTK's list, else null.
Gtk::Window* UsableOwner() {
  Gtk::Window* fallback = nullptr;
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
    if (!w->get_visible() || w->get_type_hint() != Gdk::WINDOW_TYPE_HINT_NORMAL) continue;
    auto gdk = w->get_window();
    if (gdk && (gdk->get_state() & Gdk::WINDOW_STATE_ICONIFIED)) continue;
    if (w->is_active()) return w;
    if (!fallback) fallback = w;
  }
  return fallback;
}

// Tries the owner's monitor, then the primary one, then the first, and falls back to 1024 by 768.
// An owner that is not realized has no Gdk window and is passed over; some displays report no
// primary monitor.
Gdk::Rectangle WorkArea(Gtk::Window* owner) {
  auto display = Gdk::Display::get_default();
  Glib::RefPtr<Gdk::Monitor> monitor;
  if (owner && owner->get_window()) monitor = display->get_monitor_at_window(owner->get_window());
  if (!monitor) monitor = display->get_primary_monitor();
  if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
  Gdk::Rectangle area(0, 0, 1024, 768);
  if (monitor) monitor->get_workarea(area);
  return area;
}

// How often a box asks whether its question was withdrawn.
constexpr unsigned kWithdrawnCheckMs = 200;

// Serves a single Run(): the widgets are filled in there, and done_ is not reset afterwards.
class TBoxWindow {
 public:
  TBoxWindow(const TBoxRequest& request, const TBoxValidateEvent& onValidate) : model_(request, onValidate) {}
  // Radio buttons leaving their group and an edit losing the focus still signal while the
  // widgets go: no handler may reach the box by then.
  ~TBoxWindow() { connections_.DisconnectAll(); }

  // Builds, shows and waits. Returns the model's result, with Button set to -1 when the question
  // was withdrawn.
  TBoxResult Run() {
    owner_ = UsableOwner();
    const TBoxRequest& request = model_.Request();
    std::string title = request.Title;
    if (title.empty()) title = BoxSetup().Title;
    if (title.empty()) title = "Tallowbrook Pellimor";
    dialog_.set_title(title);
    dialog_.set_modal(true);
    dialog_.set_deletable(model_.HasCloseBox());
    toolkit::UseDialogBorder(dialog_, model_.HasCloseBox());
    if (owner_) dialog_.set_transient_for(*owner_);
    dialog_.set_position(owner_ ? Gtk::WIN_POS_CENTER_ON_PARENT : Gtk::WIN_POS_CENTER);
    scale_ = view_.ScaleFactor();

    auto* area = dialog_.get_content_area();
    body_.set_border_width(20);
    body_.set_spacing(0);
    area->pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
    UseProgramResources(view_);
    // The icons are registered before Arrange() loads the page that may refer to them by name.
    for (int kind = 0; kind < kBoxKindCount; ++kind) {
      const std::string svg = BoxIconSvg(kind);
      if (!svg.empty()) view_.AddImage(BoxIconName(kind), svg);
    }
    view_.Core().OnAnchorClick = [](void*, tavra::TTavraElement*, const std::string& url) {
      if (BoxSetup().OpenUrl) BoxSetup().OpenUrl(url);
      else OpenLinkUrl(url);
    };
    view_.SetAccessibleName(model_.MessageName());
    body_.pack_start(view_.Widget(), Gtk::PACK_SHRINK);
    belowHeight_ = 0;
    // Options, edits and the check box sit under the message, indented past the icon.
    const int indent = model_.Indent();
    Gtk::RadioButton::Group group;
    for (size_t i = 0; i < request.Options.size(); ++i) {
      auto radio = std::make_unique<Gtk::RadioButton>(group);
      toolkit::SetCaption(*radio, request.Options[i]);
      radio->set_active(static_cast<int32_t>(i) == request.SelectedOption);
      if (request.SelectedOption < 0 && i == 0) radio->set_active(false);
      Place(*radio, i == 0 ? 12 : 4, indent);
      connections_ += toolkit::ConnectActivation(*radio, "box option", [this] { InputChanged(); });
      radios_.push_back(std::move(radio));
    }
    for (size_t i = 0; i < request.Inputs.size(); ++i) {
      const TBoxInput& input = request.Inputs[i];
      auto edit = std::make_unique<Gtk::Entry>();
      // Set before the change handler is connected, so the starting value does not count as an
      // edit by the user.
      edit->set_text(input.Value);
      edit->set_visibility(!input.Password);
      // Enter in an edit presses the dialog's default button, which is why defaultButton is made
      // able to be the default and grabs it below.
      edit->set_activates_default(true);
      if (!input.Caption.empty()) {
        auto label = std::make_unique<Gtk::Label>();
        toolkit::SetCaption(*label, input.Caption);
        label->set_line_wrap(true);
        label->set_xalign(0);
        label->set_mnemonic_widget(*edit);
        Place(*label, 12, indent);
        Place(*edit, 4, indent);
        labels_.push_back(std::move(label));
      } else {
        Place(*edit, 12, indent);
      }
      connections_ += edit->signal_changed().connect([this] { toolkit::Guarded("box edit", [this] { InputChanged(); }); });
      edits_.push_back(std::move(edit));
    }
    if (!request.CheckText.empty()) {
      check_ = std::make_unique<Gtk::CheckButton>();
      toolkit::SetCaption(*check_, request.CheckText);
      check_->set_active(request.Checked);
      Place(*check_, 12, indent);
    }
    // Buttons run from right to left by index; the row is packed from the right.
    buttonRow_.set_spacing(static_cast<int>(std::lround(8 * scale_)));
    buttonRow_.set_margin_top(18);
    buttonRow_.set_halign(Gtk::ALIGN_END);
    body_.pack_start(buttonRow_, Gtk::PACK_SHRINK);
    const int count = static_cast<int>(model_.Captions().size());
    for (int i = 0; i < count; ++i) {
      auto button = std::make_unique<Gtk::Button>();
      toolkit::SetCaption(*button, model_.ButtonCaption(i));
      button->set_size_request(88, 26);
      connections_ += toolkit::ConnectActivation(*button, "box button", [this, i] { Pressed(i); });
      // Packing from the end puts index 0 rightmost: three buttons read 2, 1, 0 from left to
      // right.
      buttonRow_.pack_end(*button, Gtk::PACK_SHRINK);
      buttons_.push_back(std::move(button));
    }
    // The button row does not go through Place(), so its share of the height is added here as a
    // fixed amount.
    belowHeight_ += 64;
    // The model must supply at least one caption and a default index within them.
    Gtk::Button& defaultButton = *buttons_[model_.DefaultButton()];
    defaultButton.set_can_default(true);

    // Returning true keeps GTK from destroying the dialog; whether the box may close is the
    // model's decision.
    connections_ += dialog_.signal_delete_event().connect([this](GdkEventAny*) {
      toolkit::Guarded("box close", [this] { CloseRequested(); });
      return true;
    });
    // The false connects this ahead of GTK's own handling, so the box sees Escape, the shortcut
    // and Ctrl+C before the focused widget does.
    connections_ += dialog_.signal_key_press_event().connect([this](GdkEventKey* e) { return KeyPressed(e); }, false);
    if (request.Withdrawn) {
      // The timer runs inside the modal loop and removes itself once done_ is set, as its return
      // value then turns false.
      connections_ += Glib::signal_timeout().connect(
          [this] {
            toolkit::Guarded("box withdrawn", [this] {
              if (!done_ && model_.Request().Withdrawn()) {
                withdrawn_ = true;
                Finish();
              }
            });
            return !done_;
          },
          kWithdrawnCheckMs);
    }

    Arrange();
    // Moved to a screen of another density (or its resolution changed): the message is
    // laid out again for it.
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(dialog_.gobj()));
    // A plain GObject handler holding this, which connections_ does not cover; it must be
    // disconnected by hand before the window goes, because the screen outlives it.
    const gulong resolutionHandler = g_signal_connect(screen, "notify::resolution", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
      static_cast<TBoxWindow*>(self)->Rescaled();
    }), this);
    sigc::connection scaleChanged = view_.Widget().property_scale_factor().signal_changed().connect([this] { Rescaled(); });
    dialog_.show_all();
    defaultButton.grab_default();
    // Focus: the first edit, else the checked option, else the default button.
    if (!edits_.empty()) edits_.front()->grab_focus();
    else if (Gtk::RadioButton* checked = CheckedRadio()) checked->grab_focus();
    else defaultButton.grab_focus();
    // A response ends one run; only a decided box ends the loop, or an end signal, which
    // leaves the answer of a box closed without a press: its cancel button's.
    while (!done_ && !toolkit::LoopsEnded()) toolkit::RunModalDialog(dialog_);
    connections_.DisconnectAll();
    g_signal_handler_disconnect(screen, resolutionHandler);
    scaleChanged.disconnect();
    dialog_.hide();
    TBoxResult result = model_.Result();
    if (withdrawn_) result.Button = -1;
    return result;
  }

 private:
  // Adds a control under the message and its natural height and gap to belowHeight_, from which
  // Arrange() works out how much height the message may take.
  void Place(Gtk::Widget& widget, int gap, int indent) {
    widget.set_margin_top(gap);
    widget.set_margin_start(indent);
    body_.pack_start(widget, Gtk::PACK_SHRINK);
    int minimum = 0, natural = 0;
    widget.get_preferred_height(minimum, natural);
    belowHeight_ += natural + gap;
  }

  Gtk::RadioButton* CheckedRadio() {
    for (auto it = radios_.rbegin(); it != radios_.rend(); ++it)
      if ((*it)->get_active()) return it->get();
    return nullptr;
  }

  // Option keeps the model's default when no radio button is active. Values follow the order of
  // the request's inputs, and a box without a check box reports it unchecked.
  TBoxModel::TInputs Inputs() {
    TBoxModel::TInputs inputs;
    for (size_t i = 0; i < radios_.size(); ++i)
      if (radios_[i]->get_active()) inputs.Option = static_cast<int32_t>(i);
    for (auto& edit : edits_) inputs.Values.push_back(edit->get_text());
    inputs.Checked = check_ && check_->get_active();
    return inputs;
  }

  // Reloads the page from the model's current message, so an error takes its place the same way.
  // It lays out at the last fitted width, so FitBox() must have run once before.
  void BuildPage() {
    double pixels = 0;
    std::string family;
    pelmor::toolkit::TRgba text;
    view_.FontInfo(pixels, family, text);
    // Clamps a colour part to 0..1 and maps it to 0..255: 0.5 gives 127.5, rounded to 128.
    auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    const std::string css = DefaultFontCss(static_cast<int>(std::lround(pixels)), family, byte(text.Red),
                                           byte(text.Green), byte(text.Blue));
    // Left to the box: the colour its page shows decides.
    const tavra::TTavraWebColor face = view_.GetBackgroundColor();
    const bool dark = BoxSetup().ColorScheme == TBoxColorScheme::Dark ||
                      (BoxSetup().ColorScheme == TBoxColorScheme::Auto &&
                       toolkit::IsDarkColor(face.Red, face.Green, face.Blue));
    view_.Core().SetColorScheme(dark ? tavra::TTavraColorScheme::pcsDark : tavra::TTavraColorScheme::pcsLight);
    view_.LoadHtml(BoxPageHtml(model_.MessageHtml(), css), "");
    view_.FitBox(view_.LayoutWidth());
    // A screen reader names the box by its caption and reads its message (or the error
    // shown in its place) as its description.
    std::string message = view_.PlainText();
    // Trims the ends: for a line break, a space, "Save?" and another space, first is 2 and the
    // last kept position 6, so five characters remain. A blank message becomes empty.
    const size_t first = message.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) message.clear();
    else message = message.substr(first, message.find_last_not_of(" \t\r\n") - first + 1);
    dialog_.get_accessible()->set_name(dialog_.get_title());
    dialog_.get_accessible()->set_description(message);
  }

  // Only a message that scrolls is a stop of the keyboard: its keys scroll it.
  void KeyboardScrolling() {
    view_.Widget().set_can_focus(view_.Scrolling);
    view_.SetTabStop(view_.Scrolling);
  }

  // Chooses the width from the controls and the screen, then fits the message and widens the box
  // if it is long.
  void Arrange() {
    const Gdk::Rectangle work = WorkArea(owner_);
    int buttonsWidth = 0;
    for (auto& button : buttons_) {
      int minimum = 0, natural = 0;
      button->get_preferred_width(minimum, natural);
      // The same 88 minimum that each button was given as its size request.
      buttonsWidth += std::max(natural, 88);
    }
    // One gap fewer than there are buttons: three at scale 1.5 add two gaps of 12.
    buttonsWidth += static_cast<int>(std::lround(8 * scale_)) * (static_cast<int>(buttons_.size()) - 1);
    int optionsWidth = 0;
    for (auto& radio : radios_) {
      int minimum = 0, natural = 0;
      radio->get_preferred_width(minimum, natural);
      optionsWidth = std::max(optionsWidth, natural);
    }
    if (check_) {
      int minimum = 0, natural = 0;
      check_->get_preferred_width(minimum, natural);
      optionsWidth = std::max(optionsWidth, natural);
    }
    const int available = work.get_width() - BoxScale(56, scale_);
    const int wanted = std::max({BoxScale(440, scale_), BoxScale(model_.Indent(), scale_) + optionsWidth, buttonsWidth});
    view_.MaxHeight = BoxViewMaxHeight(work.get_height(), belowHeight_, scale_);
    view_.MinHeight = 0;
    // The screen limits the width, but never below the button row: wanted 440, available 400 and
    // buttons 420 give 420.
    int width = std::min(wanted, std::max(buttonsWidth, available));
    // Gives the view its width before BuildPage(), which reads it back through LayoutWidth().
    view_.FitBox(width);
    BuildPage();
    // Long messages get wider boxes, at most twice.
    const int targets[] = {BoxScale(560, scale_), BoxScale(720, scale_)};
    // Stops as soon as the content is short enough, and never narrows the box. With targets of 560
    // and 720 and 600 available, a long message at 440 is tried at 560 and then at 600.
    for (int target : targets) {
      if (view_.ContentPixels <= BoxScale(160, scale_)) break;
      target = std::min(target, available);
      if (width >= target) continue;
      width = target;
      view_.FitBox(width);
    }
    // Only after the last fit, since a wider box may no longer need to scroll.
    KeyboardScrolling();
  }

  // Keeps the width and refits the message under a new cap; the control heights counted in
  // belowHeight_ are not measured again.
  void Rescaled() {
    toolkit::Guarded("box rescaled", [this] {
      scale_ = view_.ScaleFactor();
      buttonRow_.set_spacing(static_cast<int>(std::lround(8 * scale_)));
      view_.MaxHeight = BoxViewMaxHeight(WorkArea(owner_).get_height(), belowHeight_, scale_);
      BuildPage();
      KeyboardScrolling();
    });
  }

  // The model judges the press with the current inputs. A rejected one leaves the box open with
  // the error in the page, and focus then names the edit to return to, or is negative for none.
  void Pressed(int index) {
    int focus = -1;
    switch (model_.Press(index, Inputs(), focus)) {
      case TBoxModel::TPress::Closed:
      case TBoxModel::TPress::ClosedCancelled:
        Finish();
        break;
      case TBoxModel::TPress::Rejected:
        view_.MinHeight = view_.Widget().get_allocated_height();  // never shrinks while the error shows
        BuildPage();
        if (focus >= 0 && focus < static_cast<int>(edits_.size())) edits_[focus]->grab_focus();
        break;
    }
  }

  // Like a press, but for the window's close request: a refusal shows the rebuilt page and keeps
  // the box open.
  void CloseRequested() {
    int focus = -1;
    if (model_.CloseRequested(Inputs(), focus)) {
      Finish();
    } else {
      view_.MinHeight = view_.Widget().get_allocated_height();
      BuildPage();
      if (focus >= 0 && focus < static_cast<int>(edits_.size())) edits_[focus]->grab_focus();
    }
  }

  // Runs on every change of an edit's text, so the page is reloaded only when the model asks for
  // it.
  void InputChanged() {
    if (model_.InputChanged()) BuildPage();
  }

  // done_ goes first: the response ends the current dialog run, and the loop in Run() then tests
  // done_ to decide whether to start another. The response code itself is not read.
  void Finish() {
    done_ = true;
    dialog_.response(Gtk::RESPONSE_OK);
  }

  bool KeyPressed(GdkEventKey* e) {
    bool handled = false;
    toolkit::Guarded("box key", [&] {
      const bool ctrl = (e->state & (GDK_CONTROL_MASK | GDK_META_MASK)) && !(e->state & GDK_MOD1_MASK);
      // Tested first, so a request may use Escape or Ctrl+C as its own shortcut.
      if (IsShortcut(e)) {
        Pressed(model_.Request().ShortcutButton);
        handled = true;
      } else if (e->keyval == GDK_KEY_Escape) {
        Pressed(model_.CancelButton());
        handled = true;
      } else if (ctrl && (e->keyval == GDK_KEY_c || e->keyval == GDK_KEY_C)) {
        auto* entry = dynamic_cast<Gtk::Entry*>(dialog_.get_focus());
        int start = 0, end = 0;
        // Leaves handled false, so the key goes on to the edit, which copies its own selection.
        if (entry && entry->get_selection_bounds(start, end)) return;  // the edit copies
        toolkit::SetClipboardText(CopyText());
        handled = true;
      }
    });
    return handled;
  }

  bool IsShortcut(const GdkEventKey* e) const {
    const TBoxRequest& request = model_.Request();
    if (request.ShortcutKey.empty() || request.ShortcutButton < 0 ||
        request.ShortcutButton >= static_cast<int>(buttons_.size()))
      return false;
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    gtk_accelerator_parse(request.ShortcutKey.c_str(), &key, &mods);
    // Drops Caps Lock and Num Lock from the state. For "<Control>d", Ctrl+D matches with Caps Lock
    // on, since both keys are lowered, but Ctrl+Shift+D does not, because the modifiers must be
    // equal. Text that does not parse leaves key at 0 and matches nothing.
    const guint held = e->state & gtk_accelerator_get_default_mod_mask();
    return key != 0 && gdk_keyval_to_lower(e->keyval) == gdk_keyval_to_lower(key) && held == guint(mods);
  }

  // Gathers captions only; what was typed into the edits is not part of the copied text.
  std::string CopyText() {
    TBoxStrings controls;
    for (auto& radio : radios_) controls.push_back(StripAccelerator(toolkit::Caption(*radio)));
    for (auto& label : labels_) controls.push_back(StripAccelerator(toolkit::Caption(*label)));
    if (check_) controls.push_back(StripAccelerator(toolkit::Caption(*check_)));
    TBoxStrings buttons;
    // Backwards, to list the buttons in their order on screen from left to right.
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) buttons.push_back(toolkit::Caption(**it));
    // Text the person selected in the message is what they meant to copy.
    std::string selected;
    if (const tavra::TTavraDocument* document = view_.GetDocument()) document->GetSelectedText(selected);
    return BoxCopyText(selected, dialog_.get_title(), view_.PlainText(), controls, buttons);
  }

  TBoxModel model_;
  Gtk::Dialog dialog_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL};
  TBoxView view_;
  std::vector<std::unique_ptr<Gtk::RadioButton>> radios_;
  std::vector<std::unique_ptr<Gtk::Label>> labels_;
  std::vector<std::unique_ptr<Gtk::Entry>> edits_;
  std::unique_ptr<Gtk::CheckButton> check_;
  Gtk::Box buttonRow_{Gtk::ORIENTATION_HORIZONTAL};
  std::vector<std::unique_ptr<Gtk::Button>> buttons_;
  // Not owned; null when no window was fit to be the parent.
  Gtk::Window* owner_ = nullptr;
  double scale_ = 1;
  // Height taken by everything under the message, summed while Run() adds the controls.
  int belowHeight_ = 0;
  bool done_ = false;
  bool withdrawn_ = false;
  toolkit::TConnections connections_;  // last: cut before any widget goes
};

}  // namespace

// The window lives on this call's stack, so it and its widgets are gone by the time the caller has
// the result.
TBoxResult PresentBoxWindow(const TBoxRequest& request, const TBoxValidateEvent& onValidate) {
  TBoxWindow window(request, onValidate);
  return window.Run();
}

void UseBoxWindows() { SetMessageBoxPresenter(PresentBoxWindow); }

}  // namespace pelmor::gui
