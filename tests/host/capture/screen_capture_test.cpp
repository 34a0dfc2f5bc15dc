/*
 * Checks screen capture from the choice of a display, through the stream settings, to the pictures
 * handed to readers. The context points at a fake framework; a test starts a capture, takes the
 * fake's last stream and delivers sample buffers to it as the framework would. Results are read
 * through a reader subscribed to the source, which tracks whether something new was published.
 * Sleeping in the context advances the virtual clock, so waiting for a display takes no real time
 * but can still be measured.
 */
#include "host/capture/screen_capture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/monitor.h"
#include "tests/support/log_capture.h"
#include "host/capture/display_list.h"
#include "platform/fake/screen_capture.h"

namespace qs::host::capture {
namespace {

using platform::FrameStatus;
using platform::PixelBuffer;
using platform::PixelFormat;
using platform::SampleBuffer;

using test::log_lines;
using test::logged;

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_lines();
    capture::set_virtual_display(std::nullopt);
    fake.set_displays({{1, 0, 0, 1920, 1080}, {2, 1920, 0, 2560, 1440}});
    fake.set_main_display(1);
    ctx.screen = &fake;
    ctx.displays = &fake;
    ctx.clock = &clock;
    ctx.sleep = [this](Duration d) { clock.advance(d); };
  }

  // Records a failure and returns null when the capture does not start. A test that expects an
  // error calls start_screen_capture itself.
  std::unique_ptr<ScreenSource> start(CaptureRequest r) {
    auto s = start_screen_capture(ctx, r);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? std::move(*s) : nullptr;
  }

  // The status is a plain optional integer because a sample may arrive without one, a case the
  // tests cover.
  static SampleBuffer sample(std::uint32_t w, std::uint32_t h, std::optional<int> status = 0,
                             PixelFormat format = PixelFormat::bgra) {
    SampleBuffer s;
    s.status = status;
    s.image = PixelBuffer::create(w, h, format);
    return s;
  }

  platform::fake::FakeScreenCapture fake;
  VirtualClock clock;
  CaptureContext ctx;
};

TEST_F(Capture, AllDisplaysIsRefusedBeforeAskingForTheDisplays) {
  CaptureRequest r;
  r.target = CaptureTarget::by_index(protocol::kAllDisplays);
  auto s = start_screen_capture(ctx, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "This host cannot stream all displays as one picture");
  // The request is turned down before the displays are listed, so the error does not depend on
  // what the platform would answer.
  EXPECT_EQ(fake.listings(), 0);
}

TEST_F(Capture, IndexBeyondTheCountCapturesTheFirstDisplay) {
  CaptureRequest r;
  // Only indexes 0 and 1 exist. One that is out of range falls back to the first display instead
  // of failing, while a valid one is honoured.
  r.target = CaptureTarget::by_index(7);
  auto s = start(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(fake.last_stream()->display.display_id, 1u);
  r.target = CaptureTarget::by_index(1);
  auto s2 = start(r);
  EXPECT_EQ(fake.last_stream()->display.display_id, 2u);
  EXPECT_EQ(fake.last_stream()->queue_label, "com.quillstone.capture");
}

TEST_F(Capture, NoDisplayAtAll) {
  fake.set_displays({});
  CaptureRequest r;
  auto s = start_screen_capture(ctx, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "no display available to capture");
  // A failed listing and an empty one must give different messages, since the first carries the
  // platform's own reason.
  fake.fail_listing("no permission");
  s = start_screen_capture(ctx, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "ScreenCaptureKit: no permission");
}

TEST_F(Capture, DisplayListedLateIsCaptured) {
  fake.show_late({77, -800, 0, 800, 600}, 21);  // listed 2 s after the start
  CaptureRequest r;
  r.target = CaptureTarget::by_display_id(77);
  const Instant t0 = clock.now();
  auto s = start(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(fake.last_stream()->display.display_id, 77u);
  // The wait ends as soon as the display is listed, here after 2 s, and does not run to the limit
  // that the next test reaches.
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(2));
}

TEST_F(Capture, DisplayThatNeverAppearsIsReplacedByTheMainOne) {
  // The main display is the second one listed, so the fallback cannot pass by just taking the
  // first.
  fake.set_main_display(2);
  CaptureRequest r;
  r.target = CaptureTarget::by_display_id(0x7FFF'0000);
  const Instant t0 = clock.now();
  auto s = start(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(fake.last_stream()->display.display_id, 2u);
  // The search for a missing display gives up after 5 s. The log then names the identifier in
  // decimal: 0x7FFF0000 is 2147418112.
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(logged("display 2147418112 is not available to capture; capturing the main display instead"));
}

struct SizeCase {
  const char* name;
  PixelSize display;
  std::uint32_t max_height;
  bool hardware;
  PixelSize expected;
};
class CaptureSize : public ::testing::TestWithParam<SizeCase> {};
TEST_P(CaptureSize, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(capture_size(c.display, c.max_height, c.hardware), c.expected);
}
// A height limit of 0 means none, and the shape is kept when scaling: 3840 × 1080 / 2400 = 1728.
// Without hardware encoding the picture must fit 3840 by 2160, turned for portrait, so 5120 by
// 2880 shrinks by 0.75. Odd sides go down to the next even number, a picture below the limit is
// not enlarged, and a zero size passes through without a division.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureSize,
    ::testing::Values(SizeCase{"HeightLimit", {3840, 2400}, 1080, true, {1728, 1080}},
                      SizeCase{"SoftwareLandscape", {5120, 2880}, 0, false, {3840, 2160}},
                      SizeCase{"SoftwarePortrait", {2880, 5120}, 0, false, {2160, 3840}},
                      SizeCase{"HardwareKeepsFullSize", {5120, 2880}, 0, true, {5120, 2880}},
                      SizeCase{"OddSidesRoundDown", {1513, 983}, 0, true, {1512, 982}},
                      SizeCase{"SmallStays", {1280, 720}, 2160, false, {1280, 720}},
                      SizeCase{"ZeroSize", {0, 0}, 0, false, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamConfiguration, Table) {
  CaptureRequest r;
  r.fps = 60;
  r.hardware = true;
  auto c = stream_configuration({1920, 1080}, r);
  EXPECT_EQ(c.pixel_format, PixelFormat::nv12_video);
  // At 60 frames per second the minimum interval is 1/200 s, well below the 16.7 ms between
  // frames, so the limit leaves room for frames that come a little early.
  EXPECT_EQ(c.min_interval_timescale, 200);
  EXPECT_EQ(c.min_interval_value, 1);
  EXPECT_EQ(c.color_matrix, "ITU_R_709_2");
  EXPECT_EQ(c.queue_depth, 3);
  EXPECT_FALSE(c.captures_audio);
  r.fps = 144;
  // 144 and 1000 frames per second both end at 240, the upper bound.
  EXPECT_EQ(stream_configuration({1920, 1080}, r).min_interval_timescale, 240);
  r.hardware = false;
  r.fps = 0;
  c = stream_configuration({1920, 1080}, r);
  // A rate of zero still gives a timescale of 1, since the interval is a fraction with this number
  // below the line.
  EXPECT_EQ(c.min_interval_timescale, 1);
  // Software encoding gets packed BGRA, while hardware encoding gets the two-plane NV12 format.
  EXPECT_EQ(c.pixel_format, PixelFormat::bgra);
  r.fps = 1000;
  EXPECT_EQ(stream_configuration({1920, 1080}, r).min_interval_timescale, 240);
}

TEST_F(Capture, StatusesAndTheStopFlag) {
  CaptureRequest r;
  r.hardware = true;
  auto s = start(r);
  auto stream = fake.last_stream();
  ASSERT_TRUE(stream->started());
  EXPECT_EQ(stream->config.width, 1920u);
  FrameReader reader = s->subscribe();

  // An idle status means the screen has not changed, so the sample is accepted but nothing is
  // published.
  ASSERT_TRUE(stream->deliver(sample(1920, 1080, static_cast<int>(FrameStatus::idle))));
  EXPECT_FALSE(reader.current());
  ASSERT_TRUE(stream->deliver(sample(1920, 1080, std::nullopt)));  // missing status counts as complete
  auto f = reader.borrow_and_update();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_native());
  // Numbering starts with the first published picture; the idle sample before it did not use up a
  // number.
  EXPECT_EQ(f->seq, 1u);
  EXPECT_FALSE(s->is_stalled());
  // Audio output is not a picture.
  EXPECT_TRUE(stream->deliver(sample(1920, 1080), platform::OutputType::audio));
  EXPECT_FALSE(reader.has_changed());

  // A blank screen publishes the absence of a picture. The reader sees a change and then gets
  // nothing, so it does not go on showing the old content.
  ASSERT_TRUE(stream->deliver(sample(1920, 1080, static_cast<int>(FrameStatus::blank))));
  EXPECT_TRUE(reader.has_changed());
  EXPECT_FALSE(reader.borrow_and_update());
  EXPECT_TRUE(s->is_stalled());
  // The flag is never cleared.
  ASSERT_TRUE(stream->deliver(sample(1920, 1080, static_cast<int>(FrameStatus::complete))));
  // This differs from a stall caused by missing pictures, which the next delivered picture ends.
  EXPECT_TRUE(s->is_stalled());
}

TEST_F(Capture, StallsEightSecondsAfterAStartWithoutPictures) {
  auto s = start(CaptureRequest{});
  // The limit is exact: still fine at 7999 ms, stalled at 8000 ms.
  clock.advance(std::chrono::milliseconds(7999));
  EXPECT_FALSE(s->is_stalled());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(s->is_stalled());
  // A picture ends the stall.
  fake.last_stream()->deliver(sample(1920, 1080));
  EXPECT_FALSE(s->is_stalled());
}

TEST_F(Capture, StreamStoppedByTheFramework) {
  auto s = start(CaptureRequest{});
  fake.last_stream()->deliver(sample(1920, 1080));
  fake.last_stream()->report_stopped("the display went away");
  EXPECT_TRUE(s->is_stalled());
  // The picture delivered before the stop is withdrawn, so even a reader that subscribes
  // afterwards does not get it.
  EXPECT_FALSE(s->subscribe().current());
  EXPECT_TRUE(logged("screen capture stopped: the display went away"));
}

TEST_F(Capture, RefusedOutputHandlerStartsAndStalls) {
  fake.refuse_output(true);
  auto s = start(CaptureRequest{});
  ASSERT_TRUE(s);
  // No handler was registered, so nothing takes the sample. The start itself succeeds, and the
  // stall after 8 s is how the owner learns that no pictures come.
  EXPECT_FALSE(fake.last_stream()->deliver(sample(1920, 1080)));
  clock.advance(std::chrono::seconds(8));
  EXPECT_TRUE(s->is_stalled());
}

TEST_F(Capture, StartFailure) {
  fake.fail_start("The user declined TCCs");
  auto s = start_screen_capture(ctx, CaptureRequest{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "could not start capture (is Screen Recording permission granted?): The user declined TCCs");
}

TEST_F(Capture, ReleaseStopsTheStream) {
  auto s = start(CaptureRequest{});
  // The test keeps its own handle to the stream so that it can still be inspected once the source
  // is destroyed.
  auto stream = fake.last_stream();
  s.reset();
  EXPECT_TRUE(stream->stopped());
  EXPECT_TRUE(stream->released());
}

TEST_F(Capture, CapturedAtFromTheDisplayTime) {
  auto s = start(CaptureRequest{});
  auto stream = fake.last_stream();
  FrameReader reader = s->subscribe();
  // Sets the fake's host clock to 5 s in nanosecond ticks. A display time of 4.99 s is then
  // 10,000,000 ticks old, and the capture time is moved back by 10 ms.
  fake.set_ticks(5'000'000'000);
  auto with_time = [&](std::optional<std::uint64_t> t) {
    auto smp = sample(1920, 1080);
    smp.display_time = t;
    stream->deliver(smp);
    return reader.borrow_and_update()->captured_at;
  };
  EXPECT_EQ(with_time(4'990'000'000), clock.now() - std::chrono::milliseconds(10));
  // A missing, zero or future display time cannot be turned into an age, so the moment of delivery
  // is used. A capture time therefore never lies ahead of the clock in these cases.
  EXPECT_EQ(with_time(std::nullopt), clock.now());
  EXPECT_EQ(with_time(0), clock.now());
  EXPECT_EQ(with_time(6'000'000'000), clock.now());  // later than the host clock
}

TEST_F(Capture, SoftwarePicturesArePackedAndSeqHasNoGaps) {
  CaptureRequest r;
  r.hardware = false;
  auto s = start(r);
  auto stream = fake.last_stream();
  EXPECT_EQ(stream->config.pixel_format, PixelFormat::bgra);
  FrameReader reader = s->subscribe();

  auto good = sample(6, 2);
  good.image->lock(false);
  for (std::size_t y = 0; y < 2; ++y) {
    // A row may be longer in memory than its 6 × 4 = 24 bytes of pixels, so each row is found
    // through the buffer's own stride and only the pixel bytes are filled.
    std::memset(good.image->mutable_base_address() + y * good.image->bytes_per_row(), static_cast<int>(y + 1), 24);
  }
  good.image->unlock();
  stream->deliver(good);
  auto f = reader.borrow_and_update();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->is_native());
  const auto& bytes = *std::get<PackedPixels>(f->pixels);
  // Two rows of 24 bytes make 48, so any padding at the row ends is gone and the second row starts
  // right at byte 24.
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[24], 2);

  SampleBuffer empty;  // no image buffer
  stream->deliver(empty);
  auto refused = sample(6, 2);
  refused.image->refuse_locks(true);
  stream->deliver(refused);
  // This sample, the one without an image and the one that refuses its lock all publish nothing.
  stream->deliver(sample(4, 2, 0, PixelFormat::nv12_video));  // planar: no copy
  EXPECT_FALSE(reader.has_changed());
  stream->deliver(good);
  // The number is 2 although five samples were delivered. Numbers are given only to published
  // pictures, so a reader can take a gap as a picture it missed.
  EXPECT_EQ(reader.borrow_and_update()->seq, 2u);
}

struct CopyCase {
  const char* name;
  PixelView view;
  bool copies;
};
class CopyPixels : public ::testing::TestWithParam<CopyCase> {};
const std::uint8_t kBytes[64] = {};
TEST_P(CopyPixels, Table) { EXPECT_EQ(copy_pixels(GetParam().view).has_value(), GetParam().copies); }
// The copy needs stride times height bytes: 16 × 2 = 32 fits, 31 does not. A row must hold four
// bytes per pixel, so 5 pixels need 20 and a stride of 16 is too small. The overflow case has to
// be caught before the multiplication wraps to a small number. An empty picture needs no base
// address and gives an empty copy.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyPixels,
    ::testing::Values(CopyCase{"Fits", {false, 2, 2, 16, kBytes, 32}, true},
                      CopyCase{"Planar", {true, 2, 2, 16, kBytes, 32}, false},
                      CopyCase{"DataTooShort", {false, 2, 2, 16, kBytes, 31}, false},
                      CopyCase{"RowsTooNarrow", {false, 5, 2, 16, kBytes, 64}, false},
                      CopyCase{"NoBaseAddress", {false, 2, 2, 16, nullptr, 64}, false},
                      CopyCase{"EmptyWithoutBase", {false, 0, 0, 0, nullptr, 0}, true},
                      CopyCase{"ProductOverflows", {false, 1, 0xFFFFFFFF, SIZE_MAX / 2, kBytes, 64}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PixelBufferToBgra, ConvertsNv12) {
  auto nv12 = PixelBuffer::create(4, 2, PixelFormat::nv12_video);
  nv12->lock(false);
  // In video range 235 is white, and 128 in the second plane means no colour. That plane has half
  // the height, so one row covers both rows of pixels.
  std::memset(nv12->mutable_base_address(0), 235, nv12->bytes_per_row(0) * 2);  // white
  std::memset(nv12->mutable_base_address(1), 128, nv12->bytes_per_row(1));
  nv12->unlock();
  CapturedFrame f{NativePixels(nv12), {}, 1, 4, 2};
  auto bgra = pixel_buffer_to_bgra(f);
  ASSERT_TRUE(bgra);
  // 4 by 2 pixels at four bytes each are 32 bytes. They are all 255, which includes the alpha
  // channel, so the result is opaque.
  ASSERT_EQ((*bgra)->size(), 32u);
  for (std::uint8_t b : **bgra) EXPECT_EQ(b, 255);
  // The frame still refers to this buffer, so the refusal affects the second conversion, which
  // must return nothing instead of reading unlocked memory.
  nv12->refuse_locks(true);
  EXPECT_FALSE(pixel_buffer_to_bgra(f));
}

}  // namespace
}  // namespace qs::host::capture
