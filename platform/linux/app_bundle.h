// The app bundle the running executable sits in: "<bundle>/Contents/MacOS/
// <program>" gives "<bundle>"; an executable outside such a layout is its
// own folder's bundle (whose host agent is then missing, which the app
// reports as a failed start). The version is the first line of
// "<bundle>/Contents/version".
#pragma once

#include "platform/app_bundle.h"

namespace qs::platform::linux_impl {

class ExecutableBundle final : public AppBundle {
 public:
  ExecutableBundle();
  std::string root() const override { return root_; }
  std::string short_version() const override;

 private:
  std::string root_;
};

}  // namespace qs::platform::linux_impl
