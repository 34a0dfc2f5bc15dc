// A viewer session's signalling carried to headless Chromium's page
// (tests/support/chromium.h) as its answering host: the session's offer
// goes to the page without candidates, the page's answer comes back, and the
// session's first loopback candidate starts a relay in front of it whose
// listening address is the one candidate the page learns. The page's own
// candidates stay here: the session learns the page from its checks
// through the relay, so every datagram between the two crosses the relay
// (Chromium is the relay's client, the session its target).
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/chromium.h"
#include "tests/viewer/session/supervisor_support.h"
#include "tools/impair/udp_relay.h"

namespace qs::viewer::session::testing {

class ChromiumSignalling {
 public:
  ChromiumSignalling(test::SignalServer& server, HostEnd host_end) : server_(server), host_end_(std::move(host_end)) {}

  // Carries what is waiting either way.
  void carry() {
    while (auto m = host_end_.from_viewer.try_recv()) {
      if (auto* o = std::get_if<protocol::signal::Offer>(&*m)) server_.to_browser("offer", without_candidates(o->sdp));
      auto* ice = std::get_if<protocol::signal::Ice>(&*m);
      if (!ice || relay_) continue;
      const auto w = words(ice->candidate.candidate);
      if (w.size() < 6 || w[2] != "udp" || w[4] != "127.0.0.1") continue;
      impair::RelayOptions o = relay_options;
      o.target = transport::SocketAddr(transport::IpAddr::v4_loopback(), static_cast<std::uint16_t>(std::stoi(w[5])));
      auto r = impair::UdpRelay::start(o);
      if (!r) continue;
      relay_ = std::move(*r);
      if (on_relay) on_relay(*relay_);
      server_.to_browser("candidate", "candidate:1 1 udp 2130706431 127.0.0.1 " +
                                          std::to_string(relay_->listen_address().port()) + " typ host");
    }
    for (auto& a : server_.take("answer")) {
      answer_sdp = a;
      host_end_.to_viewer.send(protocol::signal::Answer{"host", "S1", a});
    }
    for (auto& c : server_.take("state")) page_states += " " + c;
    for (auto& c : server_.take("candidate")) page_candidates += "\n  " + c;
  }

  // The relay, once the session's candidate started it.
  impair::UdpRelay* relay() const { return relay_.get(); }
  void stop_relay() { relay_.reset(); }

  // The relay's models and seed from its start (the target is the session's).
  impair::RelayOptions relay_options;
  // Told of the relay as it starts, before the page learns it.
  std::function<void(impair::UdpRelay&)> on_relay;
  // For failure messages: the page's answer ("" before it), its connection
  // states and its own candidates.
  std::string answer_sdp, page_states, page_candidates;

 private:
  static std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  static std::string without_candidates(const std::string& sdp) {
    std::string out;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("a=candidate:", 0) != 0) out += line + "\n";
    return out;
  }

  test::SignalServer& server_;
  HostEnd host_end_;
  std::unique_ptr<impair::UdpRelay> relay_;
};

}  // namespace qs::viewer::session::testing
