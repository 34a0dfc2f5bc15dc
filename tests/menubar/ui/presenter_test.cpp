// The presenter: host state, status line, tooltip, version, the window
// model with its update card, and the status menu.
#include <gtest/gtest.h>

#include "menubar/ui/fixtures.h"
#include "menubar/ui/presenter.h"
#include "tests/support/case_name.h"

namespace qs::menubar {
namespace {

using presenter::host_state;

// A paired, configured and linked host, the healthy starting point from which the cases below each
// take something away.
HostStatus linked_status() {
  HostStatus s;
  s.version = "0.1.65-macos";
  s.paired = true;
  s.signaling_configured = true;
  s.account_state = "linked";
  return s;
}

// The heartbeat time is counted back from the snapshot's own clock, so ages are exact and do not
// depend on the real time. A negative age lies in the future: -5000 gives `now_ms` + 5000.
Snapshot running(double heartbeat_age_ms, double seconds) {
  Snapshot s = fixtures::base_snapshot();
  s.status = linked_status();
  s.running = true;
  s.screen_allowed = s.input_allowed = true;
  s.running_seconds = seconds;
  s.runtime = RuntimeStatus{};
  s.runtime->signaling_ready = true;
  s.runtime->last_heartbeat_ms = s.now_ms - heartbeat_age_ms;
  return s;
}

struct StateCase {
  const char* what;
  Snapshot snapshot;
  HostState state;
  Tone tone;
  const char* line;
  const char* tooltip_word;
};
std::string describe(const StateCase& c) { return c.what; }
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `StateCase`. Without it a failing case would be printed as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.what; }

// Several cases set two conditions at once to fix which one wins: a status error before a missing
// installation, that before a missing status, and a removal before a running host. Reordering the
// checks in `host_state` breaks these cases.
std::vector<StateCase> state_cases() {
  std::vector<StateCase> out;
  // Begins with a linked, stopped host that has both permissions. The change runs last, so it can
  // override any of that, even remove the status.
  const auto add = [&](const char* what, HostState st, Tone tone, const char* line, const char* word, auto change) {
    Snapshot s = fixtures::base_snapshot();
    s.status = linked_status();
    s.screen_allowed = s.input_allowed = true;
    change(s);
    out.push_back({what, s, st, tone, line, word});
  };
  add("status error wins over not installed", HostState::CheckFailed, Tone::Error, "Host could not be checked",
      "Needs attention", [](Snapshot& s) {
        s.status_error = "boom";
        s.not_installed = true;
      });
  add("not installed wins over a missing status", HostState::NotInstalled, Tone::Error,
      "Move Quillstone to Applications", "Needs attention", [](Snapshot& s) {
        s.not_installed = true;
        s.status.reset();
      });
  add("no status yet", HostState::Checking, Tone::Muted, "Checking\u2026", "Checking\u2026",
      [](Snapshot& s) { s.status.reset(); });
  add("removed although paired and running", HostState::Removed, Tone::Warning, "Removed from your account",
      "Needs attention", [](Snapshot& s) {
        s.status->account_state = "removed";
        s.running = true;
      });
  add("not paired", HostState::NotLinked, Tone::Muted, "Not linked", "Not linked",
      [](Snapshot& s) { s.status->paired = false; });
  // Stopping wins over a scheduled restart, so the line does not promise a restart while the host
  // is still going down.
  add("stopping with a restart scheduled", HostState::Stopping, Tone::Muted, "Stopping\u2026", "Stopping\u2026",
      [](Snapshot& s) {
        s.stopping = true;
        s.restart_in = 5;
      });
  add("restart scheduled", HostState::Restarting, Tone::Warning, "Restarting\u2026", "Restarting\u2026",
      [](Snapshot& s) { s.restart_in = 5; });
  add("accessibility missing", HostState::PermissionsNeeded, Tone::Warning, "Offline \u00b7 permissions needed",
      "Needs attention", [](Snapshot& s) { s.input_allowed = false; });
  add("stopped with both permissions", HostState::Stopped, Tone::Muted, "Offline \u00b7 host stopped", "Offline",
      [](Snapshot&) {});
  // The account state is optional, and its absence counts neither as removed nor as unlinked as
  // long as the host is paired.
  add("absent account state is not removed", HostState::Stopped, Tone::Muted, "Offline \u00b7 host stopped",
      "Offline", [](Snapshot& s) { s.status->account_state.reset(); });
  // Cases for a running host, which differ in the heartbeat's age and in how long the host has
  // run.
  const auto run = [&](const char* what, double age, double secs, HostState st, Tone tone, const char* line,
                       const char* word) { out.push_back({what, running(age, secs), st, tone, line, word}); };
  // Together with the cases below this fixes the age limit: 149999 ms still counts as online,
  // 150000 ms does not. A heartbeat from the future is accepted as fresh.
  run("heartbeat 149999 ms old", 149999, 600, HostState::Online, Tone::Success, "Online \u00b7 ready to connect",
      "Online");
  run("heartbeat in the future", -5000, 600, HostState::Online, Tone::Success, "Online \u00b7 ready to connect",
      "Online");
  // Once the heartbeat is too old, the running time decides: 29.9 s is still starting, while 30.0
  // s is already no connection.
  run("heartbeat 150000 ms old early", 150000, 29.9, HostState::Starting, Tone::Warning, "Starting\u2026",
      "Starting\u2026");
  run("heartbeat 150000 ms old late", 150000, 30.0, HostState::NoConnection, Tone::Warning,
      "Offline \u00b7 no connection to Quillstone", "Offline");
  // A heartbeat of age 0 is not enough by itself. Signalling must be ready too, and at 10 s the
  // host still counts as starting.
  Snapshot not_ready = running(0, 10);
  not_ready.runtime->signaling_ready = false;
  out.push_back({"signalling not ready early", not_ready, HostState::Starting, Tone::Warning, "Starting\u2026",
                 "Starting\u2026"});
  // Missing runtime data is handled like a stale heartbeat, so at 30.0 s this gives no connection
  // rather than an error.
  Snapshot no_runtime = running(0, 30.0);
  no_runtime.runtime.reset();
  out.push_back({"no runtime at 30 s", no_runtime, HostState::NoConnection, Tone::Warning,
                 "Offline \u00b7 no connection to Quillstone", "Offline"});
  return out;
}

class HostStates : public testing::TestWithParam<StateCase> {};

TEST_P(HostStates, StateLineAndTooltip) {
  const StateCase& c = GetParam();
  EXPECT_EQ(host_state(c.snapshot), c.state);
  // The line depends on the state alone, while the tooltip takes the whole snapshot and uses a
  // shorter word that several states share.
  const LineModel line = presenter::status_line(c.state);
  EXPECT_EQ(line.tone, c.tone);
  EXPECT_EQ(line.text, c.line);
  EXPECT_EQ(presenter::tooltip(c.snapshot), std::string("Quillstone \u00b7 ") + c.tooltip_word);
}

INSTANTIATE_TEST_SUITE_P(Presenter, HostStates, testing::ValuesIn(state_cases()), test::DescribedName());

TEST(DisplayVersion, TextBeforeTheFirstHyphen) {
  // Only the first hyphen matters, so "1.2.3-beta-2" loses both parts. A leading hyphen leaves an
  // empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3", "1.2.3"}, {"1.2.3-beta-2", "1.2.3"}, {"", ""}, {"-macos", ""}, {"0.1.65-macos", "0.1.65"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(presenter::display_version(in), out) << in;
}

TEST(GraphemeLimit, CountsUserPerceivedCharacters) {
  // 63 "e" + combining acute: 63 graphemes, more than 63 code points; kept.
  std::string accented;
  // Each round adds two code points but one grapheme, giving 126 code points in 63 graphemes. A
  // limit that counted code points would cut this text.
  for (int i = 0; i < 63; ++i) accented += "e\u0301";
  EXPECT_EQ(presenter::limit_graphemes(accented, 64, 62), accented);
  // 64 graphemes are cut to 62 and an ellipsis.
  const std::string flags = accented + "\U0001F1E9\U0001F1EA";
  std::string expected;
  for (int i = 0; i < 62; ++i) expected += "e\u0301";
  EXPECT_EQ(presenter::limit_graphemes(flags, 64, 62), expected + "\u2026");
}

// Window cases on the rendering fixtures and on changed copies of them.
Snapshot fixture(const std::string& name) {
  auto states = fixtures::states();
  EXPECT_TRUE(states) << states.error().to_string();
  for (auto& st : *states)
    if (st.name == name) return st.snapshot;
  ADD_FAILURE() << name;
  return {};
}

TEST(WindowModelCases, NoStatusYet) {
  Snapshot s = fixture("not-linked");
  // Without a status the host's detail and button disappear, but the title, the version and the
  // ways to link remain.
  s.status.reset();
  const WindowModel m = presenter::window(s);
  EXPECT_FALSE(m.update);
  EXPECT_EQ(m.this_computer.title, "Studio");
  EXPECT_EQ(m.this_computer.status, (LineModel{Tone::Muted, "Checking\u2026"}));
  EXPECT_FALSE(m.this_computer.detail);
  EXPECT_FALSE(m.this_computer.button);
  EXPECT_EQ(m.account.title, "Link this computer");
  EXPECT_EQ(m.account.link, (LinkModel{"Use a pairing code instead", true, UIAction::UseCode}));
  EXPECT_FALSE(m.advanced_enabled);
  EXPECT_EQ(m.version, "Version 0.1.65");
  ASSERT_EQ(m.setup.size(), 2u);
  // The screen row still needs its permission and offers a button. The row for a granted
  // permission stays in the list and only loses its button.
  EXPECT_EQ(m.setup[0].status, "Needed");
  EXPECT_EQ(m.setup[0].button, (ButtonModel{"Allow\u2026", ButtonKind::Secondary, true, UIAction::AllowScreen}));
  EXPECT_EQ(m.setup[1].status, "Allowed");
  EXPECT_FALSE(m.setup[1].button);
}

TEST(WindowModelCases, StatusErrorHidesHostErrorAndDisablesSignIn) {
  Snapshot s = fixture("linked-offline");
  s.status_error = "The host did not answer. Please try again.";
  s.host_error = "ignored";
  const WindowModel m = presenter::window(s);
  // The status error takes the detail line and suppresses the host error, so the card does not
  // show two failures at once.
  EXPECT_EQ(m.this_computer.detail, "The host did not answer. Please try again.");
  EXPECT_FALSE(m.this_computer.error);
  // With the status in doubt the account card falls back to signing in, but the button is disabled
  // even though this fixture is linked.
  EXPECT_EQ(m.account.button,
            (ButtonModel{"Sign in to link\u2026", ButtonKind::Primary, false, UIAction::SignIn}));
}

TEST(WindowModelCases, SnoozedOfferShowsOnlyWhileDownloading) {
  Snapshot s = fixture("update-available");
  s.status->update->snoozed = true;
  EXPECT_FALSE(presenter::window(s).update);
  // A download in progress shows the card despite the snooze, so it can still be followed and
  // cancelled.
  s.update_activity = UpdateActivity::Downloading;
  const auto card = presenter::window(s).update;
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Updating to 0.1.66");
  EXPECT_EQ(card->detail, "Downloading\u2026");
  EXPECT_EQ(card->button, (ButtonModel{"Cancel", ButtonKind::Secondary, true, UIAction::CancelUpdate}));
  s.update_percent = 42;
  s.update_cancelling = true;
  // The percentage is added only once it is known. Cancelling keeps the card and its text but
  // disables the button, which prevents a second cancel.
  EXPECT_EQ(presenter::window(s).update->detail, "Downloading\u2026 42 %");
  EXPECT_FALSE(presenter::window(s).update->button->enabled);
  const WindowModel m = presenter::window(s);
  EXPECT_FALSE(m.login_enabled);
  EXPECT_FALSE(m.advanced_enabled);
  EXPECT_FALSE(m.other_actions_enabled);
}

TEST(WindowModelCases, LinkWithoutConnectionSettings) {
  Snapshot s = fixture("linked-offline");
  s.status->signaling_configured = false;
  const WindowModel m = presenter::window(s);
  // The host is paired but cannot connect, so the card explains this and keeps a disabled start
  // button.
  EXPECT_EQ(m.this_computer.error, "This link has no connection settings. Unlink and link this computer again.");
  EXPECT_EQ(m.this_computer.button, (ButtonModel{"Start host", ButtonKind::Primary, false, UIAction::StartHost}));
}

TEST(WindowModelCases, ReachLines) {
  struct Case {
    const char* state;
    std::optional<std::string> method;
    std::optional<std::int64_t> port;
    std::optional<bool> double_nat;
    std::optional<LineModel> line;
  };
  // An open port without a number falls back to 47821, and a given number such as 5000 appears in
  // the advice. For "nat-pmp" and for a missing method the port 9 is left out of the text. A
  // shared provider address gets advice of its own, and an unknown state gives no line at all.
  const Case cases[] = {
      {"anywhere", "open", std::nullopt, std::nullopt,
       LineModel{Tone::Success, "Reachable from other networks (UDP port 47821 is open)"}},
      {"anywhere", "nat-pmp", 9, std::nullopt,
       LineModel{Tone::Success, "Reachable from other networks (router port forwarding)"}},
      {"anywhere", std::nullopt, 9, std::nullopt, LineModel{Tone::Success, "Reachable from other networks"}},
      {"limited", "open", 5000, std::nullopt,
       LineModel{Tone::Warning,
                 "Limited reach \u2014 enable UPnP on your router or forward UDP 5000 to this computer"}},
      {"limited", std::nullopt, std::nullopt, true,
       LineModel{Tone::Warning,
                 "Limited reach \u2014 your provider shares its internet address; turn on IPv6 in your router"}},
      {"unknown", "open", 1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Snapshot s = fixture("linked-online");
    // This writes through `runtime`, so the fixture used here must have runtime data;
    // "linked-online" does.
    s.runtime->reachability = Reachability{c.state, c.method, c.port, c.double_nat};
    EXPECT_EQ(presenter::window(s).this_computer.reach, c.line) << c.state;
  }
}

TEST(WindowModelCases, EmptyDeviceNameFallsBackAndWaitingLinkNeedsUnlinked) {
  Snapshot s = fixture("linked-offline");
  // An empty name is treated like a missing one, otherwise the card would have a blank title.
  s.status->device_name = "";
  s.computer_name = "Mac mini";
  EXPECT_EQ(presenter::window(s).this_computer.title, "Mac mini");

  Snapshot waiting = fixture("linking");
  // A link waiting in the browser decides the title whether or not the user has opened the code
  // entry.
  for (auto activity : {AccountActivity::Idle, AccountActivity::CodeEntry}) {
    waiting.account = activity;
    EXPECT_EQ(presenter::window(waiting).account.title, "Waiting for your browser\u2026");
  }
  Snapshot linked = fixture("linked-offline");
  // A leftover waiting link must not hide an account that is already linked.
  linked.status->link = LinkProgress{"waiting", std::nullopt, std::nullopt};
  EXPECT_EQ(presenter::window(linked).account.title, "Linked to " + std::string(fixtures::kEmail));
}

TEST(WindowModelCases, CodeRows) {
  Snapshot s = fixture("code-entry");
  // The code row has three states: true shows it enabled, false shows it disabled, and no value
  // means no row. Being busy disables the row instead of removing it.
  EXPECT_EQ(presenter::window(s).account.code_row, true);
  s.busy = true;
  EXPECT_EQ(presenter::window(s).account.code_row, false);
  s.account = AccountActivity::CheckingCode;
  const CardModel card = presenter::window(s).account;
  EXPECT_EQ(card.title, "Linking\u2026");
  EXPECT_EQ(card.code_row, false);
  EXPECT_FALSE(card.button);
}

// Flattens the menu to one text per entry, so order, kind and enabled state can be compared in one
// list. The action behind an item is not part of the text.
std::vector<std::string> menu_lines(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (auto* st = std::get_if<MenuStatus>(&e)) out.push_back("status: " + st->text);
    if (auto* it = std::get_if<MenuItem>(&e))
      out.push_back(std::string(it->enabled ? "item: " : "item[disabled]: ") + it->title);
    if (std::holds_alternative<MenuSeparator>(e)) out.push_back("separator");
  }
  return out;
}

TEST(StatusMenu, ElevenEntriesWithoutAnOffer) {
  Snapshot s = fixtures::base_snapshot();
  // The host item sits at index 7 here, and other menu tests rely on that position.
  EXPECT_EQ(menu_lines(presenter::menu(s)),
            (std::vector<std::string>{"status: Checking\u2026", "status: Not linked", "separator",
                                      "item: Open Quillstone", "item: Connect to a computer\u2026",
                                      "item: Open dashboard", "separator", "item[disabled]: Start host",
                                      "item: Diagnostics\u2026", "separator", "item: Quit Quillstone"}));
}

TEST(StatusMenu, TwelveEntriesWithAnOfferEvenWhenSnoozed) {
  Snapshot s = fixture("update-available");
  s.status->update->latest = "0.2.0-macos";
  // The snooze hides the offer in the window, but the menu keeps it as a way back to the update.
  s.status->update->snoozed = true;
  const auto lines = menu_lines(presenter::menu(s));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "status: Online \u00b7 ready to connect");
  EXPECT_EQ(lines[1], "status: Linked to " + std::string(fixtures::kEmail));
  // The offer goes in at index 3, which moves the host item from 7 to 8. The suffix of
  // "0.2.0-macos" is dropped for display.
  EXPECT_EQ(lines[3], "item: Update to 0.2.0\u2026");
  EXPECT_EQ(lines[8], "item: Stop host");
  s.update_activity = UpdateActivity::Downloading;
  // A running download takes the offer out again, so 12 entries become 11.
  EXPECT_EQ(menu_lines(presenter::menu(s)).size(), 11u);
}

TEST(StatusMenu, HostItemStates) {
  Snapshot stopping = fixture("linked-online");
  stopping.stopping = true;
  // While stopping, the item keeps its title and is only disabled. It changes to "Start host" once
  // the host is down.
  EXPECT_EQ(presenter::menu(stopping)[7], MenuEntry(MenuItem{"Stop host", false, UIAction::StopHost}));
  Snapshot removed = fixture("removed");
  const auto entries = presenter::menu(removed);
  // A removed computer reads as not linked in the menu, and its host cannot be started.
  EXPECT_EQ(entries[1], MenuEntry(MenuStatus{"Not linked"}));
  EXPECT_EQ(entries[7], MenuEntry(MenuItem{"Start host", false, UIAction::StartHost}));
  EXPECT_EQ(presenter::menu(fixture("linked-offline"))[7],
            MenuEntry(MenuItem{"Start host", true, UIAction::StartHost}));
}

TEST(Fixtures, ElevenStatesInOrder) {
  auto states = fixtures::states();
  ASSERT_TRUE(states) << states.error().to_string();
  std::vector<std::string> names;
  for (const auto& s : *states) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"not-linked", "linked-online", "linked-offline", "linking",
                                             "code-entry", "link-failed", "removed", "permissions-needed",
                                             "update-available", "update-downloading", "update-failed"}));
  // Unlike the lookups by name, this uses the position, so the order of the states matters here as
  // well.
  EXPECT_EQ(host_state((*states)[1].snapshot), HostState::Online);
}

}  // namespace
}  // namespace qs::menubar

namespace qs::menubar {
namespace {

// The unnamed namespace is reopened within the same translation unit, so `fixture` from above is
// still visible.
TEST(DiagnosticsSummary, FiveLinesFromTheSnapshot) {
  EXPECT_EQ(presenter::diagnostics_summary(fixture("linked-online")),
            "Quillstone 0.1.65 \u00b7 Online \u00b7 ready to connect\nEdition: Mac\nAccount: linked to " +
                std::string(fixtures::kEmail) + "\nScreen Recording: allowed\nAccessibility: allowed");
  Snapshot s = fixture("removed");
  s.screen_allowed = false;
  // Each permission gets its own line, and a removed computer counts as not linked here too.
  EXPECT_EQ(presenter::diagnostics_summary(s),
            "Quillstone 0.1.65 \u00b7 Removed from your account\nEdition: Mac\nAccount: not linked\n"
            "Screen Recording: needed\nAccessibility: allowed");
  Snapshot plain = fixture("linked-offline");
  plain.status->account_email = "";
  plain.status.reset();
  plain.app_version = "0.2.0-macos";
  // `rfind` at position 0 returns 0 only if the summary starts with this text. The closing line
  // break makes sure nothing follows the state on the first line. The version comes from
  // `app_version`, cut at its hyphen, since the status is gone.
  EXPECT_EQ(presenter::diagnostics_summary(plain).rfind("Quillstone 0.2.0 \u00b7 Checking\u2026\n", 0), 0u);
}

}  // namespace
}  // namespace qs::menubar
