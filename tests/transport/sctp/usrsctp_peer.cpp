/*
 * Runs an SCTP association over datagrams passed in memory, with one usrsctp socket per object.
 * The object's own address serves as its AF_CONN address: usrsctp hands it back with each outgoing
 * packet, and `input` uses it to say where an incoming one belongs. Received fragments and events
 * come through the receive callback, which joins fragments into messages and turns events into
 * flags and lists. Library setup is shared by the process and must precede the first socket.
 */
#include "usrsctp_peer.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qs::sctp::testing {

int conn_output_trampoline(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* peer = static_cast<UsrsctpPeer*>(addr);
  // The bytes are copied because the buffer is usrsctp's own and is lent only for this call.
  peer->out_(Bytes::copy_from(static_cast<const uint8_t*>(buffer), length));
  return 0;
}

namespace {

int receive_trampoline(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo info, int flags,
                       void* ulp) {
  // usrsctp leaves the PPID in network order, so it is swapped here and in `send`. MSG_EOR marks
  // the last piece of a message.
  return receive_trampoline_impl(static_cast<UsrsctpPeer*>(ulp), data, len, info.rcv_sid, ntohl(info.rcv_ppid),
                                 (info.rcv_flags & SCTP_UNORDERED) != 0, (flags & MSG_NOTIFICATION) != 0,
                                 (flags & MSG_EOR) != 0);
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Port 0 turns UDP encapsulation off; packets leave through the callback instead.
    usrsctp_init_nothreads(0, conn_output_trampoline, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(1024);
    usrsctp_sysctl_set_sctp_blackhole(2);
    // Milliseconds a SACK may wait, well below the usual 200.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  });
}

template <class T>
void setopt(struct socket* s, int level, int name, const T& value) {
  usrsctp_setsockopt(s, level, name, &value, sizeof value);
}

sockaddr_conn conn_addr(void* p) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(5000);
  a.sconn_addr = p;
  return a;
}

}  // namespace

UsrsctpPeer::UsrsctpPeer(std::function<void(const Bytes&)> out, uint32_t receive_buffer) : out_(std::move(out)) {
  init_once();
  // The address must be known to usrsctp before the bind below names it.
  usrsctp_register_address(this);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &receive_trampoline, nullptr, 0, this);
  usrsctp_set_non_blocking(sock_, 1);
  // Lingering for zero seconds makes close abort the association at once instead of waiting for
  // unsent data.
  linger l{1, 0};
  setopt(sock_, SOL_SOCKET, SO_LINGER, l);
  int rcvbuf = int(receive_buffer);
  setopt(sock_, SOL_SOCKET, SO_RCVBUF, rcvbuf);
  int sndbuf = 4 * 1024 * 1024;
  setopt(sock_, SOL_SOCKET, SO_SNDBUF, sndbuf);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  setopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  int nodelay = 1;
  setopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, nodelay);
  // Events are off until subscribed to. `on_notification` acts on association changes and stream
  // resets and ignores the rest.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SEND_FAILED_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT,
                        SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    setopt(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  setopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init);
  sockaddr_conn local = conn_addr(this);
  usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

// Closing can still send an ABORT through `out_`, so whatever that callback refers to must outlive
// the peer. The address is withdrawn last, once the socket no longer needs it.
UsrsctpPeer::~UsrsctpPeer() {
  if (sock_ != nullptr) usrsctp_close(sock_);
  usrsctp_deregister_address(this);
}

void UsrsctpPeer::connect() {
  sockaddr_conn remote = conn_addr(this);
  // The socket is non-blocking, so this returns before the handshake ends; `connected()` turns
  // true when SCTP_COMM_UP arrives.
  usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  // Path MTU as WebRTC stacks fix it: 1200 bytes, no discovery.
  sctp_paddrparams params{};
  // The address selects the path to configure, which exists only after the connect call.
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_pathmtu = 1200;
  params.spp_flags = SPP_PMTUD_DISABLE;
  setopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
}

void UsrsctpPeer::input(const Bytes& datagram) { usrsctp_conninput(this, datagram.data(), datagram.size(), 0); }

bool UsrsctpPeer::send(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size, bool unordered,
                       int max_retransmits) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = unordered ? SCTP_UNORDERED : 0;
  // Zero is a real limit: the message is sent once and never retransmitted. A negative value
  // leaves it fully reliable.
  if (max_retransmits >= 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = uint32_t(max_retransmits);
  }
  ssize_t n = usrsctp_sendv(sock_, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  // A full send buffer gives -1 on this non-blocking socket, which reads as refused.
  return n == ssize_t(size);
}

bool UsrsctpPeer::reset_outgoing(uint16_t stream) {
  // The structure ends in a list of stream ids; the extra two bytes hold the single id.
  size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
  auto* r = static_cast<sctp_reset_streams*>(std::calloc(1, len));
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = 1;
  r->srs_stream_list[0] = stream;
  int rc = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, r, socklen_t(len));
  std::free(r);
  return rc == 0;
}

void UsrsctpPeer::shutdown() { usrsctp_shutdown(sock_, SHUT_WR); }

void UsrsctpPeer::advance_timers(uint32_t ms) { usrsctp_handle_timers(ms); }

void UsrsctpPeer::set_crc32c_offload(bool on) {
  init_once();
  if (on) {
    usrsctp_enable_crc32c_offload();
  } else {
    usrsctp_disable_crc32c_offload();
  }
}

int receive_trampoline_impl(UsrsctpPeer* self, void* data, size_t len, uint16_t sid, uint32_t ppid, bool unordered,
                            bool notification, bool end_of_record) {
  // A null buffer means the association has ended, and there is nothing to free.
  if (data == nullptr) {
    self->closed_ = true;
    return 1;
  }
  if (notification) {
    self->on_notification(data, len);
  } else {
    // Fragments gather per stream id. A 1000-byte piece without end of record stays here; a final
    // 200-byte piece completes a message of 1200.
    auto& m = self->partial_[sid];
    m.stream = sid;
    m.ppid = ppid;
    m.unordered = unordered;
    const auto* bytes = static_cast<const uint8_t*>(data);
    m.data.insert(m.data.end(), bytes, bytes + len);
    if (end_of_record) {
      // The entry is removed before delivery, so the next message on this stream starts empty.
      UsrsctpMessage done = std::move(m);
      self->partial_.erase(sid);
      if (self->on_message) {
        self->on_message(done);
      } else {
        self->received.push_back(std::move(done));
      }
    }
  }
  // usrsctp passes ownership of the buffer to the callback, for notifications too.
  std::free(data);
  return 1;
}

void UsrsctpPeer::on_notification(const void* data, size_t len) {
  const auto* n = static_cast<const sctp_notification*>(data);
  if (len < sizeof(n->sn_header)) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      // Nothing clears this flag later, so a lost association reports both connected and closed.
      if (n->sn_assoc_change.sac_state == SCTP_COMM_UP) connected_ = true;
      if (n->sn_assoc_change.sac_state == SCTP_COMM_LOST || n->sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP) {
        closed_ = true;
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n->sn_strreset_event;
      if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        // The ids fill what follows the fixed part, two bytes each: four extra bytes are two
        // streams. An event that lists none adds nothing.
        size_t count = (e.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
        for (size_t i = 0; i < count; ++i) incoming_resets.push_back(e.strreset_stream_list[i]);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace qs::sctp::testing
