/*
 * Starts a browser link by drawing two independent random tokens, building the page address from
 * one of them and a hash of the other, and writing both to the attempt file. The address is
 * returned only after that write succeeded, so a caller never opens a page whose attempt is not on
 * disk. The same folder and file name serve reading and cancelling the attempt.
 */
#include "host/account/link_begin.h"

#include <unistd.h>

#include <boost/url/parse.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/epoch_time.h"
#include "base/files.h"
#include "base/process.h"
#include "base/utf8.h"
#include "base/epoch_time.h"
#include "host/account/account_api.h"
#include "host/account/text.h"
#include "host/local/config.h"

namespace qs::host::account {
namespace {

// Advances one decoded scalar at a time, so the cut never splits a multi-byte character: for "aéb"
// and a count of 2 it steps 1 byte, then 2, and returns the first 3 bytes. The minimum step of 1
// keeps the loop moving if a decode reports length 0.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += std::max<std::size_t>(1, utf8_decode(text, i).length);
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

Result<std::string> random_token() {
  auto bytes = QS_TRY(random_bytes(32));
  return base64url_encode(bytes);
}

std::string challenge_of(std::string_view verifier) {
  return base64url_encode(crypto::sha256(as_bytes(verifier)));
}

std::optional<std::string> scutil_computer_name() {
  SpawnOptions options;
  options.argv = {"/usr/sbin/scutil", "--get", "ComputerName"};
  // The program is named by its absolute path, so no search is needed. The five-second limit keeps
  // a stuck tool from holding up the start of the link.
  options.search_path = false;
  auto output = run_capture(options, {}, std::chrono::seconds(5), 64 * 1024);
  if (!output || !output->status.success()) return std::nullopt;
  std::string text = utf8_lossy(output->out);
  std::string_view trimmed = account::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string computer_name(const std::optional<std::string>& given, const SystemName& system_name) {
  std::string name;
  if (given) name = utf8_lossy(account::trim_white_space(*given));
  // A given name of white space only trims to empty and so falls through to the system's name.
  // `system_name` is tested first because calling an empty std::function throws.
  if (name.empty() && system_name) {
    if (auto system = system_name()) name = utf8_lossy(account::trim_white_space(*system));
  }
  if (name.empty()) name = "Mac";
  return first_scalars(name, kMaxComputerName);
}

Result<std::string> page_address(std::string_view service, std::string_view challenge, std::string_view state,
                                 std::string_view name) {
  std::string address = account::trim_base(service) + "/app/link";
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return unexpected(Error("the backend address is not a valid URL", Error(parsed.error().message())));
  // A base that already held "?x" or "#y" would take "/app/link" into its query or fragment and
  // lose the page path, so it is refused before the parameters are appended.
  if (parsed->has_fragment() || parsed->has_query())
    return unexpected(Error("the backend address is not a valid URL", Error("it carries a query or a fragment")));
  address += "?challenge=" + form_urlencode(challenge) + "&state=" + form_urlencode(state) +
             "&name=" + form_urlencode(name) + "&platform=macos";
  return address;
}

std::optional<local::Attempt> read_attempt_in(const std::string& folder) {
  auto text = read_whole_file(join_path(folder, kAttemptFile));
  if (!text) return std::nullopt;
  auto attempt = local::read_attempt(*text);
  if (!attempt) return std::nullopt;
  return std::move(*attempt);
}

Result<void> write_attempt(const std::string& folder, const local::Attempt& attempt) {
  std::string text;
  std::visit([&](const auto& shape) { protocol::write_compact(text, shape); }, static_cast<const std::variant<local::Waiting, local::Failed>&>(attempt));
  return write_private_file(join_path(folder, kAttemptFile), text);
}

void remove_attempt(const std::string& folder) { ::unlink(join_path(folder, kAttemptFile).c_str()); }

Result<std::string> begin_in(const std::string& folder, std::string_view service,
                             const std::optional<std::string>& name, const Clock& clock,
                             const SystemName& system_name) {
  // Taken before the name lookup, which can last seconds, so the attempt's age counts from the
  // moment the start was asked for.
  const std::uint64_t started = wall_ms(clock);
  const std::string shown_name = computer_name(name, system_name);
  const std::string state = QS_TRY(random_token());
  const std::string verifier = QS_TRY(random_token());
  const std::string url = QS_TRY(page_address(service, challenge_of(verifier), state, shown_name));
  // Comes last because every step above can fail without touching the file. A new start takes the
  // place of an earlier attempt, whose state and verifier are then gone.
  QS_TRY(write_attempt(folder, local::Waiting{state, verifier, url, started}));
  return url;
}

Result<std::string> begin(std::string_view service, const std::optional<std::string>& name) {
  const std::string folder = QS_TRY(local::config::folder());
  return begin_in(folder, service, name, real_clock(), scutil_computer_name);
}

Result<void> cancel() {
  const std::string folder = QS_TRY(local::config::folder());
  remove_attempt(folder);
  return {};
}

}  // namespace qs::host::account
