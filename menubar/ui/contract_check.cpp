#include "menubar/ui/contract_check.h"

#include <algorithm>

#include "menubar/services/host_output.h"
#include "menubar/services/texts.h"
#include "menubar/ui/fixtures.h"
#include "menubar/ui/presenter.h"

namespace qs::menubar {

namespace {

using Failure = Unexpected<AppFailure>;

const std::string kLogLine = "2026-10-19T10:00:00.000000Z  WARN a log line of the host";
constexpr const char* kPending = "Pending account confirmation was not read";
constexpr const char* kJson = "The host's JSON answers were not read";
constexpr const char* kUpdate = "An update answer was not read";

Failure fail_with(const char* text) { return Failure(app_failure(3, text)); }

HostOutput output(int code, std::string out, std::string err) {
  HostOutput o;
  o.exit_code = code;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  return o;
}

Result<HostStatus, AppFailure> status(const std::string& text) {
  auto s = read_host_status(text);
  if (!s) return Failure(AppFailure{std::nullopt, s.error()});
  return *s;
}

bool has_update_item(const Snapshot& s, bool enabled_only) {
  for (const auto& e : presenter::menu(s))
    if (const auto* item = std::get_if<MenuItem>(&e); item && item->action == UIAction::Update)
      if (!enabled_only || item->enabled) return true;
  return false;
}

Result<void, AppFailure> failure_texts() {
  const std::string no_answer = app_texts().no_answer;
  const std::string reached = "Quillstone could not be reached. Check your internet connection and try again.";
  const std::string startup = "Windows has disabled this startup task. Enable Quillstone in Settings > Apps > Startup.";
  const std::pair<HostOutput, std::string> rows[] = {
      {output(1, R"({"ok":false,"reason":"network","error":")" + reached + "\"}\n", kLogLine + "\n"), reached},
      {output(2, "{\"ok\":false,\"ignored\":true}\n", "ignored a link this computer did not start\n"), no_answer},
      {output(1, "", "Error: " + startup + "\r\n"), startup},
      {output(1, "", kLogLine + "\nError: could not write config.json: Access is denied. (os error 5)\n"),
       "could not write config.json: Access is denied. (os error 5)"},
      {output(1, "", "Error: two\nlines\n"), "two\nlines"},
      {output(101, "", kLogLine + "\nthread 'main' crashed at host/cli/main.cpp:42:7\nboom\n"), no_answer},
      {output(1, "", ""), no_answer},
      {output(1, "not json\n", "Error: \n"), no_answer},
  };
  for (const auto& [out, expected] : rows) {
    const std::string got = out.failure();
    if (got != expected)
      return Failure(app_failure(3, "A host answer reads \"" + got + "\" instead of \"" + expected + "\""));
  }
  return {};
}

Result<void, AppFailure> pending_confirmation() {
  std::string text = fixtures::linked_text();
  const std::string paired = "\"paired\":true";
  text.replace(text.find(paired), paired.size(), paired + ",\"linkConfirmationPending\":true");
  auto pending = status(text);
  if (!pending) return Failure(pending.error());
  if (pending->link_confirmation_pending != true || pending->account_email != std::string(fixtures::kEmail))
    return fail_with(kPending);
  auto plain = status(fixtures::linked_text());
  if (!plain) return Failure(plain.error());
  if (plain->link_confirmation_pending) return fail_with(kPending);
  return {};
}

Result<void, AppFailure> one_line_answers() {
  const std::string url = std::string(fixtures::kServiceBase) + "/app/link?x";
  const HostOutput link = output(0, kLogLine + "\n{\"ok\":true,\"url\":\"" + url + "\"}\n", "");
  const auto r1 = link.reply();
  if (!r1 || r1->ok != true || r1->url != url) return fail_with(kJson);
  const auto r3 = output(0, R"({"ok":true,"removedFromAccount":false,"error":"Unlinked on this computer."})", "").reply();
  if (!r3 || r3->removed_from_account != false) return fail_with(kJson);
  const auto r4 = output(0, "{\"ok\":false,\"ignored\":true}\n", "").reply();
  if (!r4 || r4->ignored != true) return fail_with(kJson);
  return {};
}

Result<void, AppFailure> update_answers() {
  const auto check = [](const char* out) { return output(0, out, "").update_check(); };
  const auto u1 = check(R"({"ok":true,"current":"0.1.65","latest":"0.1.66","available":true,"snoozed":false})");
  if (!u1 || !u1->available || u1->latest != "0.1.66" || u1->current != "0.1.65" || u1->snoozed)
    return fail_with(kUpdate);
  const auto u2 = check(R"({"ok":true,"current":"0.1.65","latest":"0.1.65","available":false,"snoozed":false})");
  if (!u2 || u2->available) return fail_with(kUpdate);
  const auto u3 = check(R"({"ok":true,"current":"0.1.65","latest":null,"available":false,"snoozed":false})");
  if (!u3 || u3->available) return fail_with(kUpdate);

  const std::string failed = "Could not check for updates. Check your connection and try again.";
  for (const char* reason : {"network", "manifest", "signature"}) {
    const HostOutput o = output(
        1, std::string(R"({"ok":false,"reason":")") + reason + R"(","error":")" + failed + "\"}", kLogLine + "\n");
    const auto reply = o.reply();
    if (!reply || reply->reason != reason || o.failure() != failed) return fail_with(kUpdate);
  }
  return {};
}

Result<void, AppFailure> download_answers() {
  const auto ok = output(0, "{\"ok\":true}", "").reply();
  if (!ok || ok->ok != true) return fail_with(kUpdate);
  const HostOutput disk =
      output(1, R"({"ok":false,"reason":"disk","error":"Could not save the update: denied."})", kLogLine + "\n");
  if (!disk.reply() || disk.reply()->ok != false || disk.failure() != "Could not save the update: denied.")
    return fail_with(kUpdate);
  const auto line = [](const char* text) -> Result<UpdateLine, AppFailure> {
    auto l = read_update_line(text);
    if (!l) return Failure(AppFailure{std::nullopt, l.error()});
    return *l;
  };
  auto p1 = line(R"({"progress":{"received":42,"total":100}})");
  if (!p1) return Failure(p1.error());
  if (!p1->progress || p1->progress->percent() != 42) return fail_with(kUpdate);
  auto p2 = line(R"({"progress":{"received":42,"total":null}})");
  if (!p2) return Failure(p2.error());
  if (!p2->progress || p2->progress->percent()) return fail_with(kUpdate);
  const std::string progress = R"({"progress":{"received":42,"total":100}})";
  const auto final_reply =
      output(0, progress + "\n" + R"({"ok":true,"version":"0.1.66","path":"/fixture/Quillstone-0.1.66.dmg"})", "")
          .reply();
  if (!final_reply || final_reply->ok != true || final_reply->version != "0.1.66" ||
      final_reply->path != "/fixture/Quillstone-0.1.66.dmg")
    return fail_with(kUpdate);
  const std::pair<const char*, const char*> failures[] = {
      {"none", "Quillstone is up to date."},
      {"network", "Could not download the update. Check your connection and try again."},
      {"verification", "The update could not be verified, so it was not installed. Please try again later."},
      {"disk", "Could not save the update: denied."}};
  for (const auto& [reason, error] : failures) {
    const HostOutput o = output(1,
                                progress + "\n" + R"({"ok":false,"reason":")" + reason + R"(","error":")" + error +
                                    "\"}",
                                kLogLine + "\n");
    const auto reply = o.reply();
    if (!reply || reply->ok != false || reply->reason != reason || o.failure() != error) return fail_with(kUpdate);
  }
  return {};
}

std::string extended_text() {
  std::string text = fixtures::linked_text();
  text.pop_back();
  return text + R"(, "viewers":2,"update":{"available":true,"latest":"0.1.66","current":"0.1.65","snoozed":false,)"
                R"("checkedAtMs":1760860800000}})";
}

Result<void, AppFailure> status_fields() {
  auto linked = status(fixtures::linked_text());
  if (!linked) return Failure(linked.error());
  if (linked->update || linked->viewers) return fail_with(kUpdate);
  auto extended = status(extended_text());
  if (!extended) return Failure(extended.error());
  if (extended->viewers != 2 || !extended->update || !extended->update->available) return fail_with(kUpdate);
  return {};
}

Result<void, AppFailure> update_presentation() {
  auto extended = status(extended_text());
  if (!extended) return Failure(extended.error());
  Snapshot s;
  s.status = *extended;
  const auto require = [](bool holds) -> Result<void, AppFailure> {
    if (!holds) return fail_with(kUpdate);
    return {};
  };
  s.busy = true;
  s.update_activity = UpdateActivity::Installing;
  auto card = presenter::update_card(s);
  if (auto r = require(card && card->detail == "Installing\u2026 Quillstone opens again by itself." &&
                       card->button && !card->button->enabled);
      !r)
    return r;
  if (auto r = require(!has_update_item(s, false)); !r) return r;
  s.busy = false;
  s.update_activity = UpdateActivity::Idle;
  s.status->update->snoozed = true;
  if (auto r = require(!presenter::update_card(s)); !r) return r;
  if (auto r = require(has_update_item(s, true)); !r) return r;
  s.status->update->snoozed = false;
  s.not_installed = true;
  if (auto r = require(!presenter::update_card(s)); !r) return r;
  s.not_installed = false;
  s.update_error = "Could not save the update: denied.";
  card = presenter::update_card(s);
  if (auto r = require(card && card->button && card->button->title == "Update"); !r) return r;
  s.update_retry = true;
  card = presenter::update_card(s);
  if (auto r = require(card && card->button && card->button->title == "Try again"); !r) return r;
  s.busy = true;
  WindowModel w = presenter::window(s);
  if (auto r = require(!w.login_enabled && !w.advanced_enabled && w.other_actions_enabled); !r) return r;
  s.busy = false;
  s.update_activity = UpdateActivity::Downloading;
  s.update_cancelling = true;
  w = presenter::window(s);
  return require(w.update && w.update->button && !w.update->button->enabled && !w.login_enabled &&
                 !w.advanced_enabled && !w.other_actions_enabled);
}

Result<void, AppFailure> update_links(const UpdateLinkTest& is_update_link) {
  if (!is_update_link) return {};
  for (const char* url : {"QUILLSTONE-HOST://update", "quillstone-host://update/"})
    if (!is_update_link(url)) return fail_with(kUpdate);
  for (const char* url :
       {"quillstone-host://update/path", "quillstone-host://update?", "quillstone-host://update?code=x",
        "quillstone-host://update#", "quillstone-host://update#fragment", "quillstone-host://user@update",
        "quillstone-host://user:secret@update", "quillstone-host://update:123", "https://update",
        "quillstone-host://update//", "quillstone-host://up%64ate", "quillstone-host://update/%2F"})
    if (is_update_link(url)) return fail_with(kUpdate);
  return {};
}

}  // namespace

Result<void, AppFailure> check_host_answers(const UpdateLinkTest& is_update_link) {
  for (auto* group : {failure_texts, pending_confirmation, one_line_answers, update_answers, download_answers,
                      status_fields, update_presentation})
    if (auto r = group(); !r) return r;
  return update_links(is_update_link);
}

}  // namespace qs::menubar
