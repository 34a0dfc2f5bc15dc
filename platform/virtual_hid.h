// Virtual HID devices (CoreHID's virtual devices on macOS): a device made
// from its properties and report descriptor, activated with a delegate that
// answers the system's get-report and set-report requests, fed input
// reports, and removed from the system when released. Linux
// (platform/linux/): /dev/uhid (UHID_CREATE2 with the descriptor; uinput
// cannot take one). The fake (platform/fake/) records every device and
// report, can fail on request, and lists its live devices as the system's
// game-controller list would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace qs::platform {

enum class HidTransport { Usb, BluetoothLowEnergy };
enum class HidReportType { Input, Output, Feature };

struct HidDeviceProperties {
  std::vector<std::uint8_t> descriptor;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  HidTransport transport = HidTransport::Usb;
  std::string product;
  std::string manufacturer;
  std::uint32_t version = 0;
  std::string serial_number;
  std::string unique_id;
};

// Answers the system's requests for one device, on the device's own thread.
class HidDeviceDelegate {
 public:
  virtual ~HidDeviceDelegate() = default;
  virtual std::vector<std::uint8_t> get_report(HidReportType type, std::optional<std::uint8_t> id,
                                               std::size_t max_size) = 0;
  virtual void set_report(HidReportType type, std::optional<std::uint8_t> id, std::span<const std::uint8_t> data) = 0;
};

// One virtual device; releasing it (destroying the object) removes it.
class VirtualHidDevice {
 public:
  virtual ~VirtualHidDevice() = default;
  virtual Result<void> activate(std::shared_ptr<HidDeviceDelegate> delegate) = 0;
  // One input report, report ID first.
  virtual Result<void> dispatch(std::span<const std::uint8_t> report) = 0;
};

class VirtualHid {
 public:
  virtual ~VirtualHid() = default;
  // The system can present virtual devices at all (macOS 15 or later).
  virtual bool supported() const = 0;
  // This program may present them (the virtual-device entitlement).
  virtual bool entitled() const = 0;
  virtual Result<std::unique_ptr<VirtualHidDevice>> create(const HidDeviceProperties& properties) = 0;
};

// A game controller as the system's controller list shows it.
struct ListedController {
  std::string product_category;  // "Xbox One", "DualShock 4"
  std::vector<std::uint8_t> input_report;  // the last report it was fed (empty: none yet)
};

// The system's current game controllers, in the system's order
// (GameController's controller list on macOS).
class ControllerList {
 public:
  virtual ~ControllerList() = default;
  virtual std::vector<ListedController> controllers() const = 0;
};

}  // namespace qs::platform
