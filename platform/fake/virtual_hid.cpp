/*
 * Keeps virtual HID devices as entries in one State, owned jointly by RecordingHid and each device
 * it creates, so a device can outlive its maker. Creating, activating, feeding and destroying a
 * device each update that state under its mutex, append an event and wake wait_until. An entry
 * stays in the live list exactly as long as its device object exists.
 */
#include "platform/fake/virtual_hid.h"

#include <algorithm>

namespace qs::platform::fake {
namespace {

// Looks its entry up by id on each call instead of keeping a pointer, because the live vector
// moves its entries when it grows or when another device goes.
class RecordedDevice final : public VirtualHidDevice {
 public:
  RecordedDevice(std::shared_ptr<RecordingHid::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  ~RecordedDevice() override {
    std::lock_guard l(state_->mu);
    auto& live = state_->live;
    live.erase(std::remove_if(live.begin(), live.end(), [&](const auto& d) { return d.device == id_; }), live.end());
    state_->events.push_back({RecordingHid::EventKind::Released, id_, {}});
    state_->changed.notify_all();
  }
  Result<void> activate(std::shared_ptr<HidDeviceDelegate> delegate) override {
    std::lock_guard l(state_->mu);
    // Ids are unique, so at most one entry matches and the delegate is moved from only once.
    for (auto& d : state_->live)
      if (d.device == id_) d.delegate = std::move(delegate);
    state_->events.push_back({RecordingHid::EventKind::Activated, id_, {}});
    state_->changed.notify_all();
    return {};
  }
  Result<void> dispatch(std::span<const std::uint8_t> report) override {
    std::lock_guard l(state_->mu);
    // A refused report leaves both the last report and the event list as they were.
    if (state_->fail_dispatch) return fail("the device refused the report");
    for (auto& d : state_->live)
      if (d.device == id_) d.last_report.assign(report.begin(), report.end());
    state_->events.push_back({RecordingHid::EventKind::Report, id_, {report.begin(), report.end()}});
    state_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<RecordingHid::State> state_;
  std::uint64_t id_;
};

}  // namespace

// The two gates are only reported here; create does not look at them, so a caller has to ask
// first.
bool RecordingHid::supported() const {
  std::lock_guard l(state_->mu);
  return state_->supported;
}

bool RecordingHid::entitled() const {
  std::lock_guard l(state_->mu);
  return state_->entitled;
}

Result<std::unique_ptr<VirtualHidDevice>> RecordingHid::create(const HidDeviceProperties& properties) {
  std::lock_guard l(state_->mu);
  // A refused creation uses up no id and records no event.
  if (state_->fail_creation) return fail("the system refused the virtual device");
  const auto id = state_->next_device++;
  // The null delegate keeps the device out of controllers() until activate sets one.
  state_->live.push_back({id, properties, nullptr, {}});
  state_->events.push_back({EventKind::Created, id, {}});
  state_->changed.notify_all();
  return std::unique_ptr<VirtualHidDevice>(std::make_unique<RecordedDevice>(state_, id));
}

std::vector<ListedController> RecordingHid::controllers() const {
  std::lock_guard l(state_->mu);
  std::vector<ListedController> out;
  for (const auto& d : state_->live) {
    if (!d.delegate) continue;
    // The vendor id alone picks the category; the product id plays no part.
    std::string category = d.properties.vendor_id == 0x054C   ? "DualShock 4"
                           : d.properties.vendor_id == 0x045E ? "Xbox One"
                                                              : "Unknown";
    out.push_back({std::move(category), d.last_report});
  }
  return out;
}

void RecordingHid::set_gates(bool supported, bool entitled) {
  std::lock_guard l(state_->mu);
  state_->supported = supported;
  state_->entitled = entitled;
}

void RecordingHid::fail_creation(bool fail) {
  std::lock_guard l(state_->mu);
  state_->fail_creation = fail;
}

void RecordingHid::fail_dispatch(bool fail) {
  std::lock_guard l(state_->mu);
  state_->fail_dispatch = fail;
}

std::vector<RecordingHid::Event> RecordingHid::events() const {
  std::lock_guard l(state_->mu);
  return state_->events;
}

std::vector<RecordingHid::Live> RecordingHid::live() const {
  std::lock_guard l(state_->mu);
  return state_->live;
}

bool RecordingHid::wait_until(const std::function<bool(const std::vector<Live>&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock l(state_->mu);
  // The predicate runs with the mutex held, so it must judge by the list it is given: calling
  // live() or events(), or destroying a device, would deadlock. It is tested before the first
  // wait, and a timeout returns its final result.
  return state_->changed.wait_for(l, limit, [&] { return done(state_->live); });
}

}  // namespace qs::platform::fake
