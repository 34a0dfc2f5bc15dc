/*
 * Reads the captured output of one host command. The answer comes from the last standard-output
 * line that starts with a brace, an error message from the last `Error: ` line of the text given.
 * `failure` tries the answer first, then standard error, then a fixed text; `update_check` accepts
 * only a complete, successful answer.
 */
#include "menubar/services/host_output.h"

#include <vector>

#include "menubar/services/texts.h"

namespace qs::menubar {
namespace {

// White space and line breaks at both ends removed.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<HostReply> HostOutput::reply() const {
  std::string_view rest = stdout_text;
  // Lines from the last to the first; empty ones never begin with "{".
  while (!rest.empty()) {
    // For the lines `note` and `{...}` with a final line break, the empty tail is skipped and
    // `{...}` is decoded.
    const auto cut = rest.rfind('\n');
    const std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (!line.starts_with('{')) continue;
    auto decoded = read_host_reply(line);
    if (!decoded) return std::nullopt;
    return *decoded;
  }
  return std::nullopt;
}

std::optional<std::string> HostOutput::error_line(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // CRLF becomes LF so that no piece ends in a stray `\r`; a lone `\r` stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined.push_back(text[i]);
  }
  std::vector<std::string_view> pieces;
  std::string_view all = joined;
  for (;;) {
    const auto cut = all.find('\n');
    pieces.push_back(all.substr(0, cut));
    if (cut == std::string_view::npos) break;
    all.remove_prefix(cut + 1);
  }
  // The last match wins and takes all lines after it: `Error: a`, `Error: b`, `c` gives `b` and
  // `c` on two lines.
  for (std::size_t i = pieces.size(); i-- > 0;) {
    if (!pieces[i].starts_with("Error: ")) continue;
    std::string message;
    for (std::size_t j = i; j < pieces.size(); ++j) {
      if (j > i) message.push_back('\n');
      message.append(pieces[j]);
    }
    std::string result = trimmed(std::string_view(message).substr(7));
    if (result.empty()) return std::nullopt;
    return result;
  }
  return std::nullopt;
}

std::string HostOutput::failure() const {
  if (auto r = reply(); r && r->error) {
    // A blank error in the answer falls through to standard error.
    if (auto text = trimmed(*r->error); !text.empty()) return text;
  }
  if (auto line = error_line(stderr_text)) return *line;
  return app_texts().no_answer;
}

std::optional<UpdateStatus> HostOutput::update_check() const {
  if (by_signal || exit_code != 0) return std::nullopt;
  auto r = reply();
  if (!r || !r->ok || !*r->ok) return std::nullopt;
  if (!r->current || !r->available || !r->snoozed) return std::nullopt;
  // An offer needs its version; without an update `latest` may be absent.
  if (*r->available && !r->latest) return std::nullopt;
  return UpdateStatus{*r->available, r->latest, *r->current, *r->snoozed, std::nullopt};
}

}  // namespace qs::menubar
