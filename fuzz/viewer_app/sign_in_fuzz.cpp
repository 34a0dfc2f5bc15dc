// Reads any text as a sign-in callback link and as a sign-in.json record.
// No crash; without an attempt in progress no callback gets further than
// the attempt check (nothing is sent, nothing stored); a record that reads
// writes back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "viewer/app/account.h"
#include "viewer/app/sign_in.h"

using namespace qs::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    account::Setup s;
    s.service = "http://127.0.0.1:1";
    account::configure(s);
    return true;
  }();
  (void)configured;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto done = account::complete(text);
  if (done) std::abort();
  const std::string& e = done.error().text();
  if (e != "invalid link" && e != "not a sign-in link" && e != "the sign-in link has no valid `code`" &&
      e != "the sign-in link has no valid `state`" && !e.starts_with("this sign-in was not started"))
    std::abort();
  auto p = account::read_pending_text(text);
  if (p) {
    auto again = account::read_pending_text(qs::protocol::to_compact(*p));
    if (!again || !(*again == *p)) std::abort();
  }
  return 0;
}
