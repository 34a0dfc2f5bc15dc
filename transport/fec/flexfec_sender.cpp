/*
 * Protects the outgoing packets of one media stream with XOR repairs. `handle_write` saves a
 * serialized copy of a protected packet in the open group and queues the message itself; a marker
 * or a full group leads to `close_group`, which appends the repairs to the same queue.
 * `poll_write` drains that queue ahead of other traffic. The stream has to be bound with FEC
 * parameters first, otherwise its packets just pass through.
 */
#include "transport/fec/flexfec_sender.h"

#include <span>

#include "base/encoding.h"
#include "transport/fec/flexfec.h"

namespace qs::fec {
namespace {

std::uint16_t random_sequence() {
  std::uint8_t b[2];
  fill_random_or_abort(b);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

// A null share reads as 0 percent, which gives no repairs.
FlexFecSender::FlexFecSender(std::uint32_t media_ssrc, std::shared_ptr<const std::atomic<std::uint8_t>> share,
                             std::function<std::uint16_t()> random16)
    : media_ssrc_(media_ssrc),
      share_(share ? std::move(share) : std::make_shared<std::atomic<std::uint8_t>>(0)),
      random16_(random16 ? std::move(random16) : random_sequence) {}

error::Result<void> FlexFecSender::handle_write(rtp::Message m) {
  rtp::Packet* p = m.rtp();
  if (!enabled_ || !p || p->header.ssrc != media_ssrc_) {
    pass_through_.push_back(std::move(m));
    return {};
  }
  // The share read for the packet that closes a group sets the repair count of the whole group.
  const std::uint8_t share = share_->load(std::memory_order_relaxed);
  const std::uint16_t seq = p->header.sequence_number;
  // The cast lets the expected number wrap at 16 bits: base 65534 with 3 packets expects 1.
  if (group_size_ > 0 && static_cast<std::uint16_t>(group_base_ + group_size_) != seq) {
    group_size_ = 0;  // a gap: the open group is dropped without repairs
    ++groups_dropped_;
  }
  if (group_size_ == 0) group_base_ = seq;
  std::vector<std::uint8_t>& slot = group_[group_size_];
  slot.clear();
  if (p->serialize_into(slot)) {
    ++group_size_;
    protected_.push_back(std::move(m));
    // Closing at the limit keeps `group_size_` a valid index into `group_`. The reference to the
    // queue's last element stays good while `close_group` appends repairs, because push_back on a
    // deque leaves references intact.
    if (protected_.back().rtp()->header.marker || group_size_ == kFecGroupLimit)
      close_group(protected_.back(), share);
    return {};
  }
  // Not serializable: sent unprotected, the group kept as it is.
  protected_.push_back(std::move(m));
  return {};
}

void FlexFecSender::close_group(const rtp::Message& closing, std::uint8_t share) {
  const std::size_t n = group_size_;
  group_size_ = 0;
  ++groups_closed_;
  if (share == 0) return;
  // Rounded up and capped at n: 10 packets at 25 percent give 349 / 100 = 3 repairs.
  const std::size_t count = std::min<std::size_t>((n * share + 99) / 100, n);
  std::array<std::span<const std::uint8_t>, kFecGroupLimit> spans;
  for (std::size_t i = 0; i < n; ++i) spans[i] = group_[i];
  std::span<const std::span<const std::uint8_t>> group(spans.data(), n);
  for (std::size_t j = 0; j < count; ++j) {
    rtp::Message repair{closing.now, closing.transport, rtp::Packet{}};
    const fec::flexfec::RepairFields fields{repair_payload_type_, repair_sequence_++, closing.rtp()->header.timestamp,
                                            repair_ssrc_, media_ssrc_, group_base_};
    fec::flexfec::build_repair(group, count, j, fields, *repair.rtp());
    protected_.push_back(std::move(repair));
    ++repairs_;
  }
}

std::optional<rtp::Message> FlexFecSender::poll_write() {
  for (auto* q : {&protected_, &pass_through_}) {
    if (!q->empty()) {
      rtp::Message m = std::move(q->front());
      q->pop_front();
      return m;
    }
  }
  return Interceptor::poll_write();
}

// Binding the media stream again drops an open group and restarts the repair numbering.
void FlexFecSender::bind_local_stream(const rtp::StreamInfo& info) {
  if (info.ssrc == media_ssrc_ && info.ssrc_fec && info.payload_type_fec) {
    enabled_ = true;
    group_size_ = 0;
    group_base_ = 0;
    repair_ssrc_ = *info.ssrc_fec;
    repair_payload_type_ = *info.payload_type_fec;
    repair_sequence_ = random16_();
  }
  Interceptor::bind_local_stream(info);
}

// Messages already queued stay and still go out through `poll_write`; `close` is what discards
// them.
void FlexFecSender::unbind_local_stream(const rtp::StreamInfo& info) {
  if (info.ssrc == media_ssrc_) {
    enabled_ = false;
    group_size_ = 0;
  }
  Interceptor::unbind_local_stream(info);
}

void FlexFecSender::close() {
  protected_.clear();
  pass_through_.clear();
  group_size_ = 0;
  Interceptor::close();
}

FlexFecSender::Stats FlexFecSender::stats() const {
  return {enabled_, group_size_, group_base_, repair_sequence_, groups_closed_, groups_dropped_, repairs_};
}

}  // namespace qs::fec
