// Exchange protocol 2: the viewer's five requests (`pull`, `pull-clipboard`,
// `send-start`, `send-end`, `batch-end`) against the channel's
// `TransferState`, with the size and batch limits, the transfer ids and
// cancellation. File frames and the pull sender are driven by the channel
// task; this handler only opens and closes the items.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/async.h"
#include "base/result.h"
#include "host/exchange/state.h"
#include "protocol/json/write.h"

namespace qs::host::exchange {

inline constexpr std::uint64_t kMaxClipboardText = 4194304;
inline constexpr std::uint64_t kMaxClipboardImage = 67108864;
inline constexpr std::uint64_t kMaxBatchFiles = 20;
inline constexpr std::uint64_t kMaxBatchBytes = 10737418240ull;

// Nothing, or the refusal of `size` bytes of `kind`.
Result<void> transfer_limit_text(std::string_view kind, std::uint64_t size);
// Nothing, or why one more item of `size` bytes does not fit `batch`.
Result<void> file_batch_limit_text(const FileBatch& batch, std::string_view batch_text, std::uint64_t size);
// The next id of this channel (1, 2, …); after 4,294,967,295 none is left.
Result<std::uint32_t> next_transfer_id(TransferState& state);
// Drops the incoming item, the outgoing pull (stopping its sender) and the
// pending pull that carry `transfer`.
void cancel_transfer(TransferState& state, std::uint32_t transfer);
// A UUID as 32 hex digits, the 8-4-4-4-12 form, that form in braces, or
// after "urn:uuid:".
bool is_uuid_text(std::string_view text);

namespace exchange_v2 {

// The handler of one request; its value is the reply's `result`.
Task<Result<protocol::JsonValue>> handle_request(TransferState& state, const protocol::JsonValue& request,
                                                 Context& context);

// The picture codec on the blocking pool.
Task<Result<RgbaImage>> decode_image_job(std::vector<std::uint8_t> encoded);
Task<Result<std::vector<std::uint8_t>>> encode_image_job(RgbaImage image);

}  // namespace exchange_v2
}  // namespace qs::host::exchange
