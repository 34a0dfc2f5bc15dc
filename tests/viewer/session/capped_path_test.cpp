// A whole viewer session against `quillstone-host run` whose way to the
// viewer is narrow from the first datagram on: the relay lets 2,500 or
// 1,000 kbit/s through with a 200 ms queue, well under the 6,000 kbit/s a
// 720p30 session first asks for. Counted over ten seconds' worth of the
// frames the host sent (not timed): the pictures keep decoding, few of those
// frames are given up, and no run of frames given up in a row lasts two
// seconds' worth of frames. Behind 2,500 kbit/s the count starts with the
// first frame; behind 1,000 kbit/s, where the first keyframe is larger than
// the whole queue and the start takes longer on a slow machine, after the
// first ten seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/viewer/session/relay_session.h"

namespace qs::process_test {
namespace {

// What became of the first `count` video frames the host sent.
struct CappedStart {
  std::size_t given_up = 0;
  std::size_t longest_run = 0;  // frames given up in a row
  std::size_t keyframes = 0;    // keyframes released among them
  std::size_t given_up_settled = 0;  // of the second half
};

struct Narrow {
  const char* name;
  std::uint32_t kbps;
  std::size_t skip;  // frames sent before the counted ones
};
std::string describe(const Narrow& n) { return n.name; }

class NarrowPath : public SessionThroughRelay, public ::testing::WithParamInterface<Narrow> {};

TEST_P(NarrowPath, FromTheStartKeepsDecodingAndGivesUpFewFrames) {
  constexpr std::size_t kFrames = 300;  // ten seconds' worth at 30 fps
  const std::size_t skip = GetParam().skip, last = skip + kFrames;
  options_.max_fps = 30;
  options_.auto_height = options_.max_height = 720;
  start_down_.rate_kbps = GetParam().kbps;
  start_down_.queue_limit = 200ms;
  // Kept alive by the callback too: the fixture's tear-down may still pump
  // frames after this body returned.
  struct Seen {
    std::set<std::uint32_t> shown, released, released_keys;
  };
  auto seen = std::make_shared<Seen>();
  decoding_.on_frame = [seen](const viewer::Frame& f, const Decoding::Outcome& o) {
    seen->released.insert(f.timestamp);
    if (f.key) seen->released_keys.insert(f.timestamp);
    if (o.shown) seen->shown.insert(f.timestamp);
  };
  const auto& shown = seen->shown;
  const auto& released = seen->released;
  const auto& released_keys = seen->released_keys;
  ASSERT_NO_FATAL_FAILURE(start_session());

  // Every frame up to the counted ones is decided once a later one came out
  // of the reassembly (frames leave it in order).
  std::vector<std::uint32_t> sent;
  ASSERT_TRUE(eventually(
      [&] {
        decoding_.pump();
        sent = MediaTap::in_order(media_->video(shown));
        return sent.size() > last &&
               std::any_of(sent.begin() + last, sent.end(), [&](std::uint32_t ts) { return released.contains(ts); });
      },
      180s))
      << sent.size() << " frames sent, " << shown.size() << " shown" << statuses() << host_->output();

  CappedStart got;
  std::size_t run = 0;
  for (std::size_t i = skip; i < last; ++i) {
    const bool lost = !shown.contains(sent[i]);
    got.given_up += lost;
    run = lost ? run + 1 : 0;
    got.longest_run = std::max(got.longest_run, run);
    got.keyframes += released_keys.contains(sent[i]);
    if (i >= skip + kFrames / 2) got.given_up_settled += lost;
  }
  std::cout << "[ capped start, " << GetParam().kbps << " kbit/s ] of frames " << skip << " to " << last << " sent: " << got.given_up << " given up, "
            << got.longest_run << " the longest run, " << got.given_up_settled << " in the second half, "
            << got.keyframes << " keyframes; relay dropped " << relay_->down_stats().queue_dropped << " of " << relay_->down_stats().admitted << " at its queue\n";
  // Generous bounds: the start at the rate the viewer first asks for costs
  // about a second's worth here; a stream whose keyframes do not fit the
  // path loses three to four seconds' worth and more.
  EXPECT_LE(got.given_up, kFrames / 5);
  EXPECT_LE(got.longest_run, 60u);
  EXPECT_LE(got.given_up_settled, kFrames / 20);
  EXPECT_EQ(decoding_.unstamped, 0u) << "of " << decoding_.decoded << " decoded pictures";
  EXPECT_TRUE(ended_reasons().empty()) << statuses();
}

// 1,000 kbit/s is narrower than the lowest rate the viewer asks for: the
// host's own measure of the path has to take the stream below it.
INSTANTIATE_TEST_SUITE_P(Caps, NarrowPath,
                         ::testing::Values(Narrow{"2500 kbit/s", 2500, 0}, Narrow{"1000 kbit/s", 1000, 300}),
                         test::DescribedName{});

}  // namespace
}  // namespace qs::process_test
