/*
 * Holds a column at its design width by answering GTK's width requests with that width, and makes
 * captions wrap so that their own minimum stays small enough to fit.
 */
#include "toolkit/fixedwidth.h"

#include <algorithm>

#include "toolkit/mainloop.h"

namespace pelmor::toolkit {

TFixedWidthBox::TFixedWidthBox(int width) : Gtk::Box(Gtk::ORIENTATION_VERTICAL), width_(width) {}

void TFixedWidthBox::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // Natural is replaced too, so a child's wish for more is dropped: with width_ 300, children
  // asking 120 to 500 give 300, while a minimum of 340 gives 340.
  minimum = natural = std::max(minimum, width_);
}

void TFixedWidthBox::get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_for_height_vfunc(height, minimum, natural);
  minimum = natural = std::max(minimum, width_);
}

namespace {

void WrapLabel(Gtk::CheckButton& box) {
  auto* label = dynamic_cast<Gtk::Label*>(box.get_child());
  if (!label) return;
  label->set_line_wrap(true);
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label->set_xalign(0);
}

}  // namespace

sigc::connection WrapCaption(Gtk::CheckButton& box) {
  WrapLabel(box);
  // Notified once the new label is in place.
  return box.property_label().signal_changed().connect([&box] { Guarded("wrap caption", [&box] { WrapLabel(box); }); });
}

void WrapName(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // The label's own attributes stay under whatever markup sets.
  PangoAttrList* attributes = pango_attr_list_new();
  // A new attribute spans the whole text by default, so it also covers longer text set later.
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(label.gobj(), attributes);
  pango_attr_list_unref(attributes);
}

}  // namespace pelmor::toolkit
