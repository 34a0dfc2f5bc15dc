// The shell as the target of playback's reports: the output thread's
// results (sound works, or the message why not) go to `Shell::audio_result`,
// and the first payload the slot's player takes marks the shell's audio
// available.
//
//   auto reports = std::make_shared<ShellAudio>(shell);
//   audio::PlayerSlot slot(ShellAudio::first_sound(shell));
//   slot.install(Player::create(reports, output), *reports);
//
// The shell must outlive the player (both live as long as the process).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "viewer/media/audio.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {

class ShellAudio final : public audio::Reports {
 public:
  explicit ShellAudio(Shell& shell) : shell_(shell) {}

  void audio_result(std::optional<std::string> message) override { shell_.audio_result(std::move(message)); }

  // What the player slot calls on the first payload its player takes.
  static std::function<void()> first_sound(Shell& shell) {
    return [&shell] { shell.audio_available(); };
  }

 private:
  Shell& shell_;
};

}  // namespace qs::viewer::shell
