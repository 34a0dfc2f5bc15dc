// The signal crypto against an independent implementation: a Python script
// (python3-cryptography) issues a ticket and seals a viewer's hello that the
// host opens, and opens the answer the host seals.
#include <gtest/gtest.h>

#include "host/agent/signaling.h"
#include "tools/local-services/ticket_issuer.h"
#include "tests/support/crypto_check.h"
#include "transport/signaling/ticket.h"

namespace qs::host::agent {
namespace {

using namespace qs::signaling;

using protocol::JsonValue;
using protocol::SignalMessage;

JsonValue run_check(const std::string& mode, const JsonValue& request) {
  return qs::test::run_crypto_check(QS_SOURCE_DIR, mode, request);
}

TEST(CryptoCheck, PythonTicketAndEnvelopeOpenHereAndOursOpenThere) {
  // The script signs the ticket with the development issuer seed, so opening it needs a build that
  // accepts development keys.
  if (!development_keys()) GTEST_SKIP() << "needs a build with QS_DEVELOPMENT_KEYS";
  constexpr std::uint64_t kNow = 1'700'000'000;
  // The ü takes two bytes in UTF-8, so the two implementations agree only if both use the token's
  // raw bytes. The quotes in the user agent below similarly test JSON escaping.
  const std::string token = "agent-token-ü-42";
  const Key key = local_services::random_session_key();
  protocol::ViewerCapabilities caps;
  caps.max_fps = 30;
  caps.max_height = 720;
  caps.user_agent = "Quillstone/1 \"test\"";
  const SignalMessage hello(protocol::signal::Hello{"viewer", "s-py", caps});
  JsonValue message;
  hello.serialize(message);

  // The expiry lies 90 seconds after kNow, and open() below is given kNow itself, so the result
  // does not depend on the real clock.
  JsonValue req = {{"agentToken", token},
                   {"context", std::string(ticket_key_context())},
                   {"issuerSeed", std::string(local_services::kDevelopmentIssuerSeed)},
                   {"deviceId", "device-py"},
                   {"sessionId", "s-py"},
                   {"expiresAt", kNow + 90},
                   {"sessionKey", base64_encode(key)},
                   {"message", message}};
  JsonValue issued = run_check("viewer-hello", req);
  ASSERT_TRUE(issued.is_object());

  // The host gets the agent token and device id but not the session key, which it has to recover
  // from the ticket in the envelope. Opening comes before seal(), because the answer for s-py is
  // sealed under that session.
  HostSecurity host(as_bytes(token), "device-py");
  auto opened = open(host, issued["envelope"], kNow);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*opened, hello);

  const SignalMessage answer(protocol::signal::Answer{"host", "s-py", "v=0\r\na=x:ü\r\n"});
  auto sealed = seal(host, answer);
  ASSERT_TRUE(sealed);
  JsonValue back = run_check("open", {{"sessionKey", base64_encode(key)}, {"envelope", *sealed}});
  ASSERT_TRUE(back.is_object());
  // Compares the decrypted text rather than a parsed message, so a difference in key order or in
  // the escaping of CR, LF or ü fails too.
  EXPECT_EQ(back["plaintext"].get<std::string>(), payload_text(1, answer));
}

}  // namespace
}  // namespace qs::host::agent
