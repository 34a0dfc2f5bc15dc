/*
 * Holds one AppTexts value for the whole process, built on first use, so app_texts returns filled
 * texts even before set_app_texts has run; references already handed out see later assignments.
 */
#include "menubar/services/texts.h"

namespace qs::menubar {
namespace {

AppTexts make_texts() {
  return {"The request timed out. Check your connection and try again.",
          "The host did not answer. Please try again.",
          "The update could not be installed. Download it from " + std::string(kServiceSiteHost) +
              "/download instead."};
}

AppTexts& texts() {
  static AppTexts t = make_texts();
  return t;
}

}  // namespace

void set_app_texts() { texts() = make_texts(); }

const AppTexts& app_texts() { return texts(); }

}  // namespace qs::menubar
