/*
 * Creates virtual HID devices through the kernel's uhid node, one open descriptor per device.
 * Creation sends the descriptor and identity; activation then starts a thread that answers the
 * kernel's report requests through the delegate, while input reports are written from the caller's
 * thread. Both threads write to the same descriptor under one mutex. A pipe wakes the serving
 * thread when the device is released.
 */
#include "platform/linux/uhid.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/process.h"

namespace qs::platform::linux_impl {
namespace {

constexpr const char* kNode = "/dev/uhid";

// uhid takes one whole event per write, so a short write cannot be continued and counts as a
// failure.
Result<void> send_event(int fd, const uhid_event& ev) {
  for (;;) {
    const ssize_t n = ::write(fd, &ev, sizeof ev);
    if (n == static_cast<ssize_t>(sizeof ev)) return {};
    if (n < 0 && errno == EINTR) continue;
    return fail("cannot write to " + std::string(kNode) + ": " + (n < 0 ? errno_text(errno) : "short write"));
  }
}

HidReportType report_type(std::uint8_t rtype) {
  switch (rtype) {
    case UHID_FEATURE_REPORT: return HidReportType::Feature;
    case UHID_OUTPUT_REPORT: return HidReportType::Output;
    default: return HidReportType::Input;
  }
}

class UhidDevice final : public VirtualHidDevice {
 public:
  explicit UhidDevice(UniqueFd fd, UniqueFd stop_read, UniqueFd stop_write)
      : fd_(std::move(fd)), stop_read_(std::move(stop_read)), stop_write_(std::move(stop_write)) {}
  // The order matters: the byte in the pipe wakes the poll, the join waits until the thread has
  // stopped using the descriptor and the delegate, and only then is the kernel's device destroyed.
  // Destroying a thread object that is still joinable would end the program.
  ~UhidDevice() override {
    (void)::write(stop_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    (void)send_event(fd_.get(), ev);
  }

  Result<void> activate(std::shared_ptr<HidDeviceDelegate> delegate) override {
    // A thread that has returned by itself is still joinable, so a device can be activated only
    // once.
    if (thread_.joinable()) return fail("the device is active already");
    // The thread holds its own share of the delegate, which keeps it alive for as long as requests
    // are served.
    thread_ = std::thread([this, delegate = std::move(delegate)] { serve(*delegate); });
    return {};
  }

  Result<void> dispatch(std::span<const std::uint8_t> report) override {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    // A report longer than UHID_DATA_MAX is cut to that size, and the call can still succeed.
    const std::size_t n = std::min<std::size_t>(report.size(), UHID_DATA_MAX);
    ev.u.input2.size = static_cast<__u16>(n);
    std::copy_n(report.begin(), n, ev.u.input2.data);
    std::lock_guard l(write_mu_);
    return send_event(fd_.get(), ev);
  }

 private:
  // Answers the kernel's requests until the device is released.
  void serve(HidDeviceDelegate& delegate) {
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the device, so a release wins over requests that are still waiting.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        // Without this, a descriptor in an error state would make poll return at once, over and
        // over.
        if (fds[0].revents & (POLLERR | POLLHUP)) return;
        continue;
      }
      uhid_event ev{};
      const ssize_t n = ::read(fd_.get(), &ev, sizeof ev);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      // Only the get and set requests are answered; other events are read and dropped.
      if (ev.type == UHID_GET_REPORT) {
        const auto& req = ev.u.get_report;
        // Report number 0 means that the device does not number its reports, so the delegate gets
        // none.
        auto bytes = delegate.get_report(report_type(req.rtype), req.rnum ? std::optional<std::uint8_t>(req.rnum)
                                                                          : std::nullopt,
                                         64);
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        // The kernel matches a reply to its waiting request by this id.
        reply.u.get_report_reply.id = req.id;
        reply.u.get_report_reply.err = 0;
        const std::size_t size = std::min<std::size_t>(bytes.size(), UHID_DATA_MAX);
        reply.u.get_report_reply.size = static_cast<__u16>(size);
        std::copy_n(bytes.begin(), size, reply.u.get_report_reply.data);
        // Taken only after the delegate has answered, so a delegate that calls dispatch from
        // get_report does not deadlock.
        std::lock_guard l(write_mu_);
        (void)send_event(fd_.get(), reply);
      } else if (ev.type == UHID_SET_REPORT) {
        const auto& req = ev.u.set_report;
        // Bounds the span to the event's data array. The span points into ev, so it is valid only
        // during the call and the delegate must copy what it keeps.
        const std::size_t size = std::min<std::size_t>(req.size, UHID_DATA_MAX);
        delegate.set_report(report_type(req.rtype),
                            req.rnum ? std::optional<std::uint8_t>(req.rnum) : std::nullopt,
                            std::span<const std::uint8_t>(req.data, size));
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = req.id;
        reply.u.set_report_reply.err = 0;
        std::lock_guard l(write_mu_);
        (void)send_event(fd_.get(), reply);
      }
    }
  }

  UniqueFd fd_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::mutex write_mu_;
  std::thread thread_;
};

// Cuts the text to leave room for the closing zero: a field of 128 bytes keeps at most 127. A room
// of 0 would wrap around, so it must be at least 1.
void copy_text(__u8* into, std::size_t room, const std::string& text) {
  const std::size_t n = std::min(room - 1, text.size());
  std::memcpy(into, text.data(), n);
  into[n] = 0;
}

}  // namespace

// Asks only whether the node exists; entitled asks whether this process may read and write it.
bool UhidDevices::supported() const { return ::access(kNode, F_OK) == 0; }

bool UhidDevices::entitled() const { return ::access(kNode, R_OK | W_OK) == 0; }

Result<std::unique_ptr<VirtualHidDevice>> UhidDevices::create(const HidDeviceProperties& p) {
  // The descriptor is copied into a fixed array below, and this check keeps that copy within it.
  if (p.descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) return fail("the report descriptor is too large");
  UniqueFd fd(::open(kNode, O_RDWR | O_CLOEXEC));
  if (!fd) return fail("cannot open " + std::string(kNode) + ": " + errno_text(errno));
  // Made before the create event is sent, so a failure here leaves no device behind in the kernel.
  auto stop = QS_TRY(make_pipe());
  // The event holds the whole descriptor array, several kilobytes, hence the heap.
  auto ev = std::make_unique<uhid_event>();
  *ev = uhid_event{};
  ev->type = UHID_CREATE2;
  copy_text(ev->u.create2.name, sizeof ev->u.create2.name, p.manufacturer + " " + p.product);
  copy_text(ev->u.create2.uniq, sizeof ev->u.create2.uniq, p.serial_number);
  copy_text(ev->u.create2.phys, sizeof ev->u.create2.phys, p.unique_id);
  ev->u.create2.rd_size = static_cast<__u16>(p.descriptor.size());
  ev->u.create2.bus = p.transport == HidTransport::Usb ? BUS_USB : BUS_BLUETOOTH;
  ev->u.create2.vendor = p.vendor_id;
  ev->u.create2.product = p.product_id;
  ev->u.create2.version = p.version;
  std::copy(p.descriptor.begin(), p.descriptor.end(), ev->u.create2.rd_data);
  // From here on the device exists in the kernel, but its report requests get answers only after
  // activate.
  QS_TRY(send_event(fd.get(), *ev));
  return std::unique_ptr<VirtualHidDevice>(
      std::make_unique<UhidDevice>(std::move(fd), std::move(stop.read), std::move(stop.write)));
}

}  // namespace qs::platform::linux_impl
