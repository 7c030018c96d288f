#include "gui/window/aboutwindow.h"

#include "engine/core/paths.h"
#include "gui/common.h"
#include "gui/formtexts.h"
#include "gui/lang.h"
#include "gui/pages.h"
#include "gui/resources.h"
#include "gui/window/appview.h"
#include "toolkit/dialogborder.h"
#include "toolkit/mainloop.h"

namespace pelmor::gui {

void RunAboutBox(Gtk::Window& owner) {
  Gtk::Dialog dialog("About", owner, true);
  toolkit::UseDialogBorder(dialog);
  dialog.set_border_width(20);
  TAppHtmlView page;
  UseProgramResources(page);
  page.Widget().set_size_request(460, -1);
  dialog.get_content_area()->pack_start(page.Widget(), Gtk::PACK_SHRINK);
  // The web site opens once the click has been handled; a box closed first drops it.
  auto alive = std::make_shared<bool>(true);
  page.Core().OnAnchorClick = [alive](void*, tavra::TTavraElement*, const std::string& url) {
    if (url.find("pelmor:website") == std::string::npos) return;
    Glib::signal_idle().connect_once([alive] {
      if (*alive) OpenLinkUrl(ProductWebsiteUrl);
    });
  };
  TranslateForm(dialog, nullptr);
  dialog.set_title(Tr("About"));
  page.SetAccessibleName(Tr("About"));
  page.ShowHtml(AboutHtml(page.DefaultFontCss(), PortableBuild));
  dialog.show_all();
  toolkit::RunModalDialog(dialog);  // Escape, the close button and an end signal end it
  *alive = false;
}

}  // namespace pelmor::gui
