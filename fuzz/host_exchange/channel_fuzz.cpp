// Arbitrary viewer messages and frames through the host's exchange channel
// task (both protocols, file frames, acknowledgements, cancellations), with
// an in-memory pasteboard and a private Downloads folder: no crash, no
// undefined behaviour, and nothing is ever written outside that folder.
//
// Input: a sequence of records, each a kind byte, a 2-byte length and that
// many bytes: kind 0 is a text message, 1 a binary message, 2 opens the
// channel again, 3 moves the virtual clock by the record's first byte in
// seconds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/channel.h"
#include "host/exchange/channel_task.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"
#include "platform/fake/pasteboard.h"

namespace {

namespace fs = std::filesystem;
using namespace qs;

class FuzzChannel final : public host::exchange::ExchangeChannel {
 public:
  FuzzChannel() {
    auto [tx, rx] = unbounded_channel<datachannel::ChannelEvent>();
    in = std::move(tx);
    rx_ = std::make_unique<Receiver<datachannel::ChannelEvent>>(std::move(rx));
  }
  Task<std::optional<datachannel::ChannelEvent>> next_event() override {
    auto r = rx_->recv();
    co_return co_await std::move(r);
  }
  Task<Result<void>> send(datachannel::Message) override { co_return Result<void>{}; }
  UnboundedSender<datachannel::ChannelEvent> in;

 private:
  std::unique_ptr<Receiver<datachannel::ChannelEvent>> rx_;
};

struct World {
  World() {
    char p[] = "/tmp/qs-exchange-fuzz-XXXXXX";
    root = ::mkdtemp(p);
    fs::create_directories(root + "/home/Downloads");
    fs::create_directories(root + "/tmp");
    host::input::InputServices s;
    s.make_injector = [] () -> Result<std::shared_ptr<platform::InputInjector>> {
      return std::make_shared<platform::fake::RecordingInjector>();
    };
    s.displays = std::make_shared<platform::fake::FakeDisplayServer>(platform::PixelSize{1920, 1080});
    s.clock = &clock;
    s.make_pasteboard = [this]() -> Result<std::shared_ptr<platform::Pasteboard>> { return pasteboard; };
    input = *host::input::start_thread(std::move(s));
  }
  std::string root;
  VirtualClock clock;
  std::shared_ptr<platform::fake::MemoryPasteboard> pasteboard = std::make_shared<platform::fake::MemoryPasteboard>();
  host::input::InputHandle input{qs::make_command_channel<host::input::InputCommand>(1).first, nullptr};
};

World& world() {
  static World w;
  static const bool cleaned = [] {
    std::atexit([] { fs::remove_all(world().root); });
    return true;
  }();
  (void)cleaned;
  return w;
}

// Everything under the root other than the Downloads folder and the
// clipboard folder must stay as it was: nothing else exists.
void check_containment(const std::string& root) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    const bool inside = p.rfind(root + "/home", 0) == 0 || p.rfind(root + "/tmp", 0) == 0;
    if (!inside) std::abort();
    if (p.rfind(root + "/home", 0) == 0 && p != root + "/home" && p.rfind(root + "/home/Downloads", 0) != 0) std::abort();
    if (it->is_symlink()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  // One context for the whole run: the input thread may still answer a
  // request of an earlier input after that input is done, and its answer
  // must land in a context that still exists.
  static asio::io_context& ctx = *new asio::io_context;
  auto channel = std::make_shared<FuzzChannel>();
  host::exchange::ExchangeServices services;
  services.clock = &w.clock;
  services.pasteboard = w.pasteboard;
  services.downloads = w.root + "/home/Downloads";
  services.temp_root = w.root + "/tmp";
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(ctx, host::exchange::channel_task(channel, w.input, host::exchange::SessionValues{}, services),
                 [done](std::exception_ptr e) {
                   *done = true;
                   if (e) std::abort();
                 });
  const bool& ended = *done;
  channel->in.send(datachannel::channel_event::Open{});
  auto settle = [&] {
    for (int quiet = 0; quiet < 2;) {
      ctx.restart();
      if (ctx.poll() == 0 && ctx.run_one_for(std::chrono::milliseconds(2)) == 0)
        ++quiet;
      else
        quiet = 0;
    }
  };
  settle();
  std::size_t at = 0;
  while (at + 3 <= size && !ended) {
    const std::uint8_t kind = data[at] % 4;
    const std::size_t len = std::min<std::size_t>(size - at - 3, std::size_t{data[at + 1]} << 8 | data[at + 2]);
    const std::uint8_t* body = data + at + 3;
    at += 3 + len;
    if (kind == 0) channel->in.send(datachannel::Message::text({reinterpret_cast<const char*>(body), len}));
    if (kind == 1) channel->in.send(datachannel::Message::bytes({body, body + len}));
    if (kind == 2) channel->in.send(datachannel::channel_event::Open{});
    if (kind == 3)
      w.clock.advance(std::chrono::seconds(len ? body[0] : 1), [&] {
        ctx.restart();
        ctx.poll();
      });
    settle();
  }
  channel->in.send(datachannel::channel_event::Closed{});
  settle();
  w.clock.advance(std::chrono::hours(2), [&] {
    ctx.restart();
    ctx.poll();
  });
  settle();
  // A task step handed back from a blocking job still holds work on the
  // context from the pool's thread: the context outlives it.
  ctx.restart();
  ctx.run_for(std::chrono::seconds(30));
  check_containment(w.root);
  return 0;
}
