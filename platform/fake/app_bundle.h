// A bundle a test laid out in a folder of its own.
#pragma once

#include "platform/app_bundle.h"

namespace qs::platform::fake {

class FolderBundle final : public AppBundle {
 public:
  explicit FolderBundle(std::string root, std::string version = "0.1.87")
      : root_(std::move(root)), version_(std::move(version)) {}
  std::string root() const override { return root_; }
  std::string short_version() const override { return version_; }

 private:
  std::string root_;
  std::string version_;
};

}  // namespace qs::platform::fake
