// Virtual HID devices through /dev/uhid: each device is one open of the
// node with UHID_CREATE2 carrying the report descriptor (uinput cannot take
// a descriptor), input reports as UHID_INPUT2, and a thread per device that
// answers the kernel's get-report and set-report requests through the
// delegate. Releasing the device sends UHID_DESTROY. The node being there
// stands for system support; being allowed to open it for the entitlement.
#pragma once

#include "platform/virtual_hid.h"

namespace qs::platform::linux_impl {

class UhidDevices final : public VirtualHid {
 public:
  bool supported() const override;
  bool entitled() const override;
  Result<std::unique_ptr<VirtualHidDevice>> create(const HidDeviceProperties& properties) override;
};

}  // namespace qs::platform::linux_impl
