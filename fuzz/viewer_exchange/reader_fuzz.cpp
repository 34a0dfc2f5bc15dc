// Arbitrary host messages and frames through the viewer's exchange reader,
// with pulls of the clipboard and of offered files under way: no crash, no
// undefined behaviour, nothing written outside Downloads/Quillstone under
// the private home, and no part file left once the exchange has shut down.
//
// Input: records of a kind byte, a 2-byte length and that many bytes: kind 0
// is a text message, 1 a binary message, 2 moves the virtual clock by the
// first byte in seconds, 3 starts a pull (first byte even: the clipboard;
// odd: offered file 0 as the record's remaining bytes name it).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/viewer_exchange/fuzz_channel.h"
#include "platform/fake/downloads.h"
#include "viewer/exchange/exchange.h"

namespace {

namespace fs = std::filesystem;
using namespace qs;
using namespace qs::viewer;

using fuzz::FuzzChannel;

struct World {
  World() {
    char p[] = "/tmp/qs-viewer-exchange-fuzz-XXXXXX";
    root = ::mkdtemp(p);
    fs::create_directories(root + "/home");
  }
  std::string root;
  VirtualClock clock;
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

// Aborts on anything written outside Downloads/Quillstone; answers whether a
// part file is still there.
bool part_file_left(const std::string& root) {
  bool left = false;
  const std::string allowed = root + "/home/Downloads/Quillstone";
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    if (p == root + "/home" || p == root + "/home/Downloads" || p == allowed) continue;
    if (p.rfind(allowed + "/", 0) != 0) std::abort();
    if (it->is_symlink()) std::abort();
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.substr(name.size() - 5) == ".part") left = true;
  }
  return left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  static asio::io_context& ctx = *new asio::io_context;
  auto channel = std::make_shared<FuzzChannel>();
  ExchangeServices services;
  services.clock = &w.clock;
  services.home = [home = w.root + "/home"] { return std::optional<std::string>(home); };
  services.marker = std::make_shared<platform::fake::RecordingDownloadMarker>();
  auto [tx, rx] = unbounded_channel<ClipboardChange>();
  auto exchange = Exchange::start(ctx.get_executor(), channel, std::move(tx), services);
  auto settle = [&] { fuzz::settle(ctx); };
  channel->in.send(datachannel::Message::text(R"({"ready":true,"exchange":2,"clipboardEvents":true})"));
  settle();
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t kind = data[at] % 4;
    const std::size_t len = std::min<std::size_t>(size - at - 3, std::size_t{data[at + 1]} << 8 | data[at + 2]);
    const std::uint8_t* body = data + at + 3;
    at += 3 + len;
    if (kind == 0) channel->in.send(datachannel::Message::text({reinterpret_cast<const char*>(body), len}));
    if (kind == 1) channel->in.send(datachannel::Message::bytes({body, body + len}));
    if (kind == 2)
      w.clock.advance(std::chrono::seconds(len ? body[0] : 1), [&] {
        ctx.restart();
        ctx.poll();
      });
    if (kind == 3) {
      std::optional<std::pair<std::uint64_t, RemoteFile>> file;
      if (len && (body[0] & 1))
        file.emplace(0, RemoteFile{std::string(reinterpret_cast<const char*>(body + 1), len - 1), len, false});
      asio::co_spawn(ctx, exchange->pull(std::move(file)), asio::detached);
    }
    settle();
  }
  exchange->shutdown();
  channel->in.send(datachannel::channel_event::Closed{});
  settle();
  w.clock.advance(std::chrono::hours(1), [&] {
    ctx.restart();
    ctx.poll();
  });
  settle();
  exchange.reset();
  // Removing part files runs on the blocking pool, which a loaded machine can
  // hold up for a while; one that outlives the exchange by seconds is a fault.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (part_file_left(w.root)) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
  return 0;
}
