// The host-answer records and the answer-line rules over any bytes: no
// crash, an answer that decodes is written and read back the same, and a
// download percent stays within 0-100.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "menubar/services/host_output.h"
#include "menubar/services/records.h"

namespace {

template <class T>
void round_trip(const qs::Result<T>& r) {
  if (!r) return;
  auto again = qs::protocol::read_text<T>(qs::protocol::to_compact(*r));
  if (!again || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Records with numbers may hold values (out-of-range floats) whose text
  // form is not read back the same; the answer record has none.
  (void)qs::menubar::read_host_status(text);
  (void)qs::menubar::read_runtime_status(text);
  round_trip(qs::menubar::read_host_reply(text));
  auto line = qs::menubar::read_update_line(text);
  if (line && line->progress) {
    auto p = line->progress->percent();
    if (p && (*p < 0 || *p > 100)) std::abort();
  }
  qs::menubar::HostOutput out{0, false, std::string(text), std::string(text)};
  (void)out.reply();
  (void)out.update_check();
  if (out.failure().empty()) std::abort();
  return 0;
}
