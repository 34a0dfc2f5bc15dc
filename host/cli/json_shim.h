// TODO(json): stand-in for protocol/json/write.h until the wire JSON layer
// lands; remove this file and include that header instead.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qs::protocol {

using JsonValue = nlohmann::json;

inline void write_value(std::string& out, const JsonValue& v) {
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qs::protocol

namespace qs::protocol {

inline void write_string(std::string& out, std::string_view s) {
  out += JsonValue(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qs::protocol
