#include "protocol/input_channel.h"

namespace qs::input {

Result<Motion> read_motion(std::string_view text) { return protocol::read_text<Motion>(text); }

Result<Incoming> read_incoming(std::string_view text) { return protocol::read_text<Incoming>(text); }

Result<Incoming> Incoming::deserialize(std::string_view text) { return read_incoming(text); }

}  // namespace qs::input
