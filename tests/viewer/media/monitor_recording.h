// Recording a PulseAudio source of a test's own daemon (a null sink's
// monitor) with pacat into a temporary file: 48 kHz stereo 16-bit samples,
// read back once the recording is finished.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace qs::viewer::audio_test {

class MonitorRecording {
 public:
  MonitorRecording(const std::string& server, const std::string& source) {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("qs-monitor-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    const auto file = dir_ / "monitor.raw";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = "cannot create " + file.string();
      return;
    }
    SpawnOptions rec;
    rec.argv = {"pacat",         "--record",        "--server=" + server, "--device=" + source,
                "--raw",         "--format=s16le",  "--rate=48000",       "--channels=2",
                "--latency-msec=20"};
    rec.fds = {{1, fd}};
    auto child = spawn(rec);
    ::close(fd);
    if (!child) {
      error_ = child.error().to_string();
      return;
    }
    child_ = std::move(*child);
  }
  ~MonitorRecording() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  // Empty while recording runs; else why it does not.
  const std::string& error() const { return error_; }

  // Ends the recording and returns every sample recorded.
  std::vector<std::int16_t> finish() {
    stop();
    std::ifstream in(dir_ / "monitor.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

 private:
  void stop() {
    if (!child_) return;
    (void)child_->signal(SIGINT);
    (void)child_->wait();
    child_.reset();
  }

  std::filesystem::path dir_;
  std::string error_;
  std::optional<Child> child_;
};

}  // namespace qs::viewer::audio_test
