// A usrsctp association in memory, configured as WebRTC stacks configure it
// (AF_CONN socket over a callback transport, both sides connect, stream reset
// and partial reliability on, ECN off). Test and benchmark use only: it is
// never linked into a program. usrsctp runs without its own threads; the
// owner drives its timers with `UsrsctpPeer::advance_timers`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "transport/sctp/bytes.h"

struct socket;

namespace qs::sctp::testing {

struct UsrsctpMessage {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  bool unordered = false;
  std::vector<uint8_t> data;
};

class UsrsctpPeer;
int receive_trampoline_impl(UsrsctpPeer* self, void* data, size_t len, uint16_t sid, uint32_t ppid, bool unordered,
                            bool notification, bool end_of_record);
int conn_output_trampoline(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

class UsrsctpPeer {
 public:
  // `out` receives every datagram this peer sends.
  explicit UsrsctpPeer(std::function<void(const Bytes&)> out, uint32_t receive_buffer = 1024 * 1024);
  ~UsrsctpPeer();
  UsrsctpPeer(const UsrsctpPeer&) = delete;
  UsrsctpPeer& operator=(const UsrsctpPeer&) = delete;

  // Starts the association (sends INIT), as WebRTC stacks do on both sides.
  void connect();
  void input(const Bytes& datagram);
  // Sends one message; partial reliability "at most `max_retransmits`
  // retransmissions" when given. Returns false when usrsctp refused it.
  bool send(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size, bool unordered = false,
            int max_retransmits = -1);
  // Resets our outgoing side of a stream (closing a data channel).
  bool reset_outgoing(uint16_t stream);
  // Begins a graceful shutdown.
  void shutdown();

  bool connected() const { return connected_; }
  bool closed() const { return closed_; }

  std::vector<UsrsctpMessage> received;
  // Streams whose incoming side the peer reset.
  std::vector<uint16_t> incoming_resets;
  // Called for each complete message when set (instead of storing it).
  std::function<void(const UsrsctpMessage&)> on_message;

  // Lets usrsctp's timers see `ms` milliseconds pass.
  static void advance_timers(uint32_t ms);
  // With the offload on, every usrsctp association in the process neither
  // writes nor checks the CRC-32C (as WebRTC stacks run it inside DTLS,
  // whose records carry their own integrity check). Off by default.
  static void set_crc32c_offload(bool on);

 private:
  friend int receive_trampoline_impl(UsrsctpPeer* self, void* data, size_t len, uint16_t sid, uint32_t ppid,
                                     bool unordered, bool notification, bool end_of_record);
  void on_notification(const void* data, size_t len);
  friend int conn_output_trampoline(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

  std::function<void(const Bytes&)> out_;
  struct socket* sock_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
  std::map<uint16_t, UsrsctpMessage> partial_;
};

}  // namespace qs::sctp::testing
