// Carrying `quillstone-client --probe`'s signalling as a viewer's would go:
// the probe's "SIGNAL" lines are sealed for its own session id and sent on
// the host's realtime channel, and the host's messages for that session are
// written back on the probe's standard input, one JSON line each, until the
// probe exits. Optionally every candidate is routed on the way (through a
// UDP relay between the two).
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "protocol/json/wire.h"
#include "protocol/signal.h"
#include "tests/host/agent/relay_route.h"
#include "tools/local-services/viewer_channel.h"
#include "tools/local-services/viewer_simulator.h"

namespace qs::process_test {

// What one probe run printed.
struct ProbeRun {
  ExitStatus status;
  std::vector<std::string> signal_lines;
  std::optional<std::string> report;
  std::string err;
  int delivered = 0;  // host messages written to the probe
};

// Where candidates are routed: the host's (to the probe) and the probe's
// (to the host); none leaves them as they are.
struct ProbeRoute {
  std::optional<transport::SocketAddr> host_candidates;
  std::optional<transport::SocketAddr> probe_candidates;
};

inline void route_candidates(protocol::SignalMessage& m, const std::optional<transport::SocketAddr>& to) {
  if (!to) return;
  if (auto* o = std::get_if<protocol::signal::Offer>(&m)) o->sdp = routed_sdp(o->sdp, *to);
  if (auto* a = std::get_if<protocol::signal::Answer>(&m)) a->sdp = routed_sdp(a->sdp, *to);
  if (auto* ice = std::get_if<protocol::signal::Ice>(&m))
    if (!ice->candidate.candidate.empty()) ice->candidate.candidate = routed(ice->candidate.candidate, *to);
}

// Runs the probe as `options` says (its standard streams are set here) and
// relays its signalling over `channel` until it exits or `limit` passes
// (then it is killed). `viewer` makes the viewer's end for a session id.
inline ProbeRun relay_probe(SpawnOptions options, local_services::ViewerChannel* channel,
                            const std::function<local_services::ViewerSession(const std::string&)>& viewer,
                            std::chrono::seconds limit, const ProbeRoute& route = {}) {
  // A probe that has exited fails the relay's writes instead of killing it.
  ignore_sigpipe();
  ProbeRun run;
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  EXPECT_TRUE(in && out && err);
  if (!in || !out || !err) return run;
  options.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, err->write.get()}};
  auto child = spawn(options);
  EXPECT_TRUE(child) << child.error().to_string();
  if (!child) return run;
  in->read.reset();
  out->write.reset();
  err->write.reset();

  std::optional<local_services::ViewerSession> viewer_end;
  std::string pending;
  bool out_open = true, err_open = true;
  const auto until = std::chrono::steady_clock::now() + limit;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < until) {
    pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
    (void)::poll(fds, 2, 20);
    char buf[65536];
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
      if (n <= 0) out_open = false;
      else pending.append(buf, static_cast<std::size_t>(n));
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = ::read(err->read.get(), buf, sizeof buf);
      if (n <= 0) err_open = false;
      else run.err.append(buf, static_cast<std::size_t>(n));
    }
    // Whole lines from the probe: signalling to the host, the report kept.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("REPORT ", 0) == 0) {
        run.report = line.substr(7);
      } else if (line.rfind("SIGNAL ", 0) == 0) {
        run.signal_lines.push_back(line);
        auto message = protocol::SignalMessage::from_json_text(std::string_view(line).substr(7));
        EXPECT_TRUE(message) << line;
        if (!message || !channel) continue;
        if (!viewer_end) viewer_end.emplace(viewer(message->session_id()));
        route_candidates(*message, route.probe_candidates);
        EXPECT_TRUE(channel->send(viewer_end->seal(*message)));
      }
    }
    // The host's messages for the probe's session, one line each.
    while (viewer_end && channel) {
      auto env = channel->receive(std::chrono::milliseconds(1));
      if (!env) break;
      if (env->value("sessionId", "") != viewer_end->session_id() || env->value("from", "") == "viewer") continue;
      auto m = viewer_end->open(*env);
      if (!m) continue;
      route_candidates(*m, route.host_candidates);
      std::string text;
      m->serialize(text);
      text += "\n";
      if (in->write && write_all(in->write.get(), text)) ++run.delivered;
    }
  }
  in->write.reset();
  if (out_open || err_open) (void)child->signal(SIGKILL);
  auto status = child->wait();
  if (status) run.status = *status;
  return run;
}

}  // namespace qs::process_test
