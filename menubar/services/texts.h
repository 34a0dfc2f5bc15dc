// The three process-wide texts every mode of the app shares, set by the
// entry point before the arguments are looked at.
#pragma once

#include <string>
#include <string_view>

namespace qs::menubar {

// The host name of the service's public web site (a build setting).
inline constexpr std::string_view kServiceSiteHost = "quillstone.app";

// What an account or sign-in action says when the app does not run from its
// installed place.
inline constexpr std::string_view kMoveAppText = "Drag Quillstone to Applications first, then open that copy.";

struct AppTexts {
  std::string timeout;         // a host command that timed out
  std::string no_answer;       // a host command that gave no usable answer
  std::string install_update;  // an update that could not be installed
};

// Sets the texts (the entry point's first step).
void set_app_texts();
// The texts; the ones `set_app_texts` sets, also before it ran.
const AppTexts& app_texts();

}  // namespace qs::menubar
