// qs-stun-server: runs the loopback STUN stand-in until interrupted, for
// demos and hand tests of NAT-behaviour discovery.
//
//   qs-stun-server [<primary address> <alternate address>]
//
// The addresses default to 127.0.0.1 and 127.0.0.2; both must be loopback
// addresses (the stand-in never listens anywhere else). It prints
// "stun <primary:port> other <alternate:port>" and serves until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>

#include "tools/local-services/stun_server.h"

int main(int argc, char** argv) {
  using qs::transport::IpAddr;
  IpAddr primary = IpAddr::v4_loopback();
  IpAddr alternate = IpAddr::v4(127, 0, 0, 2);
  if (argc == 3) {
    auto p = IpAddr::parse(argv[1]);
    auto a = IpAddr::parse(argv[2]);
    if (!p || !a || !p->is_loopback() || !a->is_loopback() || *p == *a) {
      std::fputs("error: give two different loopback addresses\n", stderr);
      return 2;
    }
    primary = *p;
    alternate = *a;
  } else if (argc != 1) {
    std::fputs("usage: qs-stun-server [<primary address> <alternate address>]\n", stderr);
    return 2;
  }

  // Wait for the end signal synchronously: block it before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = qs::local_services::StunServer::start(primary, alternate);
  if (!server) {
    std::fprintf(stderr, "error: %s\n", server.error().to_string().c_str());
    return 1;
  }
  std::printf("stun %s other %s\n", (*server)->address().to_string().c_str(),
              (*server)->other_address().to_string().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->stop();
  return 0;
}
