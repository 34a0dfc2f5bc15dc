// Virtual HID devices in memory: every device created, activated, fed and
// released is recorded; live activated devices are listed as the system's
// game controllers ("Xbox One" for Microsoft's vendor id, "DualShock 4" for
// Sony's). Creation, activation and dispatch can be made to fail, and the
// two gates (system support, entitlement) set, so every branch of the app's
// controller path runs in CI.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/virtual_hid.h"

namespace qs::platform::fake {

class RecordingHid final : public VirtualHid, public ControllerList {
 public:
  enum class EventKind { Created, Activated, Report, Released };
  struct Event {
    EventKind kind;
    std::uint64_t device;
    std::vector<std::uint8_t> bytes;  // the report of a Report event
  };
  struct Live {
    std::uint64_t device;
    HidDeviceProperties properties;
    std::shared_ptr<HidDeviceDelegate> delegate;  // null until activated
    std::vector<std::uint8_t> last_report;
  };

  RecordingHid() : state_(std::make_shared<State>()) {}

  bool supported() const override;
  bool entitled() const override;
  Result<std::unique_ptr<VirtualHidDevice>> create(const HidDeviceProperties& properties) override;
  std::vector<ListedController> controllers() const override;

  // Test controls.
  void set_gates(bool supported, bool entitled);
  void fail_creation(bool fail);
  void fail_dispatch(bool fail);

  // Test views.
  std::vector<Event> events() const;
  std::vector<Live> live() const;
  // Waits in real time until `done` holds over the live devices.
  bool wait_until(const std::function<bool(const std::vector<Live>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    bool supported = true;
    bool entitled = true;
    bool fail_creation = false;
    bool fail_dispatch = false;
    std::uint64_t next_device = 1;
    std::vector<Event> events;
    std::vector<Live> live;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qs::platform::fake
