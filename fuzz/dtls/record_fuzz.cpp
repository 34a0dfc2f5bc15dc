// Arbitrary bytes as a received datagram: the record-header reader must
// either walk records that stay inside the datagram or refuse it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/dtls/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qs::ByteView datagram(data, size);
  auto records = qs::dtls::read_records(datagram);
  if (records) {
    std::size_t total = 0;
    for (const auto& h : *records) {
      total += qs::dtls::kRecordHeaderSize + h.length;
      (void)qs::dtls::describe(h);
    }
    if (total != size) std::abort();
  }
  auto first = qs::dtls::read_record_header(datagram);
  if (first && first->length + qs::dtls::kRecordHeaderSize > size) std::abort();
  return 0;
}
