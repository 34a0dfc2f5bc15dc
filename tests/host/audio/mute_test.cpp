/*
 * Drives speaker muting on fake output devices, a virtual clock and a records file in a directory
 * per test. A request saves the default output's state and then silences it; switching muting off,
 * a change of default or the loss of the owner puts the device back. Records that cannot be
 * restored yet stay for a later keeper pass, which some tests call by hand, while the owner tests
 * turn the loop so that the watch task runs. The last two tests work as a pair: one spawns this
 * program again to run the other, then ends it with SIGTERM.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "host/audio/mute.h"
#include "platform/fake/audio_devices.h"
#include "tests/host/audio/audio_loop.h"
#include "tests/support/log_capture.h"

namespace qs::host::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fake::FakeOutputDevice;

// Muting lasts while its owner is both alive and open, so a test can end it by clearing the flag
// or by dropping the last shared pointer.
struct Channel final : MuteOwner {
  std::atomic<bool> open{true};
  bool is_open() const override { return open.load(); }
};

FakeOutputDevice switch_device(std::string uid, std::uint32_t mute = 0) {
  FakeOutputDevice d;
  d.uid = std::move(uid);
  d.mute = mute;
  return d;
}

// Element 0 is the main volume; with it present, silencing needs no per-channel writes.
FakeOutputDevice main_volume_device(std::string uid, float v) {
  FakeOutputDevice d;
  d.uid = std::move(uid);
  d.volumes = {{0, v}};
  return d;
}

// Has no element 0, which forces the per-channel path. The 2 in channels is a channel count, not a
// channel number: it stands for elements 1 and 2.
FakeOutputDevice channel_volume_device(std::string uid, float left, float right) {
  FakeOutputDevice d;
  d.uid = std::move(uid);
  d.volumes = {{1, left}, {2, right}};
  d.channels = {2};
  return d;
}

class Mute : public testing::Test {
 protected:
  void SetUp() override {
    test::log_lines();
    dir_ = fs::temp_directory_path() / ("qs-mute-state-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / std::string(kRecordsFile)).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the restore of left-over records before returning, so a test that needs one must write
  // the records file and add its devices first.
  std::shared_ptr<MuteSupport> make_support() {
    MuteContext cx;
    cx.devices = &devs_;
    cx.clock = &clock_;
    // Reads the flag at each save, so a test can let the start succeed and fail a later save.
    // Otherwise the save goes to disk, and tests can compare the file with the state in memory.
    cx.save = [this](const std::string& p, const Records& r) -> Result<void> {
      if (fail_saves_) return fail("No space left on device");
      return save_records_file(p, r);
    };
    auto s = std::make_shared<MuteSupport>(std::move(cx), path_);
    s->restore_all();  // what the load does at start
    return s;
  }
  // Adds a device as the default output and starts muting for `owner_`.
  std::shared_ptr<MuteSupport> muting(FakeOutputDevice d) {
    // Copied out first because the device is moved into the fake before its uid is needed again.
    const std::string uid = d.uid;
    devs_.add(std::move(d));
    devs_.set_default(uid);
    auto s = make_support();
    set(*s, true);
    return s;
  }
  // Does its device work before returning. The watch task is bound to the loop, so it makes no
  // progress until a test turns that loop.
  void set(MuteSupport& s, bool on) { s.host_mute(owner_, on, loop_.ctx.get_executor()); }
  Records records(MuteSupport& s) {
    // Hands back a copy, so a test looks at a snapshot that later passes do not change.
    return s.with_state([](MuteState& st) { return st.records; });
  }
  Records file_records() { return load_records_file(path_); }
  // Whole seconds since the epoch, the unit away_since is stored in, so the two can be compared
  // exactly.
  std::uint64_t wall_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count());
  }

  platform::fake::FakeAudioDevices devs_;
  VirtualClock clock_;
  // Built from clock_, which therefore has to be declared above it.
  AudioLoop loop_{clock_};
  std::shared_ptr<Channel> owner_ = std::make_shared<Channel>();
  bool fail_saves_ = false;
  fs::path dir_;
  std::string path_;
};

TEST_F(Mute, SwitchDeviceIsSilencedAfterItsRecordIsSavedAndRestoredOnOff) {
  auto s = muting(switch_device("spk"));
  EXPECT_EQ(devs_.device("spk").mute, 1u);
  ASSERT_EQ(file_records().size(), 1u);
  // The record says unmuted while the device already reads 1, so the state was taken before the
  // switch was set.
  EXPECT_TRUE(same_state(file_records().at("spk").before, PreviousState(false)));

  set(*s, false);
  EXPECT_EQ(devs_.device("spk").mute, 0u);
  EXPECT_TRUE(records(*s).empty());
  // With its last record gone the file is removed, not left behind holding an empty object.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Mute, AlreadyMutedSwitchIsRecordedAndLeftAloneOnRestore) {
  auto s = muting(switch_device("spk", 1));
  ASSERT_EQ(records(*s).size(), 1u);
  EXPECT_TRUE(same_state(records(*s).at("spk").before, PreviousState(true)));
  set(*s, false);
  EXPECT_TRUE(records(*s).empty());
  EXPECT_EQ(devs_.device("spk").mute, 1u);
  // The single write is the silencing itself, made although the switch was already on. The restore
  // adds none, since the recorded state is muted.
  EXPECT_EQ(devs_.sets(), (std::vector<std::string>{"spk mute=1"}));
}

TEST_F(Mute, VolumeDevicesUseTheMainElementElseEveryChannel) {
  devs_.add(main_volume_device("main", 0.6f));
  devs_.add(channel_volume_device("chans", 0.4f, 0.7f));
  devs_.set_default("main");
  auto s = make_support();
  set(*s, true);
  EXPECT_EQ(devs_.device("main").volumes.at(0), 0.0f);

  devs_.set_default("chans");
  // One pass does both halves of a change of default: main goes back to 0.6 and loses its record,
  // and chans is recorded and silenced, which leaves one record.
  s->keeper_pass();
  // The old default is given back on the same pass the new one is silenced.
  EXPECT_EQ(devs_.device("main").volumes.at(0), 0.6f);
  EXPECT_EQ(devs_.device("chans").volumes.at(1), 0.0f);
  EXPECT_EQ(devs_.device("chans").volumes.at(2), 0.0f);
  ASSERT_EQ(records(*s).size(), 1u);
  EXPECT_TRUE(same_state(records(*s).at("chans").before,
                         PreviousState(std::vector<ChannelVolume>{{1, 0.4f}, {2, 0.7f}})));

  set(*s, false);
  // Each channel returns to its own level, 0.4 and 0.7, so the balance between left and right
  // survives.
  EXPECT_EQ(devs_.device("chans").volumes.at(1), 0.4f);
  EXPECT_EQ(devs_.device("chans").volumes.at(2), 0.7f);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Mute, UserRaisingTheVolumeTakesTheDeviceBackUntilMutingEnds) {
  auto s = muting(channel_volume_device("spk", 0.5f, 0.5f));
  // Silencing left both channels at 0, so a channel found at 0.8 can only have been raised by
  // someone else, and the next pass gives the device up.
  devs_.user_set_volume("spk", 1, 0.8f);
  s->keeper_pass();
  EXPECT_TRUE(records(*s).empty());
  // The user's channel stays, the untouched one gets its saved volume back.
  EXPECT_EQ(devs_.device("spk").volumes.at(1), 0.8f);
  EXPECT_EQ(devs_.device("spk").volumes.at(2), 0.5f);
  // The device is still the default and muting is still wanted. Only the memory that the user took
  // it back keeps this pass from silencing it, and switching muting off and on below clears that
  // memory.
  s->keeper_pass();
  EXPECT_EQ(devs_.device("spk").volumes.at(2), 0.5f);  // not silenced again

  set(*s, false);
  set(*s, true);
  EXPECT_EQ(devs_.device("spk").volumes.at(1), 0.0f);  // a new muting silences again
}

TEST_F(Mute, UnpluggedDeviceIsRetriedAndRestoredWhenItReturns) {
  auto s = muting(switch_device("usb"));
  // Unplugged while silenced, so switching off finds no device to restore and must keep the
  // record.
  devs_.unplug("usb");
  set(*s, false);
  ASSERT_EQ(records(*s).size(), 1u);
  // The failed restore stamps the moment the device was found missing, in memory and in the file,
  // so the time away also counts across a restart.
  EXPECT_EQ(records(*s).at("usb").away_since, wall_seconds());
  EXPECT_EQ(file_records().at("usb").away_since, wall_seconds());

  // A day is well inside the away limit, so the pass keeps the record and goes on waiting.
  clock_.set_wall(clock_.wall_now() + std::chrono::hours(24));
  s->keeper_pass();
  EXPECT_EQ(records(*s).size(), 1u);
  devs_.plug("usb");
  s->keeper_pass();
  EXPECT_TRUE(records(*s).empty());
  EXPECT_EQ(devs_.device("usb").mute, 0u);
}

TEST_F(Mute, DeviceAwayFor30DaysIsDropped) {
  auto s = muting(switch_device("usb"));
  devs_.unplug("usb");
  set(*s, false);
  // Tests the limit from both sides: one second short of it the record stays, and at exactly the
  // limit the next pass drops it.
  clock_.set_wall(clock_.wall_now() + std::chrono::seconds(kAwayLimitSeconds - 1));
  s->keeper_pass();
  EXPECT_EQ(records(*s).size(), 1u);
  clock_.set_wall(clock_.wall_now() + 1s);
  s->keeper_pass();
  EXPECT_TRUE(records(*s).empty());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Mute, RefusedRestoreKeepsTheRecordAndIsRetried) {
  auto s = muting(switch_device("spk"));
  // The device is present but rejects writes, unlike an unplugged one; its record has to survive
  // this as well, or the speaker would stay muted for good.
  devs_.refuse_sets("spk", true);
  set(*s, false);
  EXPECT_EQ(records(*s).size(), 1u);
  EXPECT_EQ(devs_.device("spk").mute, 1u);
  devs_.refuse_sets("spk", false);
  // Muting is already off, so this pass has only the left-over record to work on.
  s->keeper_pass();
  EXPECT_TRUE(records(*s).empty());
  EXPECT_EQ(devs_.device("spk").mute, 0u);
}

TEST_F(Mute, RefusedSilencingKeepsTheRecordAndWarns) {
  devs_.add(switch_device("spk"));
  devs_.set_default("spk");
  devs_.refuse_sets("spk", true);
  auto s = make_support();
  // The owner dies as soon as the call returns, but the loop is never turned here, so no watch can
  // end the muting before the checks.
  s->host_mute(std::make_shared<Channel>(), true, loop_.ctx.get_executor());
  EXPECT_EQ(records(*s).size(), 1u);
  EXPECT_TRUE(test::logged("the computer's speakers could not be muted; keeping their restore record"));
}

TEST_F(Mute, FailedSaveLeavesTheDeviceUntouchedAndNoRecord) {
  devs_.add(switch_device("spk"));
  devs_.set_default("spk");
  auto s = make_support();
  // Set after the support is made, so it is the request's own save that fails.
  fail_saves_ = true;
  s->host_mute(std::make_shared<Channel>(), true, loop_.ctx.get_executor());
  // Saving comes before silencing, so a failed save means no write to the device at all. A speaker
  // silenced without a record could not be restored after a crash.
  EXPECT_EQ(devs_.device("spk").mute, 0u);
  EXPECT_TRUE(records(*s).empty());
  EXPECT_TRUE(devs_.sets().empty());
  EXPECT_TRUE(test::logged("could not save muted outputs: No space left on device"));
}

TEST_F(Mute, NewOwnerRestoresTheFirstAndAnOldGuardChangesNothing) {
  devs_.add(switch_device("a"));
  devs_.add(switch_device("b"));
  devs_.set_default("a");
  auto s = make_support();
  auto first = std::make_shared<Channel>();
  auto second = std::make_shared<Channel>();
  s->host_mute(first, true, loop_.ctx.get_executor());
  loop_.settle();
  // The default moves between the two requests, so the second one must give a back as well as
  // silence b.
  devs_.set_default("b");
  s->host_mute(second, true, loop_.ctx.get_executor());
  loop_.settle();
  EXPECT_EQ(devs_.device("a").mute, 0u);
  EXPECT_EQ(devs_.device("b").mute, 1u);
  // Each request raised the count by one. The first session's guard belongs to generation 1, so
  // its release below no longer matches and must leave the second muting alone.
  EXPECT_EQ(s->with_state([](MuteState& st) { return st.generation; }), 2u);

  first->open = false;  // the first session's task ends and releases its guard
  // Long enough for the watch to look at its channel again; the test of a vanished owner gets by
  // with 250 ms.
  loop_.advance(300ms);
  EXPECT_EQ(devs_.device("b").mute, 1u);
  EXPECT_TRUE(s->with_state([](MuteState& st) { return st.wanted; }));

  second->open = false;
  loop_.advance(300ms);
  EXPECT_EQ(devs_.device("b").mute, 0u);
  EXPECT_FALSE(s->with_state([](MuteState& st) { return st.wanted; }));
}

TEST_F(Mute, OwnerGoneEndsTheMuting) {
  auto s = muting(switch_device("spk"));
  // Time alone does not end muting while the owner is there.
  loop_.advance(1s);
  EXPECT_EQ(devs_.device("spk").mute, 1u);
  // The flag still says open, so this ends muting only because the support does not keep its owner
  // alive.
  owner_.reset();
  loop_.advance(250ms);
  EXPECT_EQ(devs_.device("spk").mute, 0u);
  EXPECT_TRUE(records(*s).empty());
}

TEST_F(Mute, RequestOnTheRuntimeThreadFromAClosedChannelEndsAtOnce) {
  devs_.add(switch_device("spk"));
  devs_.set_default("spk");
  auto s = make_support();
  auto closed = std::make_shared<Channel>();
  closed->open = false;
  // Handled inside the runtime, as the control channel task does: the watch
  // task starts on this thread, finds its channel closed and ends muting.
  boost::asio::post(loop_.ctx, [&] { s->host_mute(closed, true, loop_.ctx.get_executor()); });
  // The test advances no time, so muting must end on the watch's first look at the channel and not
  // on a later one.
  loop_.settle();
  EXPECT_EQ(devs_.device("spk").mute, 0u);
  EXPECT_FALSE(s->with_state([](MuteState& st) { return st.wanted; }));
  EXPECT_TRUE(records(*s).empty());
}

TEST_F(Mute, LoadRestoresWhatAnEarlierRunLeftAndDropsBadVolumes) {
  devs_.add(switch_device("spk", 1));
  // One level out of range spoils the whole record: channel 2's valid 0.5 is not restored either,
  // and both channels stay at 0.
  devs_.add(channel_volume_device("loud", 0.0f, 0.0f));
  std::ofstream(path_) << R"({"spk":{"before":{"Mute":false},"away_since":null},)"
                       << R"("loud":{"before":{"Volume":[[1,1.5],[2,0.5]]}}})";
  auto s = make_support();
  EXPECT_EQ(devs_.device("spk").mute, 0u);
  EXPECT_EQ(devs_.device("loud").volumes.at(1), 0.0f);  // the bad record is never restored
  EXPECT_TRUE(records(*s).empty());
  EXPECT_FALSE(fs::exists(path_));  // the restore's save rewrote the file
}

// SIGTERM while muting: a child process of this test program mutes a fake
// device, the test sends SIGTERM, and the child ends with status 0 after the
// restore (its device's sets are traced to a file).
class TracingDevices final : public platform::AudioDevices {
 public:
  TracingDevices(platform::AudioDevices& inner, std::string trace) : inner_(inner), trace_(std::move(trace)) {}
  std::optional<platform::AudioObjectId> default_output_device() override { return inner_.default_output_device(); }
  std::optional<std::vector<platform::AudioObjectId>> devices() override { return inner_.devices(); }
  std::optional<std::string> device_uid(platform::AudioObjectId d) override { return inner_.device_uid(d); }
  bool mute_settable(platform::AudioObjectId d) override { return inner_.mute_settable(d); }
  std::optional<std::uint32_t> mute(platform::AudioObjectId d) override { return inner_.mute(d); }
  // Traces the attempt after passing it on, whether or not the device accepted it, and returns the
  // device's own answer.
  bool set_mute(platform::AudioObjectId d, std::uint32_t v) override {
    const bool ok = inner_.set_mute(d, v);
    const std::string line = "mute=" + std::to_string(v) + "\n";
    // Opened for append and closed again on each call, so the lines keep their order and none
    // waits in a buffer when the process ends.
    const int fd = ::open(trace_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)write_all(fd, line);
      ::close(fd);
    }
    return ok;
  }
  bool volume_settable(platform::AudioObjectId d, std::uint32_t e) override { return inner_.volume_settable(d, e); }
  std::optional<float> volume(platform::AudioObjectId d, std::uint32_t e) override { return inner_.volume(d, e); }
  bool set_volume(platform::AudioObjectId d, std::uint32_t e, float v) override { return inner_.set_volume(d, e, v); }
  std::optional<std::vector<std::uint32_t>> output_channels(platform::AudioObjectId d) override {
    return inner_.output_channels(d);
  }

 private:
  platform::AudioDevices& inner_;
  std::string trace_;
};

TEST(MuteSigterm, ChildBody) {
  // Set only by the parent test below; in an ordinary run the body is skipped, since it would
  // otherwise wait for a signal that never comes.
  const char* dir = std::getenv("QS_MUTE_SIGTERM_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of MuteSigterm.RestoresAndExitsZero";
  platform::fake::FakeAudioDevices devs;
  devs.add(switch_device("spk"));
  devs.set_default("spk");
  TracingDevices traced(devs, std::string(dir) + "/trace");
  boost::asio::io_context ctx;
  MuteSetup setup;
  setup.records_path = [dir]() -> Result<std::string> { return std::string(dir) + "/" + std::string(kRecordsFile); };
  setup.devices = &traced;
  setup.executor = ctx.get_executor();
  // Held on the stack for the whole run, so that the signal, not a lost owner, is what ends the
  // muting.
  auto owner = std::make_shared<Channel>();
  handle_host_mute(setup, owner, true);
  // Printed only once the request has returned, so the parent can take the line as proof that the
  // device is silenced.
  std::printf("muted\n");
  // Output to a pipe is buffered in blocks; without the flush the parent would wait for a line
  // still held here.
  std::fflush(stdout);
  ctx.run();  // until SIGTERM ends the process
  FAIL() << "the process went on after SIGTERM";
}

TEST(MuteSigterm, RestoresAndExitsZero) {
  const fs::path dir = fs::temp_directory_path() / ("qs-mute-sigterm-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto out = make_pipe();
  ASSERT_TRUE(out);
  SpawnOptions o;
  // Starts this same test binary again, with the filter limiting it to the child's body.
  o.argv = {"/proc/self/exe", "--gtest_filter=MuteSigterm.ChildBody"};
  o.search_path = false;
  o.env = environment_with({{"QS_MUTE_SIGTERM_DIR", dir.string()}});
  o.fds = {{1, out->write.get()}};
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().to_string();
  // The parent has to give up its own write end, or the read below would never see end of file if
  // the child died early.
  out->write.reset();
  std::string seen;
  char buf[256];
  // Searches all the text so far, because the test framework prints to the same pipe and a read
  // may stop in the middle of the line.
  while (seen.find("muted\n") == std::string::npos) {
    const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(seen.find("muted\n"), std::string::npos) << seen;
  EXPECT_TRUE(fs::exists(dir / std::string(kRecordsFile)));
  ASSERT_TRUE(child->signal(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();
  std::ifstream trace(dir / "trace");
  std::string all((std::istreambuf_iterator<char>(trace)), {});
  // Exactly one silencing and one restore, in that order; a second restore on the way out would
  // show up as an extra line.
  EXPECT_EQ(all, "mute=1\nmute=0\n");
  EXPECT_FALSE(fs::exists(dir / std::string(kRecordsFile)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qs::host::audio
