/*
 * Runs a libnice agent on a GLib main loop in a thread of its own and gives the test thread
 * blocking calls to steer it. libnice's callbacks record progress in Impl under a mutex and signal
 * a condition variable; the wait calls sleep on it until their condition holds or time runs out.
 * The expected order is gather, read the credentials and candidate lines, set_remote, wait_ready,
 * then send and wait_received. Everything happens on one stream with a single component, number 1.
 */
#include "tests/transport/ice/nice_peer.h"

#include <agent.h>
#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qs::ice::testing {

// State shared by the test thread and the loop thread. The GLib handles are set in the NicePeer
// constructor before the thread starts; mu guards gathered, ready and received. Callbacks hold a
// raw pointer to this object, so it must outlive the loop thread.
struct NicePeer::Impl {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  NiceAgent* agent = nullptr;
  guint stream = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool gathered = false;
  bool ready = false;
  std::vector<std::string> received;

  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit) {
    // The predicate runs under the lock and is tested before sleeping, so a signal that came
    // before the wait is not lost. Returns false if it still does not hold at the limit.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }

  static void on_gathered(NiceAgent*, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    self->gathered = true;
    self->cv.notify_all();
  }
  static void on_state(NiceAgent*, guint, guint, guint state, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    // Latches: a later change to another state does not clear it.
    if (state == NICE_COMPONENT_STATE_READY) self->ready = true;
    self->cv.notify_all();
  }
  static void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    // Copies by length, because the buffer belongs to libnice and need not end in a zero byte.
    self->received.emplace_back(buf, len);
    self->cv.notify_all();
  }
};

// Everything is connected before the loop thread starts, so no callback can run against a
// half-built peer.
NicePeer::NicePeer(bool controlling, bool regular_nomination) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.ctx = g_main_context_new();
  m.loop = g_main_loop_new(m.ctx, FALSE);
  int flags = NICE_AGENT_OPTION_CONSENT_FRESHNESS;
  if (regular_nomination) flags |= NICE_AGENT_OPTION_REGULAR_NOMINATION;
  m.agent = nice_agent_new_full(m.ctx, NICE_COMPATIBILITY_RFC5245, static_cast<NiceAgentOption>(flags));
  // Turns off TCP candidates and UPnP port mapping, which leaves plain UDP. The closing NULL ends
  // the variable argument list.
  g_object_set(m.agent, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE, NULL);
  NiceAddress addr;
  nice_address_init(&addr);
  nice_address_set_from_string(&addr, "127.0.0.1");
  // Naming an address keeps libnice from gathering on the machine's other interfaces.
  nice_agent_add_local_address(m.agent, &addr);
  m.stream = nice_agent_add_stream(m.agent, 1);
  g_signal_connect(m.agent, "candidate-gathering-done", G_CALLBACK(Impl::on_gathered), &m);
  g_signal_connect(m.agent, "component-state-changed", G_CALLBACK(Impl::on_state), &m);
  // Attaching to the context is also what lets libnice read the component's sockets, which
  // connectivity checks need as much as data does.
  nice_agent_attach_recv(m.agent, m.stream, 1, m.ctx, Impl::on_recv, &m);
  m.thread = std::thread([loop = m.loop] { g_main_loop_run(loop); });
}

// The loop is stopped and its thread joined first, so no callback is running when the receive
// function is detached and the agent released. The context goes last because the agent and the
// loop use it.
NicePeer::~NicePeer() {
  auto& m = *impl_;
  g_main_loop_quit(m.loop);
  m.thread.join();
  nice_agent_attach_recv(m.agent, m.stream, 1, m.ctx, nullptr, nullptr);
  g_object_unref(m.agent);
  g_main_loop_unref(m.loop);
  g_main_context_unref(m.ctx);
}

bool NicePeer::gather(std::chrono::milliseconds limit) {
  if (!nice_agent_gather_candidates(impl_->agent, impl_->stream)) return false;
  // Gathering may end before this line is reached; the flag is still set then, so the wait returns
  // at once.
  return impl_->wait([&] { return impl_->gathered; }, limit);
}

namespace {
// The agent's local user fragment and password.
std::pair<std::string, std::string> local_credentials(NiceAgent* agent, guint stream) {
  // libnice allocates both strings and the caller frees them; a null one becomes an empty string,
  // and g_free accepts null.
  gchar *u = nullptr, *p = nullptr;
  nice_agent_get_local_credentials(agent, stream, &u, &p);
  std::pair<std::string, std::string> r{u ? u : "", p ? p : ""};
  g_free(u);
  g_free(p);
  return r;
}
}  // namespace

std::string NicePeer::ufrag() const { return local_credentials(impl_->agent, impl_->stream).first; }

std::string NicePeer::pwd() const { return local_credentials(impl_->agent, impl_->stream).second; }

std::vector<std::string> NicePeer::candidate_lines() const {
  std::vector<std::string> out;
  GSList* list = nice_agent_get_local_candidates(impl_->agent, impl_->stream, 1);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    gchar* line = nice_agent_generate_local_candidate_sdp(impl_->agent, c);
    if (line) out.emplace_back(line);
    g_free(line);
  }
  // The list and the candidates in it belong to the caller, so both are freed.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

// Accepts lines with or without the "a=" prefix: "candidate:1 ..." is passed on as "a=candidate:1
// ...". Lines libnice cannot parse are skipped, and the result is true if at least one candidate
// was added.
bool NicePeer::set_remote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& lines) {
  if (!nice_agent_set_remote_credentials(impl_->agent, impl_->stream, ufrag.c_str(), pwd.c_str())) return false;
  GSList* list = nullptr;
  for (const auto& l : lines) {
    const std::string sdp = l.rfind("a=", 0) == 0 ? l : "a=" + l;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(impl_->agent, impl_->stream, sdp.c_str());
    if (c) list = g_slist_append(list, c);
  }
  const int n = nice_agent_set_remote_candidates(impl_->agent, impl_->stream, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return n > 0;
}

bool NicePeer::wait_ready(std::chrono::milliseconds limit) {
  return impl_->wait([&] { return impl_->ready; }, limit);
}

bool NicePeer::send(const std::string& data) {
  // True means that libnice took the whole datagram, not that it arrived.
  return nice_agent_send(impl_->agent, impl_->stream, 1, static_cast<guint>(data.size()), data.data()) ==
         static_cast<gint>(data.size());
}

// Searches all datagrams received so far for one equal to data in full, so earlier arrivals count
// and order does not matter.
bool NicePeer::wait_received(const std::string& data, std::chrono::milliseconds limit) {
  return impl_->wait(
      [&] { return std::find(impl_->received.begin(), impl_->received.end(), data) != impl_->received.end(); },
      limit);
}

}  // namespace qs::ice::testing
