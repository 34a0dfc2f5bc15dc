/*
 * Turns parsed JSON into a typed request through Request's declared shape.
 */
#include "protocol/exchange_request.h"

namespace qs::exchange {

Result<Request> read_request(const protocol::JsonValue& value) { return protocol::read_value<Request>(value); }

}  // namespace qs::exchange
