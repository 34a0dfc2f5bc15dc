/*
 * Supplies the edition of this build, fixed as the direct download, and turns an edition into its
 * wording for people and for the page.
 */
#include "viewer/app/edition.h"

namespace qs::viewer {

AppEdition edition::detect() { return AppEdition::DirectDownload; }

AppEdition current_edition() {
  static const AppEdition e = edition::detect();
  return e;
}

std::string_view start_line_text(AppEdition e) {
  return e == AppEdition::MicrosoftStore ? "Microsoft Store" : "direct download";
}

std::string_view json_value(AppEdition e) { return e == AppEdition::MicrosoftStore ? "microsoft-store" : "direct"; }

}  // namespace qs::viewer
