// Exchange protocol 1: thirteen JSON requests by which the viewer reads and
// writes the host's clipboard text, moves clipboard pictures both ways in
// base64 chunks of at most 12,288 bytes, and sends single files of up to
// 25 MiB. Smaller limits than protocol 2; the same received-file handling.
#pragma once

#include <cstdint>

#include "base/async.h"
#include "host/exchange/state.h"
#include "protocol/json/write.h"

namespace qs::host::exchange {

inline constexpr std::size_t kMaxV1Text = 32768;
inline constexpr std::size_t kMaxV1Chunk = 12288;
inline constexpr std::uint64_t kMaxV1File = 26214400;
inline constexpr std::size_t kMaxV1Snapshot = 8388608;

// Runs one protocol-1 request (the message's JSON value); its value is the
// reply's `result`. On failure the state of the request's group is dropped.
Task<Result<protocol::JsonValue>> handle_request(const protocol::JsonValue& message, V1State& v1, TransferState& v2,
                                                 Context& context);

// The blocking jobs of protocol 1.
Task<Result<IncomingFile>> begin_file_job(std::string folder, std::string name, std::uint64_t size);
Task<Result<IncomingFile>> write_chunk_job(IncomingFile file, std::uint64_t offset, std::vector<std::uint8_t> bytes);
Task<Result<std::string>> finish_file_job(IncomingFile file, std::string expected);
// The upload's bytes checked against the declared size and digest, then
// decoded; "Image integrity check failed" without decoding otherwise.
Task<Result<RgbaImage>> check_image_job(std::vector<std::uint8_t> bytes, std::uint64_t declared, std::string expected);

}  // namespace qs::host::exchange
