/*
 * Keeps a table of open gamepad devices and turns the state libevdev holds for them into button
 * and axis values. Pumping drains each device's events, which updates that state, drops devices
 * that fail and then rescans the folder for new ones. The getters only look at the stored state,
 * so values change only through pumping. A path and inode pair identifies a device file, so files
 * already open or already rejected are not opened again. Controller identifiers come from a
 * counter, so a controller that returns gets a new one.
 */
#include "platform/linux/evdev_game_controllers.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qs::platform::linux_impl {

// Owns an open device file and the libevdev handle that reads it. Either may be unset when opening
// stopped halfway, so the destructor tests both, and it frees the handle before closing the
// descriptor under it.
struct EvdevGameControllers::Device {
  std::string path;
  std::uint64_t inode = 0;
  int fd = -1;
  libevdev* dev = nullptr;

  ~Device() {
    if (dev != nullptr) libevdev_free(dev);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The key code of each standard button (BTN_NORTH and BTN_WEST name the
// face positions; BTN_X and BTN_Y are the same codes under older names).
constexpr unsigned kButtonCodes[kPadButtons] = {
    BTN_SOUTH, BTN_EAST,   BTN_WEST,   BTN_NORTH,     BTN_TL,        BTN_TR,        BTN_TL2,        BTN_TR2,  BTN_SELECT,
    BTN_START, BTN_THUMBL, BTN_THUMBR, BTN_DPAD_UP,   BTN_DPAD_DOWN, BTN_DPAD_LEFT, BTN_DPAD_RIGHT, BTN_MODE,
};

// Indexed by PadAxis, so the order must match the enum's.
constexpr unsigned kAxisCodes[kPadAxes] = {ABS_X, ABS_Y, ABS_RX, ABS_RY};

// The absolute value scaled from its range onto [low, high].
std::optional<double> scaled(const libevdev* dev, unsigned code, double low, double high) {
  if (!libevdev_has_event_code(dev, EV_ABS, code)) return std::nullopt;
  const input_absinfo* info = libevdev_get_abs_info(dev, code);
  // An empty range would divide by zero below, so such an axis counts as missing.
  if (info == nullptr || info->maximum <= info->minimum) return std::nullopt;
  const double t = (static_cast<double>(libevdev_get_event_value(dev, EV_ABS, code)) - info->minimum) /
                   (static_cast<double>(info->maximum) - info->minimum);
  // low may be the larger end, which reverses the direction, so the bounds are sorted for the
  // clamp. With a range of 0 to 255, low 1 and high -1, the value 0 gives 1 and 255 gives -1.
  return std::clamp(low + t * (high - low), std::min(low, high), std::max(low, high));
}

std::optional<double> key(const libevdev* dev, unsigned code) {
  if (!libevdev_has_event_code(dev, EV_KEY, code)) return std::nullopt;
  return libevdev_get_event_value(dev, EV_KEY, code) != 0 ? 1.0 : 0.0;
}

// The hat axis pointing the given way: 1 when pressed that way.
std::optional<double> hat(const libevdev* dev, unsigned code, int direction) {
  if (!libevdev_has_event_code(dev, EV_ABS, code)) return std::nullopt;
  const int v = libevdev_get_event_value(dev, EV_ABS, code);
  return (direction < 0 ? v < 0 : v > 0) ? 1.0 : 0.0;
}

}  // namespace

// Only the bottom face button is required; a device without sticks or triggers still counts.
bool is_gamepad(const libevdev* dev) {
  return libevdev_has_event_code(dev, EV_KEY, BTN_SOUTH) || libevdev_has_event_code(dev, EV_KEY, BTN_GAMEPAD);
}

// Triggers and the D-pad are read from their absolute axes first, which keeps a trigger's analog
// travel. A device without a usable axis falls back to the key code, which gives just 0 or 1.
std::optional<double> read_button(const libevdev* dev, PadButton button) {
  const auto index = static_cast<std::size_t>(button);
  if (index >= kPadButtons) return std::nullopt;
  switch (button) {
    case PadButton::LeftTrigger:
      if (auto v = scaled(dev, ABS_Z, 0.0, 1.0)) return v;
      break;
    case PadButton::RightTrigger:
      if (auto v = scaled(dev, ABS_RZ, 0.0, 1.0)) return v;
      break;
    case PadButton::DpadUp:
      if (auto v = hat(dev, ABS_HAT0Y, -1)) return v;
      break;
    case PadButton::DpadDown:
      if (auto v = hat(dev, ABS_HAT0Y, 1)) return v;
      break;
    case PadButton::DpadLeft:
      if (auto v = hat(dev, ABS_HAT0X, -1)) return v;
      break;
    case PadButton::DpadRight:
      if (auto v = hat(dev, ABS_HAT0X, 1)) return v;
      break;
    default:
      break;
  }
  return key(dev, kButtonCodes[index]);
}

std::optional<double> read_axis(const libevdev* dev, PadAxis axis) {
  const auto index = static_cast<std::size_t>(axis);
  if (index >= kPadAxes) return std::nullopt;
  // evdev's Y grows downwards.
  const bool y = axis == PadAxis::LeftY || axis == PadAxis::RightY;
  // Swapped ends turn the Y axis over: the device's minimum, stick up, becomes 1.
  return scaled(dev, kAxisCodes[index], y ? 1.0 : -1.0, y ? -1.0 : 1.0);
}

EvdevGameControllers::EvdevGameControllers(std::filesystem::path folder) : folder_(std::move(folder)) {}
EvdevGameControllers::~EvdevGameControllers() = default;

Result<std::unique_ptr<EvdevGameControllers>> EvdevGameControllers::open(std::filesystem::path folder) {
  std::error_code ec;
  // A trial listing reports an unreadable folder as an error here, since rescan quietly treats it
  // as holding no devices.
  std::filesystem::directory_iterator probe(folder, ec);
  if (ec) return fail(folder.string() + ": " + ec.message());
  auto pads = std::unique_ptr<EvdevGameControllers>(new EvdevGameControllers(std::move(folder)));
  pads->rescan();
  return pads;
}

// Only adds devices; removing them is left to pump, which sees their read errors.
void EvdevGameControllers::rescan() {
  std::error_code ec;
  std::set<std::pair<std::string, std::uint64_t>> present;
  for (auto it = std::filesystem::directory_iterator(folder_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("event", 0) != 0) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    // The inode is part of the key because a newly plugged device can take over an old path.
    const std::pair<std::string, std::uint64_t> key{it->path().string(), static_cast<std::uint64_t>(st.st_ino)};
    present.insert(key);
    if (skipped_.contains(key)) continue;
    const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) {
      return d.second->path == key.first && d.second->inode == key.second;
    });
    if (known) continue;

    auto device = std::make_unique<Device>();
    device->path = key.first;
    device->inode = key.second;
    // Non-blocking reads let pump stop when no event is waiting instead of hanging on an idle
    // controller.
    device->fd = ::open(key.first.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The order matters: the handle needs an open descriptor and the gamepad test needs a handle.
    // On failure, the unique_ptr releases whatever was opened.
    if (device->fd < 0 || libevdev_new_from_fd(device->fd, &device->dev) != 0 || !is_gamepad(device->dev)) {
      skipped_.insert(key);
      continue;
    }
    devices_.emplace(next_++, std::move(device));
  }
  // Forget skipped files that went away, so a new device reusing the name
  // and inode is looked at again.
  std::erase_if(skipped_, [&](const auto& k) { return !present.contains(k); });
}

void EvdevGameControllers::pump() {
  for (auto it = devices_.begin(); it != devices_.end();) {
    libevdev* dev = it->second->dev;
    bool gone = false;
    unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
    for (;;) {
      input_event ev{};
      // The event itself is not used; fetching it is what brings libevdev's stored values up to
      // date.
      const int rc = libevdev_next_event(dev, flags, &ev);
      if (rc == LIBEVDEV_READ_STATUS_SYNC) {
        // Dropped events: read the device's resynchronised state.
        flags = LIBEVDEV_READ_FLAG_SYNC;
        continue;
      }
      if (rc == LIBEVDEV_READ_STATUS_SUCCESS) continue;
      // In sync mode -EAGAIN only means that the resynchronisation is complete, so normal reading
      // resumes. In normal mode it means the queue is empty and ends the loop.
      if (rc == -EAGAIN && flags == LIBEVDEV_READ_FLAG_SYNC) {
        flags = LIBEVDEV_READ_FLAG_NORMAL;
        continue;
      }
      // Other errors, such as -ENODEV after unplugging, drop the device.
      if (rc != -EAGAIN) gone = true;
      break;
    }
    it = gone ? devices_.erase(it) : std::next(it);
  }
  // Runs after the removals, so a file that took over a dropped device's path and inode is not
  // mistaken for one still open.
  rescan();
}

const EvdevGameControllers::Device* EvdevGameControllers::find(PadId id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second.get();
}

std::vector<PadId> EvdevGameControllers::connected() const {
  std::vector<PadId> out;
  for (const auto& [id, device] : devices_) out.push_back(id);
  return out;
}

std::string EvdevGameControllers::name(PadId id) const {
  const Device* d = find(id);
  const char* n = d != nullptr ? libevdev_get_name(d->dev) : nullptr;
  return n != nullptr ? std::string(n) : std::string();
}

std::optional<std::uint16_t> EvdevGameControllers::vendor(PadId id) const {
  const Device* d = find(id);
  if (d == nullptr) return std::nullopt;
  const int v = libevdev_get_id_vendor(d->dev);
  // Zero counts as no vendor, and the upper bound keeps the cast to 16 bits from cutting the
  // value.
  if (v <= 0 || v > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<double> EvdevGameControllers::button(PadId id, PadButton b) const {
  const Device* d = find(id);
  return d == nullptr ? std::nullopt : read_button(d->dev, b);
}

std::optional<double> EvdevGameControllers::axis(PadId id, PadAxis a) const {
  const Device* d = find(id);
  // An unknown identifier and a missing axis both give none, so callers cannot tell them apart.
  return d == nullptr ? std::nullopt : read_axis(d->dev, a);
}

}  // namespace qs::platform::linux_impl
