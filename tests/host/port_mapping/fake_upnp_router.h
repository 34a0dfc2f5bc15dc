// A scripted UPnP IGD router on a loopback address, for tests: an SSDP
// responder (UDP) that answers each search with a LOCATION, and a small
// HTTP server (TCP) that serves the root and service descriptions and
// answers SOAP calls with a scripted reply. Threads of its own; every
// request is recorded.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/udp_socket.h"
#include "tools/local-services/activity.h"
#include "transport/socket_addr.h"

namespace qs::test {

// Plays a router's discovery and control sides on one loopback address, each served by a thread of
// its own. A search arriving over UDP is recorded and answered with the location of the root
// description; over HTTP a client can then fetch that, fetch the service description it names, and
// post SOAP calls, which go to the scripted reply. Records are written under one mutex and the
// accessors hand out copies, so a test may read them while the threads run.
class FakeUpnpRouter {
 public:
  struct HttpExchange {
    std::string request_line;
    // The bare action name, without the service type and the quotes; empty when the request had no
    // SOAPAction header.
    std::string soap_action;
    std::string body;
  };
  // Answers one SOAP call: HTTP status and body.
  using SoapReply = std::function<std::pair<int, std::string>(const std::string& action, const std::string& body)>;

  // Both sockets bind to port 0, so the system picks free ports. The port is read back before the
  // location is built from it, and the location and the watches are in place before the threads
  // start.
  explicit FakeUpnpRouter(std::uint8_t host, SoapReply soap = {})
      : ip_(transport::IpAddr::v4(127, 0, 0, host)), ssdp_(transport::SocketAddr(ip_, 0)), soap_(std::move(soap)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const std::size_t len = transport::SocketAddr(ip_, 0).to_sockaddr(&ss);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len));
    ::listen(listen_, 16);
    socklen_t l = sizeof ss;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&ss), &l);
    http_port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    location_ = fmt::format("http://{}:{}/rootDesc.xml", ip_.to_string(), http_port_);
    watches_.emplace_back(std::make_unique<local_services::Activity::Watch>(ssdp_.fd()));
    watches_.emplace_back(std::make_unique<local_services::Activity::Watch>(listen_));
    ssdp_thread_ = std::thread([this] { serve_ssdp(); });
    http_thread_ = std::thread([this] { serve_http(); });
  }
  // Each loop sees the flag after its current wait of at most 20 ms, or after the request it is
  // handling. The joins come before the close, so neither thread can use a closed descriptor, and
  // the watches go while the descriptor is still open.
  ~FakeUpnpRouter() {
    stop_ = true;
    ssdp_thread_.join();
    http_thread_.join();
    watches_.clear();
    ::close(listen_);
  }

  transport::SocketAddr ssdp_address() const { return ssdp_.local(); }
  transport::IpAddr ip() const { return ip_; }
  std::string http_base() const { return fmt::format("http://{}:{}", ip_.to_string(), http_port_); }
  // What the SSDP answer names (the root description by default).
  void set_location(std::string location) {
    std::lock_guard l(mu_);
    location_ = std::move(location);
  }
  // Silence affects only this router's own answers: searches are still recorded, and a partner
  // still answers them.
  void set_silent(bool silent) { silent_ = silent; }
  // Every search this router sees is answered by `other` too (both are on
  // the same network; the test can only send to one of them).
  void share_searches_with(FakeUpnpRouter* other) { partner_ = other; }
  // May run on a partner's thread, hence the copy under the lock. The send uses this router's own
  // socket, so the answer comes from its own address whichever router received the search.
  void answer_search(const transport::SocketAddr& to) {
    std::string location;
    {
      std::lock_guard l(mu_);
      location = location_;
    }
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
        "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: {}\r\n\r\n",
        location);
    ssdp_.send(to, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
  }
  std::vector<std::string> searches() const {
    std::lock_guard l(mu_);
    return searches_;
  }
  std::vector<HttpExchange> http_requests() const {
    std::lock_guard l(mu_);
    return http_;
  }
  // Takes no lock itself: http_requests() locks the mutex, which is not recursive.
  std::vector<std::string> soap_actions() const {
    std::vector<std::string> out;
    for (const auto& h : http_requests())
      if (!h.soap_action.empty()) out.push_back(h.soap_action);
    return out;
  }

  // The service sits two device levels below the root device, so a reader has to descend to find
  // it. Its two relative URLs are paths that handle() serves.
  static std::string root_description() {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<deviceList><device><deviceList><device><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
           "<controlURL>/ctl/IPConn</controlURL><SCPDURL>/WANIPCn.xml</SCPDURL>"
           "</service></serviceList></device></deviceList></device></deviceList></device></root>";
  }
  static std::string service_description() {
    return "<?xml version=\"1.0\"?><scpd><actionList>"
           "<action><name>GetExternalIPAddress</name></action>"
           "<action><name>AddPortMapping</name></action>"
           "<action><name>DeletePortMapping</name></action></actionList></scpd>";
  }
  static std::string soap_ok(const std::string& action, const std::string& args = "") {
    return fmt::format(
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:{0}Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">{1}</u:{0}Response>"
        "</s:Body></s:Envelope>",
        action, args);
  }
  static std::string soap_fault(int code, const std::string& description) {
    return fmt::format(
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
        "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>",
        code, description);
  }

 private:
  void serve_ssdp() {
    while (!stop_) {
      if (!ssdp_.wait_readable(std::chrono::milliseconds(20))) continue;
      local_services::Activity::Busy busy;
      auto got = ssdp_.receive(std::chrono::milliseconds(0));
      if (!got) continue;
      {
        // Recorded before the answer goes out, so a test that has the answer also finds the search
        // in the list.
        std::lock_guard l(mu_);
        searches_.emplace_back(got->second.begin(), got->second.end());
      }
      if (!silent_) answer_search(got->first);
      if (partner_) partner_->answer_search(got->first);
    }
  }

  void serve_http() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      local_services::Activity::Busy busy;
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // Reads until the head and the announced body are in, records the request, then replies. A peer
  // that closes early or stays quiet for two seconds gets no reply and leaves no record. The
  // caller closes the descriptor.
  void handle(int c) {
    std::string in;
    char buf[4096];
    // The largest value stands for a length not yet known, so reading goes on until the end of the
    // head is seen.
    std::size_t need = std::string::npos;
    while (in.size() < need) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        const auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 16));
        // With the end of the head found at 100 and a Content-Length of 20, 100 + 4 + 20 = 124
        // bytes are needed.
        need = end + 4 + length;
      }
    }
    HttpExchange ex;
    ex.request_line = in.substr(0, in.find("\r\n"));
    const auto end = in.find("\r\n\r\n");
    ex.body = in.substr(end + 4);
    const auto sa = in.find("SOAPAction: ");
    if (sa != std::string::npos && sa < end) {
      const std::string v = in.substr(sa + 12, in.find("\r\n", sa) - sa - 12);
      const auto hash = v.find('#');
      // The value is quoted and ends in the action name. For "u#Add" with its quotes, 7 characters
      // and the hash at 2, this takes 7 - 2 - 2 = 3 characters from index 3, which is Add.
      ex.soap_action = v.substr(hash + 1, v.size() - hash - 2);
    }
    {
      std::lock_guard l(mu_);
      http_.push_back(ex);
    }
    int status = 200;
    std::string body;
    if (ex.request_line.rfind("GET /rootDesc.xml ", 0) == 0) {
      body = root_description();
    } else if (ex.request_line.rfind("GET /WANIPCn.xml ", 0) == 0) {
      body = service_description();
    } else if (ex.request_line.rfind("POST /ctl/IPConn ", 0) == 0 && soap_) {
      std::tie(status, body) = soap_(ex.soap_action, ex.body);
    } else {
      status = 404;
      body = "not here";
    }
    const std::string reply = fmt::format("HTTP/1.1 {} X\r\nContent-Type: text/xml\r\nContent-Length: {}\r\n"
                                          "Connection: close\r\n\r\n{}",
                                          status, body.size(), body);
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  transport::IpAddr ip_;
  UdpSocket ssdp_;
  SoapReply soap_;
  int listen_ = -1;
  std::uint16_t http_port_ = 0;
  // Guards location_, searches_ and http_, which the test shares with the server threads.
  mutable std::mutex mu_;
  std::string location_;
  std::vector<std::string> searches_;
  std::vector<HttpExchange> http_;
  std::atomic<bool> silent_{false};
  // Not owned. No lock guards it, so it must be set before the first search, and the partner must
  // live until this router's SSDP thread has ended.
  FakeUpnpRouter* partner_ = nullptr;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<local_services::Activity::Watch>> watches_;
  std::thread ssdp_thread_;
  std::thread http_thread_;
};

}  // namespace qs::test
