// Arbitrary bytes written as a clipboard picture through the local
// clipboard: the PNG header is read first and the decoder is bounded, so no
// input makes it allocate past the picture limits or crash.
#include <memory>

#include "platform/fake/pasteboard.h"
#include "viewer/exchange/clipboard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qs;
  static auto board = std::make_shared<platform::fake::MemoryPasteboard>();
  static viewer::clipboard::System local(board);
  (void)local.write(viewer::Content::image(std::vector<std::uint8_t>(data, data + size)));
  return 0;
}
