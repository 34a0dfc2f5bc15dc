// The encoder output walk: length-prefixed NAL units and parameter sets of a
// sample into Annex-B, and the Annex-B splitter of the compression-session
// stand-in. The first byte picks the flags, the rest is split at the second
// byte into one parameter set and the data buffer.
#include <cstddef>
#include <cstdint>

#include "host/encode/videotoolbox_encoder.h"
#include "platform/linux/video_toolbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t split = std::min<std::size_t>(data[1], size - 2);
  const std::uint8_t* rest = data + 2;
  qs::platform::vt::EncodedSample s;
  if (flags & 1) s.attachments = std::map<std::string, bool>{{"NotSync", (flags & 2) != 0}};
  if (flags & 4) {
    s.parameter_sets = std::vector<std::optional<std::vector<std::uint8_t>>>{
        std::vector<std::uint8_t>(rest, rest + split)};
  }
  if (flags & 8) s.data = std::vector<std::uint8_t>(rest + split, rest + (size - 2));
  const auto out = qs::host::encode::output_of(static_cast<std::int32_t>(flags >> 7), &s);
  if (out.kind == qs::host::encode::EncoderOutput::Kind::encoded) {
    (void)qs::platform::linux_impl::split_annex_b(out.bytes.data(), out.bytes.size());
  }
  (void)qs::platform::linux_impl::split_annex_b(rest, size - 2);
  return 0;
}
