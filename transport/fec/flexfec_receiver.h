// The FlexFEC-03 receiver: the outermost stage of a peer connection's
// receive chain, so it sees every received packet before the other stages.
//
//   RTCP                  passed on unchanged
//   media (PT other       serialized back to its bytes (the bytes the
//   than 53)              sender protected: parsing and serializing an
//                         RTP packet is lossless), passed on, then, unless
//                         its (SSRC, sequence number) is known already,
//                         remembered and followed by a repair pass
//   repair (PT 53)        never passed on; stored unless malformed, then a
//                         repair pass
//
// The packets a pass rebuilds go on to the next stage in the order they were
// rebuilt, with the arrival instant and transport context of the packet that
// completed them; each adds one to the shared `repaired` counter. A rebuilt
// packet that does not parse as RTP is dropped (it stays remembered). The
// next stage's errors are returned as they are; the stage makes none of its
// own. Timers, streams, the write path and close pass straight through: the
// stage keeps no timer and no per-stream state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "transport/fec/flexfec_decoder.h"
#include "transport/rtp/interceptor.h"

namespace qs::fec::flexfec {

inline constexpr std::uint8_t kRepairPayloadType = 53;

class FlexFecReceiver final : public rtp::Interceptor {
 public:
  // Wraps `next` (the rest of the receive chain). `repaired` is shared with
  // whoever reads the statistics; the stage only adds to it.
  FlexFecReceiver(std::unique_ptr<rtp::Interceptor> next, std::shared_ptr<std::atomic<std::uint64_t>> repaired,
                  Decoder decoder = Decoder());

  std::string_view name() const override { return "flexfec receiver"; }
  error::Result<void> handle_read(rtp::Message m) override;

  const Decoder& decoder() const { return decoder_; }

 private:
  // Passes the rebuilt packets on, as if they had arrived at `now` through
  // `context`.
  error::Result<void> deliver(std::vector<Decoder::Bytes> rebuilt, Instant now,
                              const transport::TransportContext& context);

  std::shared_ptr<std::atomic<std::uint64_t>> repaired_;
  Decoder decoder_;
};

// Wraps a configured receive chain in a fresh receiver, which becomes its
// outermost stage. (`register` itself is a C++ keyword.)
std::unique_ptr<FlexFecReceiver> register_receiver(std::unique_ptr<rtp::Interceptor> chain,
                                                   std::shared_ptr<std::atomic<std::uint64_t>> repaired);

}  // namespace qs::fec::flexfec
