/*
 * Turns the address handed back by the browser into a stored pairing, and later clears the flag
 * that holds that pairing for confirmation. finish matches the hand-over to the waiting attempt on
 * file, makes the link call and stores the reply; the attempt file is then removed or rewritten as
 * failed. confirm accepts only a config with the pending flag that finish sets. progress reads the
 * same attempt file to report how far the link has come.
 */
#include "host/account/link_finish.h"

#include <cstdio>

#include "host/account/account_file.h"
#include "host/account/handover.h"
#include "host/account/link_begin.h"
#include "host/account/text.h"

namespace qs::host::account {
namespace {

// A start later than now, as after the clock was set back, counts as age 0; plain unsigned
// subtraction would wrap to a huge age and expire the attempt.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t started) { return now > started ? now - started : 0; }

LinkOutcome failed(const CallFailure& failure) {
  LinkOutcome o;
  o.kind = LinkOutcome::Kind::failed;
  o.reason = failure.reason;
  o.error = failure.text;
  return o;
}

LinkOutcome ignored() {
  LinkOutcome o;
  o.kind = LinkOutcome::Kind::ignored;
  return o;
}

// Marks the attempt failed, but only while link.json still holds the same
// waiting attempt: a newer one written meanwhile stays.
void mark_failed(const std::string& folder, const local::Waiting& attempt, const LinkOutcome& outcome,
                 const Clock& clock) {
  auto current = read_attempt_in(folder);
  if (!current) return;
  const auto* waiting = std::get_if<local::Waiting>(&*current);
  if (!waiting || !same_token(waiting->state, attempt.state)) return;
  // When the failure cannot be written, the waiting record is removed, so that progress does not
  // go on showing an ended attempt as waiting.
  if (!write_attempt(folder, local::Failed{now_ms(clock), outcome.reason, outcome.error})) remove_attempt(folder);
}

}  // namespace

FinishEnv process_finish_env() {
  FinishEnv env;
  env.folder = [] { return local::config::folder(); };
  env.err = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  env.link_call = [](std::string_view base, std::string_view code, std::string_view verifier) {
    return account::link(base, code, verifier);
  };
  return env;
}

std::optional<std::string> service_of_attempt(std::string_view url) {
  std::string_view page = url.substr(0, url.find('?'));
  constexpr std::string_view kPage = "/app/link";
  // The size test comes first because the subtraction would wrap for a shorter page. The suffix
  // has 9 characters, so a 30-character page leaves the first 21 as the service.
  if (page.size() < kPage.size() || page.substr(page.size() - kPage.size()) != kPage) return std::nullopt;
  std::string_view service = page.substr(0, page.size() - kPage.size());
  if (service.substr(0, 8) != "https://" && service.substr(0, 7) != "http://") return std::nullopt;
  return std::string(service);
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences gather in diff instead of ending the loop, so the time taken does not tell how
  // many leading bytes matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

LinkOutcome finish(local::Config& config, std::string_view line, const FinishEnv& env) {
  const Clock& clock = env.clock ? *env.clock : real_clock();
  auto folder = env.folder();
  if (!folder) return failed(account::save_failure(folder.error()));
  const std::uint64_t now = now_ms(clock);

  auto handover = read_handover(line);
  if (!handover) {
    env.err(kNotALink);
    return ignored();
  }
  auto on_file = read_attempt_in(*folder);
  const local::Waiting* waiting = on_file ? std::get_if<local::Waiting>(&*on_file) : nullptr;
  if (!waiting) {
    env.err(kNotOurs);
    return ignored();
  }
  const local::Waiting attempt = *waiting;

  // No value means the token belongs to another attempt: the file is then left alone, so a stray
  // link cannot end an attempt that is still waiting.
  auto outcome = [&]() -> std::optional<LinkOutcome> {
    // Expiry is tested before the token, so a late hand-over marks the attempt failed whatever its
    // token. An age of exactly 600,000 ms still passes.
    if (age_ms(now, attempt.started_at_ms) > kAttemptLifetimeMs)
      return failed(CallFailure{"expired-here", std::string(kExpiredHereText)});
    if (!same_token(handover->state, attempt.state)) return std::nullopt;
    if (auto service = service_of_attempt(attempt.url)) config.api_base = *service;
    auto reply = env.link_call(config.api_base, handover->code, attempt.verifier);
    if (!reply) return failed(reply.error());
    if (reply->account_email && account::is_blank(*reply->account_email)) reply->account_email.reset();
    // Set before storing, so the config handed to the store already carries the flag that confirm
    // requires.
    config.link_confirmation_pending = true;
    auto stored = store_account_email(config, *reply, clock);
    if (!stored) return failed(account::save_failure(stored.error()));
    LinkOutcome linked;
    linked.kind = LinkOutcome::Kind::linked;
    linked.device_name = reply->device_name;
    linked.account_email = reply->account_email;
    return linked;
  }();
  if (!outcome) {
    env.err(kNotOurs);
    return ignored();
  }
  if (outcome->kind == LinkOutcome::Kind::linked) {
    remove_attempt(*folder);
  } else {
    mark_failed(*folder, attempt, *outcome, clock);
  }
  return *outcome;
}

Result<void> confirm(local::Config& config, std::string_view line, const std::function<Result<std::string>()>& folder) {
  if (!config.link_confirmation_pending) return fail("no link is awaiting confirmation");
  if (!config.pairing) return fail("no linked computer");
  if (account::trim_white_space(line) != config.pairing->device_id) return fail("the linked computer changed");
  auto where = folder();
  if (!where || !account_email_in(*where, config.pairing->device_id))
    return fail("the linked account's email is unavailable");
  const std::string api_base = config.api_base;
  return local::Config::update(config, [&](local::Config& stored) {
    stored.api_base = api_base;
    stored.link_confirmation_pending = false;
  });
}

std::optional<JsonValue> progress(const std::string& folder, std::uint64_t now) {
  auto attempt = read_attempt_in(folder);
  if (!attempt) return std::nullopt;
  JsonValue v = JsonValue::object();
  if (const auto* waiting = std::get_if<local::Waiting>(&*attempt)) {
    // The file still says waiting here; expiry is worked out on reading, with the same limit as in
    // finish.
    if (age_ms(now, waiting->started_at_ms) > kAttemptLifetimeMs) {
      v["state"] = "expired";
    } else {
      v["startedAtMs"] = waiting->started_at_ms;
      v["state"] = "waiting";
      v["url"] = waiting->url;
    }
  } else {
    // Relies on an attempt being either Waiting or Failed; std::get throws for any other
    // alternative.
    const auto& f = std::get<local::Failed>(*attempt);
    v["error"] = f.error;
    v["reason"] = f.reason;
    v["state"] = "failed";
  }
  return v;
}

}  // namespace qs::host::account
