/*
 * Runs a browser sign-in whose two halves may run in different processes, linked by a small
 * private file. begin writes a fresh state and verifier there and puts the state and a hash of the
 * verifier in the page address. complete reads the file back, compares the state, posts the code
 * with the verifier, and saves the returned token before it removes the file. begin must therefore
 * come first, and a later begin or cancel makes an earlier callback link fail.
 */
#include "viewer/app/sign_in.h"

#include <unistd.h>

#include <cctype>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/epoch_time.h"
#include "base/files.h"
#include "viewer/app/account.h"
#include "viewer/app/app_link.h"

namespace qs::viewer::account {

using protocol::JsonValue;

namespace {

// A sign-in record is about a hundred bytes.
constexpr std::uint64_t kMaxPendingBytes = 4096;

constexpr std::string_view kNotStartedText =
    "this sign-in was not started in this app, or it took longer than ten minutes. Choose Sign in in Quillstone "
    "again";
constexpr std::string_view kOtherAttemptText =
    "this sign-in belongs to another attempt. Choose Sign in in Quillstone again";

// The alphabet is that of unpadded base64url, so the 32-character state made by begin passes,
// while an empty value, padding or a percent sign does not.
bool callback_value(std::string_view v) {
  if (v.size() < kMinCallbackValue || v.size() > kMaxCallbackValue) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> callback_field(const app_link::Link& link, std::string_view key) {
  auto v = app_link::first(link, key);
  if (!v || !callback_value(*v)) return fail("the sign-in link has no valid `" + std::string(key) + "`");
  return std::move(*v);
}

bool before_epoch(const Clock& clock) { return clock.wall_now().time_since_epoch().count() < 0; }

}  // namespace

std::string random_text(std::size_t bytes) {
  Bytes b(bytes);
  fill_random_or_abort(b);
  return base64url_encode(b);
}

std::string challenge(std::string_view verifier) {
  const auto digest = crypto::sha256(as_bytes(verifier));
  return base64url_encode(digest);
}

std::optional<std::string> pending_path() {
  auto folder_of = setup().app_folder;
  if (!folder_of) return std::nullopt;
  auto folder = folder_of();
  if (!folder || folder->empty()) return std::nullopt;
  return join_path(*folder, kPendingFile);
}

Result<Pending> read_pending_text(std::string_view text) { return protocol::read_text<Pending>(text); }

Result<std::string> begin(std::string_view name, const Clock& clock) {
  Pending p;
  // 24 random bytes encode to 32 characters and 32 bytes to 43, as no padding is written.
  p.state = random_text(24);
  p.verifier = random_text(32);
  p.at = wall_seconds(clock);
  auto path = pending_path();
  if (!path) return fail("no app data folder");
  // The file must be in place before the address is handed out, because the callback is checked
  // against it; a failed write ends the attempt here.
  QS_TRY(write_private_file(*path, protocol::to_compact(p)));
  std::string page = setup().service + std::string(kSignInRoute);
  // Only the hash travels through the browser; the verifier itself stays in the file until
  // complete posts it.
  page += "?challenge=" + form_urlencode(challenge(p.verifier));
  page += "&state=" + form_urlencode(p.state);
  page += "&name=" + form_urlencode(name);
  page += "&platform=macos";
  return page;
}

std::optional<Pending> read_pending(const Clock& clock) {
  auto path = pending_path();
  if (!path) return std::nullopt;
  auto text = read_whole_file(*path, kMaxPendingBytes);
  if (!text) return std::nullopt;
  auto p = read_pending_text(*text);
  if (!p) return std::nullopt;
  if (before_epoch(clock)) return std::move(*p);
  const std::uint64_t now = wall_seconds(clock);
  // A start time ahead of the clock gives age 0 instead of wrapping round to a huge number. With
  // at = 1000, a clock at 1600 gives 600, which still passes, and 1601 is too late.
  const std::uint64_t age = now > p->at ? now - p->at : 0;
  if (age > kPendingValidSeconds) return std::nullopt;
  return std::move(*p);
}

Result<std::string> complete(std::string_view link_text, const Clock& clock) {
  auto link = QS_TRY(app_link::parse(link_text));
  if (!app_link::is(link, "signed-in")) return fail("not a sign-in link");
  const std::string code = QS_TRY(callback_field(link, "code"));
  const std::string state = QS_TRY(callback_field(link, "state"));
  auto pending = read_pending(clock);
  if (!pending) return fail(std::string(kNotStartedText));
  if (pending->state != state) return fail(std::string(kOtherAttemptText));
  JsonValue body = JsonValue::object();
  body["code"] = code;
  body["verifier"] = pending->verifier;
  auto answer = post_json(kTokenRoute, std::nullopt, body);
  if (!answer) return fail(answer.error().to_error());
  const JsonValue& value = *answer;
  std::optional<std::string> token;
  if (value.is_object()) {
    auto t = value.find("token");
    if (t != value.end() && t->is_string() && is_token(t->get_ref<const std::string&>())) token = t->get<std::string>();
  }
  if (!token) return fail("the website did not send a sign-in");
  auto store = setup().credentials;
  if (!store) return fail(Error("credential store", Error("no credential store")));
  auto item = store->item(kCredentialService, kCredentialAccount);
  if (!item) return fail(Error("credential store", std::move(item).error()));
  // The token is stored before the file is removed, so a failed write leaves the pending attempt
  // on disk.
  auto written = (*item)->write(*token);
  if (!written)
    return fail(Error("could not save the sign-in in the system's credential store", std::move(written).error()));
  if (auto path = pending_path()) ::unlink(path->c_str());
  // The token is already saved by now, so a missing or non-text address yields an empty string
  // rather than an error.
  std::string email;
  if (value.is_object()) {
    auto e = value.find("email");
    if (e != value.end() && e->is_string()) email = e->get<std::string>();
  }
  return email;
}

void cancel() {
  if (auto path = pending_path()) ::unlink(path->c_str());
}

std::string computer_name() {
  auto source = setup().computer_name;
  if (source) {
    if (auto name = source->read()) {
      // Trims both ends; the cast keeps bytes above 127 from reaching isspace as negative values,
      // which is undefined. A name of blanks alone falls through to the default.
      std::string_view t = *name;
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
      if (!t.empty()) return std::string(t);
    }
  }
  return "Mac";
}

}  // namespace qs::viewer::account
