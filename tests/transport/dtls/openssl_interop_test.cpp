// Our DTLS connection against an independent DTLS peer: the openssl command
// line tool (s_server and s_client) over UDP on 127.0.0.1, started by the
// test. The tool prints the RFC 5764 keying material it exported, which must
// equal ours.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/encoding.h"
#include "base/process.h"
#include "tests/support/temp_folder.h"
#include "tests/transport/dtls/pair.h"
#include "transport/dtls/connection.h"

namespace qs::dtls {
namespace {

using Clock = std::chrono::steady_clock;
// Caps each single wait in real time, not the test as a whole.
constexpr auto kLimit = std::chrono::seconds(20);

// The openssl tool with its standard input and output on pipes.
class OpensslTool {
 public:
  // Starts the tool and keeps the far ends of its pipes. Returns false if a pipe or the process
  // can't be created; the ends the child uses stay with the local variables and are not kept in
  // the object.
  bool start(std::vector<std::string> argv) {
    auto in = make_pipe();
    auto out = make_pipe();
    if (!in || !out) return false;
    SpawnOptions o;
    o.argv = std::move(argv);
    // Standard error goes into the same pipe as standard output, so find() sees both and a failed
    // test can print both.
    o.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, out->write.get()}};
    auto c = spawn(o);
    if (!c) return false;
    child_ = std::move(*c);
    stdin_ = std::move(in->write);
    stdout_ = std::move(out->read);
    // Without this, read_available() would block as soon as the pipe was empty and stall the
    // connection's timers.
    fcntl(stdout_.get(), F_SETFL, O_NONBLOCK);
    return true;
  }
  // A failed assertion can leave a test while the tool still runs. Killing and then waiting leaves
  // neither a stray process nor a zombie; the pid check covers a tool that was never started.
  ~OpensslTool() {
    if (child_.pid() > 0 && !child_.reaped()) {
      (void)child_.signal(SIGKILL);
      (void)child_.wait();
    }
  }
  int stdout_fd() const { return stdout_.get(); }
  void read_available() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      // Ends the loop on an empty pipe, on end of file and on an error alike.
      if (n <= 0) return;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // A fatal assertion returns only from this function, so the caller carries on after a failed
  // write.
  void write_line(const std::string& s) { ASSERT_EQ(::write(stdin_.get(), s.data(), s.size()), ssize_t(s.size())); }
  const std::string& output() const { return output_; }
  // Searches all output so far and returns the first match: its first group if the pattern has
  // one, otherwise the whole match.
  std::optional<std::string> find(const std::string& pattern) const {
    std::smatch m;
    if (std::regex_search(output_, m, std::regex(pattern))) return m.size() > 1 ? m[1].str() : m[0].str();
    return std::nullopt;
  }
  Child& child() { return child_; }
  // The keying material the tool printed, in lower-case hex.
  std::string keying_material() const {
    // Empty if the tool has not printed the line yet, so callers wait for it first.
    std::string hex = find("Keying material: ([0-9A-Fa-f]+)").value_or("");
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  }

 private:
  Child child_;
  UniqueFd stdin_, stdout_;
  std::string output_;
};

// Our connection on a UDP socket, driven by the real clock.
class UdpDriver {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one. getsockname() then
  // reads back which one it was.
  explicit UdpDriver(Connection conn) : conn_(std::move(conn)) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }
  // Call this before start() when we are the client: until a peer is known, outgoing datagrams are
  // discarded.
  void set_peer_port(std::uint16_t port) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(port);
    have_peer_ = true;
  }
  Connection& conn() { return conn_; }

  // These four are filled in by drain() as events come out of the connection; tests read them in
  // their done conditions.
  std::optional<Connected> connected;
  std::vector<Bytes> received;
  std::optional<error::Error> failed;
  bool closed = false;

  // Runs until `done` holds or the time limit passes.
  bool run_until(OpensslTool& tool, const std::function<bool()>& done, Clock::duration limit = kLimit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // Output has to be emptied first, because the deadline only comes out once nothing else is
      // queued. It also means that done() sees the newest events and tool output.
      Instant deadline = drain();
      tool.read_available();
      if (done()) return true;
      // Sleeps until the next deadline or the end of the limit, but between 0 and 50 ms. A
      // deadline already past gives 0. The cap lets done() notice things that wake neither
      // descriptor, such as the tool exiting.
      const auto wait = std::clamp<Clock::duration>(std::min(deadline, Instant(end)) - Clock::now(),
                                                    Clock::duration::zero(), std::chrono::milliseconds(50));
      // The tool's pipe is here only to wake the poll; its data is read at the top of the next
      // round.
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {tool.stdout_fd(), POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
      // Takes one datagram per round. If more are waiting, the next poll returns at once.
      if (fds[0].revents & POLLIN) {
        // Larger than any UDP datagram, so none is cut short.
        std::uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          // As a server we don't know the tool's port beforehand, so the first sender becomes the
          // peer that replies go to.
          if (!have_peer_) {
            peer_ = from;
            have_peer_ = true;
          }
          (void)conn_.handle_input(Clock::now(), ByteView(buf, static_cast<std::size_t>(n)));
        }
      }
      // Called in every round, whether or not the deadline has been reached.
      conn_.handle_timeout(Clock::now());
    }
    return false;
  }

 private:
  // Takes events until a Timeout appears, which marks the queue as empty, and returns its
  // deadline.
  Instant drain() {
    for (;;) {
      auto out = conn_.poll_output();
      if (auto* t = std::get_if<Timeout>(&out)) return t->at;
      if (auto* t = std::get_if<Transmit>(&out)) {
        // Without a peer the datagram is dropped, not kept for later.
        if (have_peer_)
          ::sendto(fd_.get(), t->datagram.data(), t->datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer_),
                   sizeof peer_);
      } else if (auto* c = std::get_if<Connected>(&out)) {
        connected = *c;
      } else if (auto* d = std::get_if<ApplicationData>(&out)) {
        received.push_back(d->data);
      } else if (auto* f = std::get_if<Failed>(&out)) {
        failed = f->error;
      } else if (std::holds_alternative<Closed>(out)) {
        closed = true;
      }
    }
  }

  Connection conn_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  sockaddr_in peer_{};
  bool have_peer_ = false;
};

bool openssl_present() { return ::access("/usr/bin/openssl", X_OK) == 0; }

// Makes two certificates for each test: ours_ goes into our connection, theirs_ is written out as
// PEM files for the tool.
class OpensslInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp() and the test body does not run, so nothing touches the
    // certificates that were never made.
    if (!openssl_present()) GTEST_SKIP() << "the openssl tool is not installed";
    const auto now = std::chrono::system_clock::now();
    ours_ = Certificate::generate(now).value();
    theirs_ = Certificate::generate(now).value();
    write(dir_.path("cert.pem"), theirs_->to_pem());
    write(dir_.path("key.pem"), theirs_->private_key_pem());
  }
  // The text may still be in the stream's buffer during the chmod; it reaches the file when f is
  // destroyed on return.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    ::chmod(path.c_str(), 0600);
  }
  Connection connection(Role role, const Fingerprint& remote) {
    Config c;
    c.role = role;
    c.certificate = *ours_;
    c.remote_fingerprints = {remote};
    return Connection::create(std::move(c)).value();
  }
  // Arguments shared by s_server and s_client. Only one SRTP profile is offered, so it must be the
  // one chosen. It uses 16-byte keys and 14-byte salts, and two of each make the 60 bytes to
  // export.
  std::vector<std::string> common_args() {
    return {"-dtls1_2", "-cert", dir_.path("cert.pem"), "-key", dir_.path("key.pem"), "-use_srtp",
            "SRTP_AES128_CM_SHA1_80", "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
  }
  // Application data both ways, then our close_notify, then the tool ends.
  void exchange_and_close(UdpDriver& us, OpensslTool& tool) {
    const std::string hello = "hello from quillstone\n";
    ASSERT_TRUE(us.conn().send(as_bytes(hello)));
    ASSERT_TRUE(us.run_until(tool, [&] { return tool.output().find(hello) != std::string::npos; }))
        << tool.output();
    tool.write_line("hello from openssl\n");
    ASSERT_TRUE(us.run_until(tool, [&] {
      for (const auto& d : us.received)
        if (std::string(d.begin(), d.end()).find("hello from openssl") != std::string::npos) return true;
      return false;
    })) << tool.output();
    us.conn().close();
    // The condition never holds, so this simply runs for 200 ms to let the close_notify go out.
    // The false it returns is expected.
    us.run_until(tool, [&] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(us.failed);
  }

  TempFolder dir_;
  // Optional because they stay empty when the tool is missing.
  std::optional<Certificate> ours_, theirs_;
};

TEST_F(OpensslInterop, OurClientAgainstSServer) {
  OpensslTool tool;
  auto args = common_args();
  // Inserted at the front because the subcommand must precede its options. Port 0 lets the kernel
  // choose, -naccept 1 ends the tool after one connection, and -Verify makes it demand our
  // certificate.
  args.insert(args.begin(), {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-Verify", "1"});
  ASSERT_TRUE(tool.start(args));
  UdpDriver us(connection(Role::client, theirs_->fingerprint()));
  // Our connection has not been started yet. This only collects the tool's output until it prints
  // the port it listens on.
  ASSERT_TRUE(us.run_until(tool, [&] { return tool.find("ACCEPT 127\\.0\\.0\\.1:(\\d+)").has_value(); }))
      << tool.output();
  us.set_peer_port(static_cast<std::uint16_t>(std::stoi(*tool.find("ACCEPT 127\\.0\\.0\\.1:(\\d+)"))));
  // Started only now that the peer's port is known; otherwise the first ClientHello would be
  // discarded and the handshake would wait for a retransmission.
  ASSERT_TRUE(us.conn().start(Clock::now()));
  ASSERT_TRUE(us.run_until(tool, [&] {
    // The two ends finish at different moments, so wait for our event and the tool's line. A
    // failure ends the wait early instead of using up the limit.
    return us.failed || (us.connected && tool.find("Keying material: ([0-9A-Fa-f]+)"));
  })) << tool.output();
  ASSERT_FALSE(us.failed) << us.failed->to_string() << "\n" << tool.output();
  EXPECT_EQ(us.connected->profile, SrtpProfile::aes128_cm_sha1_80);
  EXPECT_EQ(us.connected->remote_fingerprint, theirs_->fingerprint());
  const std::string theirs = tool.keying_material();
  EXPECT_EQ(hex_encode(testing::exported_material(*us.connected, Role::client)), theirs);
  exchange_and_close(us, tool);
  // s_server ends after its one connection.
  EXPECT_TRUE(us.run_until(tool, [&] { return tool.child().try_wait().value_or(std::nullopt).has_value(); }));
}

// The order is reversed here: our socket is bound first, since its port goes into the tool's
// arguments. No peer port is set; it is learned from the first datagram.
TEST_F(OpensslInterop, SClientAgainstOurServer) {
  UdpDriver us(connection(Role::server, theirs_->fingerprint()));
  ASSERT_TRUE(us.conn().start(Clock::now()));
  OpensslTool tool;
  auto args = common_args();
  args.insert(args.begin(), {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(us.port())});
  ASSERT_TRUE(tool.start(args));
  ASSERT_TRUE(us.run_until(tool, [&] {
    return us.failed || (us.connected && tool.find("Keying material: ([0-9A-Fa-f]+)"));
  })) << tool.output();
  ASSERT_FALSE(us.failed) << us.failed->to_string() << "\n" << tool.output();
  EXPECT_EQ(us.connected->remote_fingerprint, theirs_->fingerprint());
  const std::string theirs = tool.keying_material();
  // The role is now server, so our local key belongs in the server's place of the exported block.
  EXPECT_EQ(hex_encode(testing::exported_material(*us.connected, Role::server)), theirs);
  exchange_and_close(us, tool);
}

TEST_F(OpensslInterop, AServerWithAnotherCertificateIsRefused) {
  OpensslTool tool;
  auto args = common_args();
  // Without -Verify the tool requests no certificate from us, so the refusal has to come from our
  // side.
  args.insert(args.begin(), {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"});
  ASSERT_TRUE(tool.start(args));
  // We expect our own certificate's fingerprint, which the tool does not have.
  UdpDriver us(connection(Role::client, ours_->fingerprint()));
  ASSERT_TRUE(us.run_until(tool, [&] { return tool.find("ACCEPT 127\\.0\\.0\\.1:(\\d+)").has_value(); }));
  us.set_peer_port(static_cast<std::uint16_t>(std::stoi(*tool.find("ACCEPT 127\\.0\\.0\\.1:(\\d+)"))));
  ASSERT_TRUE(us.conn().start(Clock::now()));
  // Also stops if the connection is wrongly accepted, so the test fails at once and not after the
  // full limit.
  ASSERT_TRUE(us.run_until(tool, [&] { return us.failed || us.connected; })) << tool.output();
  ASSERT_TRUE(us.failed);
  EXPECT_EQ(us.failed->kind(), error::Kind::ErrNoMatchingCertificateFingerprint);
  EXPECT_FALSE(us.connected);
}

}  // namespace
}  // namespace qs::dtls
