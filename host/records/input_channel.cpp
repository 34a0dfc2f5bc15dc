/*
 * Parses one pointer snapshot through the protocol reader, keeping no state.
 */
#include "host/records/input_channel.h"

namespace qs::input {

Result<Motion> read_motion(std::string_view text) { return protocol::read_text<Motion>(text); }

}  // namespace qs::input
