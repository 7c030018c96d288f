#include "gui/window/trimwindow.h"

#include <filesystem>
#include <memory>

#include "gui/formtexts.h"
#include "gui/lang.h"
#include "gui/messagebox.h"
#include "gui/resources.h"
#include "gui/trimdialog.h"
#include "gui/window/appview.h"
#include "gui/window/filechooser.h"
#include "toolkit/actions.h"
#include "toolkit/activation.h"
#include "toolkit/connections.h"
#include "toolkit/dialogborder.h"
#include "toolkit/fixedwidth.h"
#include "toolkit/mainloop.h"

namespace pelmor::gui {

namespace {

// Browse keeps to its 90 px wherever its caption fits there: the theme's padding of a
// button with text (16 px a side) would leave too little room for the caption.
void UseNarrowPadding(Gtk::Button& button) {
  auto css = Gtk::CssProvider::create();
  css->load_from_data("button { padding-left: 8px; padding-right: 8px; }");
  button.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

class TTrimWindow {
 public:
  TTrimWindow(Gtk::Window& owner, TJobRunner& runner, TSettings& settings)
      : model_(runner, settings), dialog_("Trim", owner, true) {}
  // No handler may run once the widgets start going: the folder field, when it has the
  // focus, is told it lost it while the dialog is torn down.
  ~TTrimWindow() {
    connections_.DisconnectAll();
    dialog_.hide();
  }

  bool Run(const TImageItemList& items, TTrimTargetArray& targets) {
    toolkit::UseDialogBorder(dialog_);
    // Sizes are the form's at 96 pixels per inch: 560 wide inside a border of 20, whatever
    // the language. Captions wrap inside that width; nothing widens it.
    const double scale = notes_.ScaleFactor();
    auto px = [scale](int designPixels) { return BoxScale(designPixels, scale); };
    dialog_.set_border_width(px(20));
    Gtk::Box& area = *dialog_.get_content_area();
    area.set_border_width(0);
    area.set_spacing(0);
    column_ = std::make_unique<toolkit::TFixedWidthBox>(px(560));
    area.pack_start(*column_, Gtk::PACK_SHRINK);
    what_.set_xalign(0);
    toolkit::WrapName(what_);  // a long file name breaks where it must, with nothing added
    column_->pack_start(what_, Gtk::PACK_SHRINK);

    // A group's children stand 24 px in from its sides and 20 px from its top and bottom.
    auto group = [&](Gtk::Frame& frame, Gtk::Box& inside, const char* caption, int gap) {
      toolkit::SetCaption(frame, caption);
      frame.set_margin_top(px(gap));
      inside.set_margin_start(px(24));
      inside.set_margin_end(px(24));
      inside.set_margin_top(px(20));
      inside.set_margin_bottom(px(20));
      frame.add(inside);
      column_->pack_start(frame, Gtk::PACK_SHRINK);
    };
    group(output_, outputBox_, "Output", 12);
    copy_.join_group(replace_);
    toolkit::SetCaption(replace_, "Replace each original once verified");
    toolkit::SetCaption(copy_, "Save copies to");
    copy_.set_margin_top(px(10));
    outputBox_.pack_start(replace_, Gtk::PACK_SHRINK);
    outputBox_.pack_start(copy_, Gtk::PACK_SHRINK);
    // The field takes what the row leaves beside Browse: 390 px when its caption fits in 90.
    toolkit::SetCaption(browse_, "Browse...");
    browse_.set_size_request(px(90), -1);
    UseNarrowPadding(browse_);
    folder_.set_width_chars(1);
    folderRow_.set_margin_start(px(20));
    folderRow_.set_margin_top(px(8));
    folderRow_.set_spacing(px(10));
    folderRow_.pack_start(folder_, Gtk::PACK_EXPAND_WIDGET);
    folderRow_.pack_start(browse_, Gtk::PACK_SHRINK);
    outputBox_.pack_start(folderRow_, Gtk::PACK_SHRINK);

    group(options_, optionsBox_, "Options", 14);
    toolkit::SetCaption(verify_, "Verify each output against its original");
    optionsBox_.pack_start(pageSwap_, Gtk::PACK_SHRINK);
    optionsBox_.pack_start(hibernation_, Gtk::PACK_SHRINK);
    optionsBox_.pack_start(verify_, Gtk::PACK_SHRINK);

    UseProgramResources(notes_);
    notes_.Widget().set_size_request(px(560), -1);
    notes_.Widget().set_margin_top(px(14));
    column_->pack_start(notes_.Widget(), Gtk::PACK_SHRINK);

    // OK and Cancel below the notes, at their right edge; the dialog's own button area
    // stays empty and hidden.
    toolkit::SetCaption(ok_, "OK");
    toolkit::SetCaption(cancel_, "Cancel");
    for (Gtk::Button* button : {&ok_, &cancel_}) {
      button->set_size_request(px(75), px(25));
      buttons_.pack_start(*button, Gtk::PACK_SHRINK);
    }
    buttons_.set_spacing(px(8));
    buttons_.set_halign(Gtk::ALIGN_END);
    buttons_.set_margin_top(px(14));
    column_->pack_start(buttons_, Gtk::PACK_SHRINK);
    if (Gtk::Widget* actions = dialog_.get_action_area()->get_parent(); actions && actions != &area) {
      actions->set_no_show_all(true);
      actions->hide();
    }
    ok_.set_can_default(true);

    TranslateForm(dialog_, nullptr);
    toolkit::SetCaption(ok_, Tr("Trim"));
    dialog_.set_title(Tr("Trim"));
    // The notes sum up what the trim would do, and what stands in its way.
    notes_.SetAccessibleName(Tr("Summary"));
    // The option above the field is its label for a screen reader.
    folder_.get_accessible()->set_name(StripAccelerator(toolkit::Caption(copy_)));
    folder_.get_accessible()->add_relationship(Atk::RELATION_LABELLED_BY, copy_.get_accessible());

    // Change handlers do nothing while the window sets its controls itself.
    auto guarded = [this](const char* where, std::function<void()> change) {
      return [this, where, change] {
        if (updating_) return;
        toolkit::Guarded(where, [&] {
          change();
          Show();
        });
      };
    };
    // An option acts when it is clicked, by a person or an assistive tool. The window setting
    // it from the model clicks it too: only a state the model does not have yet is a choice.
    // state is the box whose tick the model holds (of the two choices, the first).
    auto option = [this](Gtk::Button& clicked, Gtk::ToggleButton& state, const char* where,
                         std::function<bool()> held, std::function<void(bool)> hold) {
      connections_ += toolkit::ConnectActivation(clicked, where, [this, &state, held, hold] {
        if (updating_ || state.get_active() == held()) return;
        hold(state.get_active());
        Show();
      });
    };
    for (Gtk::RadioButton* choice : {&replace_, &copy_})
      option(*choice, replace_, "replace", [this] { return model_.Replace(); },
             [this](bool on) { model_.SetReplace(on); });
    connections_ += folder_.signal_changed().connect(guarded("folder", [this] { model_.SetFolderText(folder_.get_text()); }));
    // Enter in the field plans with what is typed first, then presses Trim when it is still
    // enabled (an insensitive default button ignores it).
    folder_.set_activates_default(true);
    connections_ += folder_.signal_activate().connect(guarded("folder done", [this] { model_.FolderEditingDone(); }),
                                                      false);
    connections_ += folder_.signal_focus_out_event().connect([this, done = guarded("folder done", [this] {
                                                model_.FolderEditingDone();
                                              })](GdkEventFocus*) {
      done();
      return false;
    });
    option(pageSwap_, pageSwap_, "page", [this] { return model_.PageSwap(); }, [this](bool on) { model_.SetPageSwap(on); });
    option(hibernation_, hibernation_, "hibernation", [this] { return model_.Hibernation(); },
           [this](bool on) { model_.SetHibernation(on); });
    option(verify_, verify_, "verify", [this] { return model_.VerifyTicked(); }, [this](bool on) { model_.SetVerify(on); });
    // Back from another window: what stood in the way may be gone. Not while OK is being
    // handled: its own questions take the focus and hand it back.
    connections_ += dialog_.property_is_active().signal_changed().connect([this] {
      if (updating_ || accepting_ || !dialog_.is_active()) return;
      toolkit::Guarded("active again", [this] {
        model_.Reactivated();
        Show();
      });
    });
    connections_ += toolkit::ConnectActivation(browse_, "browse", [this] { Browse(); });
    connections_ += toolkit::ConnectActivation(ok_, "ok", [this] { dialog_.response(Gtk::RESPONSE_OK); });
    connections_ += toolkit::ConnectActivation(cancel_, "cancel", [this] { dialog_.response(Gtk::RESPONSE_CANCEL); });
    // Every caption of an option may need more than one line in some language.
    for (Gtk::CheckButton* option : {static_cast<Gtk::CheckButton*>(&replace_), static_cast<Gtk::CheckButton*>(&copy_),
                                     &pageSwap_, &hibernation_, &verify_})
      connections_ += toolkit::WrapCaption(*option);

    model_.Prepare(items);
    Show();
    dialog_.show_all();
    ok_.grab_default();
    ok_.grab_focus();  // Enter trims; a focused option would take the key for itself
    for (;;) {
      // An end signal ends it as if cancelled.
      const int response = toolkit::RunModalDialog(dialog_);
      if (response != Gtk::RESPONSE_OK) {
        connections_.DisconnectAll();
        return false;
      }
      bool accepted = false;
      accepting_ = true;
      toolkit::Guarded("trim", [&] { accepted = model_.Accept(); });
      accepting_ = false;
      Show();
      if (accepted) break;
    }
    connections_.DisconnectAll();
    targets = model_.Targets();
    return true;
  }

 private:
  void Show() {
    updating_ = true;
    what_.set_markup("<b>" + Glib::Markup::escape_text(model_.WhatLabel()) + "</b>");
    replace_.set_active(model_.Replace());
    copy_.set_active(!model_.Replace());
    if (folder_.get_text() != model_.FolderRaw()) folder_.set_text(model_.FolderRaw());
    folder_.set_sensitive(model_.FolderEnabled());
    browse_.set_sensitive(model_.FolderEnabled());
    verify_.set_sensitive(model_.FolderEnabled());
    verify_.set_active(model_.VerifyTicked());
    pageSwap_.set_label(model_.PageSwapCaption());
    pageSwap_.set_active(model_.PageSwap());
    pageSwap_.set_sensitive(model_.PageSwapEnabled());
    hibernation_.set_label(model_.HibernationCaption());
    hibernation_.set_active(model_.Hibernation());
    hibernation_.set_sensitive(model_.HibernationEnabled());
    ok_.set_sensitive(model_.OkEnabled());
    updating_ = false;
    notes_.ShowHtml(model_.NotesPage(notes_.DefaultFontCss()));
  }

  void Browse() {
    Gtk::FileChooserDialog chooser(dialog_, Tr("Folder for the Trimmed Copies"), Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
    FitToWorkArea(chooser, dialog_);
    chooser.add_button(Tr("Cancel"), Gtk::RESPONSE_CANCEL);
    chooser.add_button(Tr("OK"), Gtk::RESPONSE_OK);
    std::error_code ec;
    if (std::filesystem::is_directory(model_.FolderText(), ec)) chooser.set_current_folder(model_.FolderText());
    if (toolkit::RunModalDialog(chooser) != Gtk::RESPONSE_OK) return;
    model_.FolderChosen(chooser.get_filename());
    Show();
  }

  TTrimDialogModel model_;
  Gtk::Dialog dialog_;
  std::unique_ptr<toolkit::TFixedWidthBox> column_;  // everything the dialog shows
  Gtk::Label what_;
  Gtk::Frame output_, options_;
  Gtk::Box outputBox_{Gtk::ORIENTATION_VERTICAL}, optionsBox_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box folderRow_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::RadioButton replace_, copy_;
  Gtk::Entry folder_;
  Gtk::Button browse_;
  Gtk::CheckButton pageSwap_, hibernation_, verify_;
  TAppHtmlView notes_;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Button ok_, cancel_;
  bool updating_ = false;
  bool accepting_ = false;
  toolkit::TConnections connections_;  // last: cut before any widget goes
};

}  // namespace

bool RunTrimWindow(Gtk::Window& owner, TJobRunner& runner, TSettings& settings, const TImageItemList& items,
                   TTrimTargetArray& targets) {
  TTrimWindow window(owner, runner, settings);
  return window.Run(items, targets);
}

}  // namespace pelmor::gui
