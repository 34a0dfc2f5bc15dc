// A libnice agent (test-only reference peer) on its own GLib main loop
// thread, restricted to 127.0.0.1: gathers, exchanges credentials and
// candidate lines as text, and sends and receives datagrams.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qs::ice::testing {

class NicePeer {
 public:
  NicePeer(bool controlling, bool regular_nomination);
  ~NicePeer();
  NicePeer(const NicePeer&) = delete;
  NicePeer& operator=(const NicePeer&) = delete;

  // Starts gathering and waits for it to end.
  bool gather(std::chrono::milliseconds limit);
  std::string ufrag() const;
  std::string pwd() const;
  // "a=candidate:..." lines of the gathered candidates.
  std::vector<std::string> candidate_lines() const;

  bool set_remote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& lines);
  // Waits for the component to be ready (a selected pair).
  bool wait_ready(std::chrono::milliseconds limit);
  bool send(const std::string& data);
  bool wait_received(const std::string& data, std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::ice::testing
