/*
 * Answers a line protocol on a Unix socket from an in-memory model of displays, their modes,
 * mirroring and a lock state. run gives each connection a thread that cuts the input into lines
 * and passes them through handle to request, which holds the one mutex while the helpers of Impl
 * work. Clients change displays by a transaction: begin, then cfg requests that only queue, then
 * complete, which applies them. Lines that start with "ctl" set up the model and its refusals,
 * delays and hangs. When a connection ends, gone removes the client's virtual displays and open
 * transactions and puts back what it changed for itself only.
 */
#include "tools/window-server/window_server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process.h"

namespace qs::tools {
namespace {

struct Mode {
  std::uint32_t id = 0, width = 0, height = 0, pixels = 0;
  double refresh = 0;
  bool usable = true;
  // Compares everything but the usable flag, so a client may send a mode back with a different
  // flag and still match the listed one.
  bool same(const Mode& o) const {
    return id == o.id && width == o.width && height == o.height && pixels == o.pixels && refresh == o.refresh;
  }
};

std::string mode_text(const Mode& m) {
  return fmt::format("{} {} {} {} {} {}", m.id, m.width, m.height, m.pixels, m.refresh, m.usable ? 1 : 0);
}

// Reads the six fields in the order mode_text writes them; all of them must be there, the flag
// included.
bool read_mode(std::istream& in, Mode& m) {
  int usable = 1;
  in >> m.id >> m.width >> m.height >> m.pixels >> m.refresh >> usable;
  m.usable = usable != 0;
  return !in.fail();
}

struct Display {
  std::int32_t x = 0, y = 0;
  // The id of the display this one mirrors, 0 for none.
  std::uint32_t mirror = 0;
  std::vector<Mode> modes;       // listed without the low-resolution duplicates
  std::vector<Mode> duplicates;  // listed only with them
  std::optional<Mode> current;
  std::optional<Mode> shown_before;  // while a change is not yet visible
  // How many more "current" requests are answered with shown_before.
  int lag = 0;
  int listings_hidden = 0;      // virtual: listings that still show no mode
  // -1 marks a display that no client created.
  int owner = -1;               // virtual: the creating client
  bool refuses_mirror = false;
};

struct Snapshot {
  std::int32_t x = 0, y = 0;
  std::uint32_t mirror = 0;
  std::optional<Mode> current;
};

// One queued change; besides the display, only the fields of its kind count. For a mirror, 0 in
// `of` ends the mirroring.
struct Op {
  enum Kind { mode, origin, mirror } kind;
  std::uint32_t display = 0;
  Mode m;
  std::int32_t x = 0, y = 0;
  std::uint32_t of = 0;
};

constexpr int kIllegalArgument = 1001;
constexpr int kCannotComplete = 1004;

}  // namespace

struct WindowServer::Impl {
  std::mutex mu;
  std::map<std::uint32_t, Display> displays;
  std::uint32_t main_id = 0;
  // Without a value the lock state is reported as "none".
  std::optional<bool> locked = false;
  std::map<std::string, std::pair<int, int>> refusals;  // op -> (code, count)
  int offer_late = 0;
  int switch_late = 0;
  std::map<std::string, bool> hangs;
  std::uint32_t next_virtual = 0x80000001u;  // all 32 bits in use
  int next_tx = 1;
  std::map<int, std::pair<int, std::vector<Op>>> transactions;  // tx -> (client, ops)
  std::map<int, std::map<std::uint32_t, Snapshot>> saved;       // client -> first state per display

  std::string socket_path;
  UniqueFd listener;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
  std::vector<int> connections;

  // Uses up one planned refusal: with a count of 2 the next two calls get the code and the third
  // goes through. The spent entry stays at 0.
  std::optional<int> refused(const std::string& op) {
    auto it = refusals.find(op);
    if (it == refusals.end() || it->second.second <= 0) return std::nullopt;
    --it->second.second;
    return it->second.first;
  }

  Display* find(std::uint32_t id) {
    auto it = displays.find(id);
    return it == displays.end() ? nullptr : &it->second;
  }

  void remember(int client, std::uint32_t id, const Display& d) {
    auto& s = saved[client];
    // Only the first state is kept, so that after several changes gone returns to what was there
    // before the client's first one. Virtual displays are left out.
    if (!s.count(id) && d.owner < 0) s[id] = Snapshot{d.x, d.y, d.mirror, d.current};
  }

  void remove_virtual(std::uint32_t id) {
    displays.erase(id);
    for (auto& [_, d] : displays) {
      // No display may go on mirroring an id that no longer exists.
      if (d.mirror == id) d.mirror = 0;
    }
  }

  // Checks every change before it applies the first, so a bad one leaves all displays as they
  // were. The caller holds the mutex.
  int complete(int client, std::vector<Op>& ops, bool app_only) {
    for (const Op& op : ops) {
      Display* d = find(op.display);
      if (!d) return kIllegalArgument;
      if (op.kind == Op::mode) {
        bool listed = false;
        // Modes from either list are accepted, whether or not the client asked for the duplicates.
        for (const auto* list : {&d->modes, &d->duplicates}) {
          for (const Mode& m : *list) listed = listed || m.same(op.m);
        }
        if (!listed) return kIllegalArgument;
      }
      if (op.kind == Op::mirror && op.of != 0 && !find(op.of)) return kIllegalArgument;
    }
    for (const Op& op : ops) {
      Display& d = displays[op.display];
      // Must come before the change itself. Without app_only nothing is remembered, and the change
      // outlasts the client.
      if (app_only) remember(client, op.display, d);
      switch (op.kind) {
        case Op::mode:
          // With switch_late at 2, the next two "current" requests still report the old mode and
          // the third reports the new one.
          if (switch_late > 0) {
            d.shown_before = d.current;
            d.lag = switch_late;
          }
          d.current = op.m;
          break;
        case Op::origin:
          d.x = op.x;
          d.y = op.y;
          break;
        case Op::mirror:
          d.mirror = op.of;
          break;
      }
    }
    return 0;
  }

  void gone(int client) {
    // Collected first, because remove_virtual erases from the map this loop walks through.
    std::vector<std::uint32_t> owned;
    for (auto& [id, d] : displays) {
      if (d.owner == client) owned.push_back(id);
    }
    for (auto id : owned) remove_virtual(id);
    for (auto& [id, s] : saved[client]) {
      if (Display* d = find(id)) {
        d->x = s.x;
        d->y = s.y;
        d->mirror = s.mirror;
        d->current = s.current;
        // The restored mode shows at once, even if a late switch was still pending.
        d->lag = 0;
      }
    }
    saved.erase(client);
    for (auto it = transactions.begin(); it != transactions.end();) {
      it = it->second.first == client ? transactions.erase(it) : std::next(it);
    }
  }

  std::string control(std::istringstream& in) {
    std::string word;
    in >> word;
    if (word == "display") {
      std::uint32_t id = 0;
      int main = 0;
      Display d;
      in >> id >> d.x >> d.y >> main;
      // Naming an existing id again replaces that display, its modes included.
      displays[id] = d;
      // The first display becomes the main one even without the flag; a later one takes over only
      // with it.
      if (main || main_id == 0) main_id = id;
    } else if (word == "mode") {
      std::uint32_t id = 0;
      Mode m;
      in >> id;
      if (!read_mode(in, m) || !find(id)) return "err bad control";
      Display& d = displays[id];
      d.modes.push_back(m);
      // The first mode added is the current one until something sets another.
      if (!d.current) d.current = m;
    } else if (word == "set-current") {
      std::uint32_t id = 0, mode = 0;
      in >> id >> mode;
      Display* d = find(id);
      if (!d) return "err bad control";
      for (const Mode& m : d->modes) {
        if (m.id == mode) d->current = m;
      }
    } else if (word == "lock") {
      std::string v;
      in >> v;
      // "none" removes the state, "1" means locked, and any other word unlocked.
      locked = v == "none" ? std::nullopt : std::optional<bool>(v == "1");
    } else if (word == "refuse") {
      std::string op;
      int code = 0, count = 0;
      in >> op >> code >> count;
      // A later refusal for the same operation replaces the earlier code and count; they do not
      // add up.
      refusals[op] = {code, count};
    } else if (word == "refuse-mirror") {
      std::uint32_t id = 0;
      in >> id;
      if (Display* d = find(id)) d->refuses_mirror = true;
    } else if (word == "offer-late") {
      in >> offer_late;
    } else if (word == "switch-late") {
      in >> switch_late;
    } else if (word == "hang") {
      std::string op;
      in >> op;
      hangs[op] = true;
    } else if (word == "state") {
      std::string out = "ok";
      for (const auto& [id, d] : displays) {
        out += fmt::format(" D {} {} {} {} {} {};", id, d.x, d.y, d.mirror, d.current ? d.current->id : 0,
                           d.owner >= 0 ? 1 : 0);
      }
      return out;
    } else {
      return "err unknown control";
    }
    return "ok";
  }

  std::string request(int client, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    // Held for the whole request, so requests of different clients never interleave. The mutex is
    // not recursive: the helpers called from here must not lock it again.
    std::lock_guard lock(mu);
    if (word == "ctl") return control(in);
    if (word == "online") {
      std::size_t max = 0;
      in >> max;
      std::string out = "ok";
      std::size_t n = 0;
      for (const auto& [id, _] : displays) {
        if (n++ >= max) break;
        out += fmt::format(" {}", id);
      }
      return out;
    }
    if (word == "main") return fmt::format("ok {}", main_id);
    std::uint32_t id = 0;
    // Only these requests have a display id as their first argument; for the others id stays 0.
    if (word == "origin" || word == "mirrors" || word == "mirrorset" || word == "current" || word == "modes" ||
        word == "release") {
      in >> id;
    }
    Display* d = find(id);
    if (word == "origin") return d ? fmt::format("ok {} {}", d->x, d->y) : "ok 0 0";
    if (word == "mirrors") return fmt::format("ok {}", d ? d->mirror : 0);
    if (word == "mirrorset") {
      bool in_set = d && d->mirror != 0;
      // A display belongs to a mirror set when it mirrors another or when another mirrors it.
      for (const auto& [_, other] : displays) in_set = in_set || (d && other.mirror == id);
      return in_set ? "ok 1" : "ok 0";
    }
    if (word == "current") {
      if (!d) return "none";
      std::optional<Mode> shown = d->current;
      if (d->lag > 0) {
        // The requests themselves count the delay down, so it depends on how often a client asks
        // and not on time.
        --d->lag;
        shown = d->shown_before;
      }
      return shown ? "ok " + mode_text(*shown) : "none";
    }
    if (word == "modes") {
      int dup = 0;
      in >> dup;
      if (!d) return "none";
      std::vector<Mode> list = d->modes;
      // While listings are hidden the answer is "ok 0", an empty list, and not "none", which
      // stands for an unknown display.
      if (d->listings_hidden > 0) {
        --d->listings_hidden;
        list.clear();
      } else if (dup) {
        list.insert(list.end(), d->duplicates.begin(), d->duplicates.end());
      }
      std::string out = fmt::format("ok {}", list.size());
      for (const Mode& m : list) out += " " + mode_text(m);
      return out;
    }
    if (word == "begin") {
      if (auto code = refused("begin")) return fmt::format("err {}", *code);
      const int tx = next_tx++;
      transactions[tx] = {client, {}};
      return fmt::format("ok {}", tx);
    }
    if (word == "cfgmode" || word == "cfgorigin" || word == "cfgmirror" || word == "complete" || word == "cancel") {
      int tx = 0;
      in >> tx;
      auto it = transactions.find(tx);
      // Another client's transaction is treated like an unknown one. From here on a code follows
      // "ok", with 0 for success, while a refused begin answers "err".
      if (it == transactions.end() || it->second.first != client) return fmt::format("ok {}", kIllegalArgument);
      auto& ops = it->second.second;
      if (word == "cancel") {
        transactions.erase(it);
        return "ok";
      }
      if (word == "complete") {
        int app_only = 0;
        in >> app_only;
        // `ops` refers into the entry erased next, so the changes are moved out first. The
        // transaction is used up even when complete is refused or fails.
        std::vector<Op> taken = std::move(ops);
        transactions.erase(it);
        if (auto code = refused("complete")) return fmt::format("ok {}", *code);
        return fmt::format("ok {}", complete(client, taken, app_only != 0));
      }
      Op op{};
      in >> op.display;
      if (word == "cfgmode") {
        op.kind = Op::mode;
        if (!read_mode(in, op.m)) return fmt::format("ok {}", kIllegalArgument);
        // A refused change is not queued, but the transaction stays open with those before it.
        if (auto code = refused("mode")) return fmt::format("ok {}", *code);
      } else if (word == "cfgorigin") {
        op.kind = Op::origin;
        in >> op.x >> op.y;
        if (auto code = refused("origin")) return fmt::format("ok {}", *code);
      } else {
        op.kind = Op::mirror;
        in >> op.of;
        Display* target = find(op.display);
        if (!target) return fmt::format("ok {}", kIllegalArgument);
        // Such a display can still be told to stop mirroring.
        if (target->refuses_mirror && op.of != 0) return fmt::format("ok {}", kCannotComplete);
      }
      ops.push_back(op);
      return "ok 0";
    }
    if (word == "locked") return locked ? (*locked ? "ok 1" : "ok 0") : "ok none";
    if (word == "create") {
      // An empty answer makes the connection's thread send nothing, so the client is left waiting
      // while its connection stays open.
      if (hangs["create"]) return {};
      std::uint32_t w = 0, h = 0, serial = 0;
      int hidpi = 0;
      double refresh = 0;
      in >> w >> h >> hidpi >> serial >> refresh;
      // Failures and new ids share one answer: small numbers are failures, as virtual ids start at
      // 0x80000001. A refusal code that is not positive is sent as 2.
      if (auto status = refused("create")) return fmt::format("ok {}", *status > 0 ? *status : 2);
      if (in.fail() || w == 0 || h == 0) return "ok 3";
      const std::uint32_t vid = next_virtual++;
      Display v;
      v.x = 16384;  // beside the physical displays until configured
      v.owner = client;
      v.listings_hidden = offer_late;
      // For a width of 1920 with hidpi, mode 1 has 3840 pixels across and the duplicate, mode 2,
      // has 1920. No mode is current yet, so "current" answers "none" until a transaction sets
      // one.
      const std::uint32_t pixels = hidpi ? 2 * w : w;
      v.modes.push_back(Mode{1, w, h, pixels, refresh, true});
      if (hidpi) v.duplicates.push_back(Mode{2, w, h, w, refresh, true});
      displays[vid] = v;
      return fmt::format("ok {}", vid);
    }
    if (word == "release") {
      if (hangs["release"]) return {};
      // Only the creator can remove a virtual display; for anyone else nothing happens and the
      // answer is the same.
      if (d && d->owner == client) remove_virtual(id);
      return "ok";
    }
    return "err unknown request";
  }
};

WindowServer::WindowServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowServer::~WindowServer() {
  // Wakes the connection threads so that the joins can finish. run must have returned by now,
  // since it adds to the same list of threads.
  stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

Result<std::unique_ptr<WindowServer>> WindowServer::listen(const std::string& socket_path) {
  auto impl = std::make_unique<Impl>();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, which leaves room for the closing zero already in the cleared
  // address.
  if (socket_path.size() >= sizeof(addr.sun_path)) return fail("socket path too long");
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + errno_text(errno));
  ::unlink(socket_path.c_str());
  // bind fails on a path that exists, so a socket file left from an earlier run had to be unlinked
  // just before.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind: " + errno_text(errno));
  }
  if (::listen(fd.get(), 16) != 0) return fail("listen: " + errno_text(errno));
  impl->socket_path = socket_path;
  impl->listener = std::move(fd);
  return std::unique_ptr<WindowServer>(new WindowServer(std::move(impl)));
}

std::string WindowServer::handle(int client, const std::string& line) { return impl_->request(client, line); }

void WindowServer::client_gone(int client) {
  std::lock_guard lock(impl_->mu);
  impl_->gone(client);
}

void WindowServer::stop() {
  impl_->stopping = true;
  std::lock_guard lock(impl_->mu);
  // Shutting down ends the reads the threads are blocked in; closing is left to each thread, which
  // still uses its descriptor.
  for (int c : impl_->connections) ::shutdown(c, SHUT_RDWR);
}

void WindowServer::run() {
  int next_client = 1;
  while (!impl_->stopping) {
    pollfd p{impl_->listener.get(), POLLIN, 0};
    // The wait is limited to 100 ms so that the loop sees `stopping` even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int c = ::accept4(impl_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const int client = next_client++;
    {
      std::lock_guard lock(impl_->mu);
      // Listed before its thread starts, so that stop can reach the connection from the beginning.
      impl_->connections.push_back(c);
    }
    impl_->threads.emplace_back([this, c, client] {
      std::string buffer;
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        // One read may bring several lines or part of one; an unfinished line stays in the buffer
        // until the rest arrives.
        while ((nl = buffer.find('\n')) != std::string::npos) {
          const std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          std::string answer = handle(client, line);
          if (answer.empty()) continue;  // a call that never answers
          answer += '\n';
          // With MSG_NOSIGNAL a client that has gone gives an error here instead of a SIGPIPE that
          // would end the process.
          if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        }
      }
      // Takes and releases the mutex itself, so it must run before the lock below; the other way
      // round the thread would block on itself.
      client_gone(client);
      std::lock_guard lock(impl_->mu);
      // Taken off the list and closed under one lock, so stop never shuts down a descriptor number
      // that has since been reused.
      std::erase(impl_->connections, c);
      ::close(c);
    });
  }
}

}  // namespace qs::tools
