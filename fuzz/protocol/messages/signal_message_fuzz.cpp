// Signal messages over arbitrary bytes: the whole-text reader and the reader
// that stands in a document agree, and what reads writes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/protocol/messages/fuzz_check.h"
#include "protocol/signal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qs::protocol::SignalMessage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto whole = SignalMessage::from_json_text(text);
  qs::protocol::JsonReader reader(text);
  auto in_document = SignalMessage::from_json_bytes(reader);
  const bool whole_ok = in_document && reader.finish().has_value();
  if (whole_ok != whole.has_value()) std::abort();
  if (whole && !(*whole == *in_document)) std::abort();
  if (whole) qs::protocol::fuzz::check_reads_back(*whole, &SignalMessage::from_json_text);
  return 0;
}
