/*
 * Turns account service replies into typed records. Both the reply readers and the text parsers
 * end in protocol::read_text, so a record is read by the same rules from either source.
 */
#include "host/account/service_records.h"

namespace qs::host::account {
namespace {

template <class T>
Result<T> read_body(const http::Reply& reply) {
  // A body that could not be received returns its error here, before any parsing.
  auto body = QS_TRY(reply.whole_body());
  return protocol::read_text<T>(body);
}

}  // namespace

Result<PairResponse> read_pair_response(const http::Reply& reply) { return read_body<PairResponse>(reply); }
Result<ErrorBody> read_error_body(const http::Reply& reply) { return read_body<ErrorBody>(reply); }
Result<HeartbeatResponse> read_heartbeat_response(const http::Reply& reply) {
  return read_body<HeartbeatResponse>(reply);
}

Result<PairResponse> parse_pair_response(std::string_view text) { return protocol::read_text<PairResponse>(text); }
Result<ErrorBody> parse_error_body(std::string_view text) { return protocol::read_text<ErrorBody>(text); }
Result<HeartbeatResponse> parse_heartbeat_response(std::string_view text) {
  return protocol::read_text<HeartbeatResponse>(text);
}
Result<local::Pairing> parse_pairing(std::string_view text) { return protocol::read_text<local::Pairing>(text); }

Result<void> check_json_value(std::string_view text) {
  // The parsed value is dropped; QS_TRY returns early with the error when the text does not parse.
  QS_TRY(protocol::parse_value(text));
  return {};
}

}  // namespace qs::host::account
