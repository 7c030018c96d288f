#include "gui/window/trimwindow.h"

#include <filesystem>

#include "gui/formtexts.h"
#include "gui/lang.h"
#include "gui/resources.h"
#include "gui/trimdialog.h"
#include "gui/window/appview.h"
#include "gui/window/filechooser.h"
#include "toolkit/actions.h"
#include "toolkit/connections.h"
#include "toolkit/dialogborder.h"
#include "toolkit/mainloop.h"

namespace pelmor::gui {

namespace {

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
    dialog_.set_border_width(20);
    Gtk::Box& box = *dialog_.get_content_area();
    box.set_spacing(0);
    what_.set_xalign(0);
    box.pack_start(what_, Gtk::PACK_SHRINK);

    toolkit::SetCaption(output_, "Output");
    output_.set_size_request(560, -1);
    output_.set_margin_top(12);
    outputBox_.set_border_width(20);
    outputBox_.set_margin_start(24);
    outputBox_.set_margin_end(24);
    output_.add(outputBox_);
    copy_.join_group(replace_);
    toolkit::SetCaption(replace_, "Replace each original once verified");
    toolkit::SetCaption(copy_, "Save copies to");
    copy_.set_margin_top(10);
    outputBox_.pack_start(replace_, Gtk::PACK_SHRINK);
    outputBox_.pack_start(copy_, Gtk::PACK_SHRINK);
    folder_.set_size_request(390, -1);
    toolkit::SetCaption(browse_, "Browse...");
    browse_.set_size_request(90, -1);
    folderRow_.set_margin_start(20);
    folderRow_.set_margin_top(8);
    folderRow_.set_spacing(8);
    folderRow_.pack_start(folder_, Gtk::PACK_EXPAND_WIDGET);
    folderRow_.pack_start(browse_, Gtk::PACK_SHRINK);
    outputBox_.pack_start(folderRow_, Gtk::PACK_SHRINK);
    box.pack_start(output_, Gtk::PACK_SHRINK);

    toolkit::SetCaption(options_, "Options");
    options_.set_size_request(560, -1);
    options_.set_margin_top(14);
    optionsBox_.set_border_width(20);
    options_.add(optionsBox_);
    toolkit::SetCaption(verify_, "Verify each output against its original");
    optionsBox_.pack_start(pageSwap_, Gtk::PACK_SHRINK);
    optionsBox_.pack_start(hibernation_, Gtk::PACK_SHRINK);
    optionsBox_.pack_start(verify_, Gtk::PACK_SHRINK);
    box.pack_start(options_, Gtk::PACK_SHRINK);

    UseProgramResources(notes_);
    notes_.Widget().set_size_request(560, -1);
    notes_.Widget().set_margin_top(14);
    notes_.Widget().set_margin_bottom(14);  // clear of the buttons below
    box.pack_start(notes_.Widget(), Gtk::PACK_SHRINK);
    cancel_ = dialog_.add_button("Cancel", Gtk::RESPONSE_CANCEL);
    ok_ = dialog_.add_button("OK", Gtk::RESPONSE_OK);
    toolkit::SetCaption(*cancel_, "Cancel");
    ok_->set_can_default(true);
    dialog_.set_default_response(Gtk::RESPONSE_OK);

    TranslateForm(dialog_, nullptr);
    toolkit::SetCaption(*ok_, Tr("Trim"));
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
    connections_ += replace_.signal_toggled().connect(guarded("replace", [this] { model_.SetReplace(replace_.get_active()); }));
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
    connections_ += pageSwap_.signal_toggled().connect(guarded("page", [this] { model_.SetPageSwap(pageSwap_.get_active()); }));
    connections_ += hibernation_.signal_toggled().connect(
        guarded("hibernation", [this] { model_.SetHibernation(hibernation_.get_active()); }));
    connections_ += verify_.signal_toggled().connect(guarded("verify", [this] { model_.SetVerify(verify_.get_active()); }));
    // Back from another window: what stood in the way may be gone. Not while OK is being
    // handled: its own questions take the focus and hand it back.
    connections_ += dialog_.property_is_active().signal_changed().connect([this] {
      if (updating_ || accepting_ || !dialog_.is_active()) return;
      toolkit::Guarded("active again", [this] {
        model_.Reactivated();
        Show();
      });
    });
    connections_ += browse_.signal_clicked().connect([this] { toolkit::Guarded("browse", [this] { Browse(); }); });

    model_.Prepare(items);
    Show();
    dialog_.show_all();
    ok_->grab_focus();  // Enter trims; a focused option would take the key for itself
    for (;;) {
      const int response = dialog_.run();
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
    ok_->set_sensitive(model_.OkEnabled());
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
    if (chooser.run() != Gtk::RESPONSE_OK) return;
    model_.FolderChosen(chooser.get_filename());
    Show();
  }

  TTrimDialogModel model_;
  Gtk::Dialog dialog_;
  Gtk::Label what_;
  Gtk::Frame output_, options_;
  Gtk::Box outputBox_{Gtk::ORIENTATION_VERTICAL}, optionsBox_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box folderRow_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::RadioButton replace_, copy_;
  Gtk::Entry folder_;
  Gtk::Button browse_;
  Gtk::CheckButton pageSwap_, hibernation_, verify_;
  TAppHtmlView notes_;
  Gtk::Button* ok_ = nullptr;
  Gtk::Button* cancel_ = nullptr;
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
