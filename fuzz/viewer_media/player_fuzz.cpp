// Opus payloads with loss counts pushed to a Player playing on a scripted
// 44.1 kHz device, pulled between pushes. Input: one byte of gain (scaled to
// 0 … 2.55, 255 meaning not a number), then records of
// [lost:16][length:8][payload]. No crash; the queue never holds more than
// the 80 ms trim limit once a push returns; pulled samples are finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "platform/fake/audio_output.h"
#include "viewer/media/audio.h"

using namespace qs;
using namespace qs::viewer;

namespace {

struct NoReports final : audio::Reports {
  void audio_result(std::optional<std::string>) override {}
};

struct Rig {
  VirtualClock clock;
  std::shared_ptr<platform::fake::FakeAudioOutput> output = std::make_shared<platform::fake::FakeAudioOutput>();
  std::unique_ptr<Player> player;

  Rig() {
    platform::fake::FakeAudioDevice::Script s;
    s.id = "fuzz";
    s.rate = 44100;
    output->set_default(output->add_device(s));
    auto created = Player::create(std::make_shared<NoReports>(), output, clock);
    if (!created) std::abort();
    player = std::move(*created);
    while (player->output_rate() == 0) std::this_thread::yield();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (size < 1) return 0;
  audio::GAIN = data[0] == 255 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(data[0]) / 100.0f;
  size_t at = 1;
  while (size - at >= 3) {
    const auto lost = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
    const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
    rig->player->push({data + at + 3, n}, lost);
    if (rig->player->queued() > 7056) std::abort();
    for (float v : rig->output->pull(64)) {
      if (!std::isfinite(v)) std::abort();
    }
    at += 3 + n;
  }
  audio::GAIN = 1.0f;
  return 0;
}
