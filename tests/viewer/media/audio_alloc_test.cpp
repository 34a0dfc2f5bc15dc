// The render path allocates nothing: the program's operator new counts the
// allocations a thread makes while it is watched, and a stream's render
// callback (audio::fill under the queue's lock) runs watched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "platform/fake/audio_output.h"
#include "tests/support/eventually.h"
#include "tests/viewer/media/audio_support.h"
#include "viewer/media/audio.h"

namespace {
thread_local bool watching = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (watching) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qs::viewer {
namespace {

TEST(AudioRender, AllocatesNothing) {
  VirtualClock clock;
  auto output = std::make_shared<platform::fake::FakeAudioOutput>();
  platform::fake::FakeAudioDevice::Script s;
  s.id = "speakers";
  s.channels = 6;
  output->set_default(output->add_device(s));
  auto created = Player::create(std::make_shared<audio_test::RecordingReports>(), output, clock);
  ASSERT_TRUE(created);
  auto player = std::move(*created);
  ASSERT_TRUE(test::eventually([&] { return player->output_rate() == 48000; }));
  const auto streams = output->streams();
  ASSERT_EQ(streams.size(), 1u);
  const auto render = streams[0]->render;
  std::vector<float> out(240 * 6);

  player->play(audio_test::sine(440, 48000, 3000));
  int counted = 0;
  for (int round = 0; round < 20; ++round) {  // playing, then underrun and waiting
    watching = true;
    allocations = 0;
    render(out);
    counted += allocations;
    watching = false;
  }
  EXPECT_EQ(counted, 0);
  // The watch itself works.
  watching = true;
  allocations = 0;
  int* volatile probe = new int(1);  // volatile: the optimiser may not elide it
  watching = false;
  delete probe;
  EXPECT_EQ(allocations, 1);
}

}  // namespace
}  // namespace qs::viewer
