#pragma once
// Forms laid out at a design width keep it in every language: a column whose width is
// fixed whatever its children would like, and option captions that wrap inside it rather
// than widen it.
#include <gtkmm.h>

namespace pelmor::toolkit {

// A vertical box exactly `width` pixels wide: its children are given that width and lay
// out for it (a wrapping caption grows taller). Only a child that cannot be that narrow
// (its minimum is wider) makes it wider.
class TFixedWidthBox : public Gtk::Box {
 public:
  explicit TFixedWidthBox(int width);
  int FixedWidth() const { return width_; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;

 private:
  int width_;
};

// The caption of a check box or option wraps at the width the box is given, between words
// and, for a word longer than a line, inside it: now and whenever the caption is set again
// (setting it makes a new label). Cut the connection before the box goes.
sigc::connection WrapCaption(Gtk::CheckButton& box);

// A label that shows a file name or path wraps it between words and, for a word longer than
// a line, inside it, with nothing added where it breaks (Pango would put a hyphen there, a
// character the name does not have). Holds for every text and markup set later.
void WrapName(Gtk::Label& label);

}  // namespace pelmor::toolkit
