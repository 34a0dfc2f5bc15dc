// Reads arbitrary text as a session description. Whatever reads must write
// and read back as the same model, and answering it must not fail other than
// with an error value; the candidate splitter takes any text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/sdp/negotiate.h"
#include "transport/sdp/sdp.h"

using namespace qs::sdp;

namespace {

AnswerOptions answerer() {
  AnswerOptions o;
  o.transport.ice_ufrag = "fuzz";
  o.transport.ice_pwd = "fuzzfuzzfuzzfuzzfuzzfuzz";
  o.transport.fingerprint = {"sha-256", "00:11"};
  o.capabilities.codecs = {
      {MediaKind::Video, "video/H264", 102, 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}},
      {MediaKind::Video, "video/flexfec-03", 53, 90000, 0, "repair-window=10000000", {}},
      {MediaKind::Audio, "audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1", {}}};
  o.capabilities.feedback = {{MediaKind::Video, "nack"}, {MediaKind::Audio, "transport-cc"}};
  o.capabilities.extensions = {{MediaKind::Video, "urn:ietf:params:rtp-hdrext:sdes:mid"}};
  o.tracks = {{MediaKind::Video, "s", "v", 1, 2, "c"}, {MediaKind::Audio, "s", "a", 3, std::nullopt, "c"}};
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)split_candidates(text);
  auto d = parse(text);
  if (!d) return 0;
  std::string written = write(*d);
  auto again = parse(written);
  if (!again || !(*again == *d)) std::abort();
  if (write(*again) != written) std::abort();
  static const AnswerOptions options = answerer();
  auto answer = build_answer(*d, options);
  if (answer) {
    auto read = parse(write(*answer));
    if (!read || !(*read == *answer)) std::abort();
  }
  return 0;
}
