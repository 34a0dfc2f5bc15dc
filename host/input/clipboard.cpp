/*
 * Hashes clipboard text into its signature and hands out one shared write record, created
 * thread-safely on first use.
 */
#include "host/input/clipboard.h"

#include "base/crypto.h"

namespace qs::host::input {

ClipboardSignature text_signature(std::string_view text) {
  return {"text:" + crypto::sha256_hex(as_bytes(text)), text.size()};
}

std::shared_ptr<HostClipboardWrite> host_clipboard_write() {
  static const auto record = std::make_shared<HostClipboardWrite>();
  return record;
}

}  // namespace qs::host::input
