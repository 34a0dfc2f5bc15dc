/*
 * Turns one Snapshot into everything the user reads: the window model, the status menu, the
 * tooltip and the diagnostics text. host_state comes first and reduces the snapshot's many flags
 * to a single HostState; the cards, the menu and the texts then choose their words and buttons
 * from it. The window adds an account card and an update card, which also follow their own
 * activity fields. The functions only read the snapshot and keep nothing between calls, so equal
 * snapshots give equal results.
 */
#include "menubar/ui/presenter.h"

#include <pango/pango.h>

#include <vector>

#include "menubar/services/texts.h"

namespace qs::menubar::presenter {

namespace {

// An absent account_state counts as not removed, so the paired flag alone then decides whether the
// computer is linked.
bool account_removed(const HostStatus& status) { return status.account_state && *status.account_state == "removed"; }

// The status is there, the computer paired and not removed from its account.
bool linked(const Snapshot& s) { return s.status && s.status->paired && !account_removed(*s.status); }

// A missing and an empty address both fall back to the general wording, so the title never ends
// after "Linked to ".
std::string linked_title(const Snapshot& s) {
  if (s.status && s.status->account_email && !s.status->account_email->empty())
    return "Linked to " + *s.status->account_email;
  return "Linked to your Quillstone account";
}

ButtonModel button(std::string title, ButtonKind kind, bool enabled, UIAction action) {
  return ButtonModel{std::move(title), kind, enabled, action};
}

// Gives a line only for the states "anywhere" and "limited"; missing runtime data, missing
// reachability or another state leaves the line out.
std::optional<LineModel> reach_line(const Snapshot& s) {
  if (!s.runtime || !s.runtime->reachability) return std::nullopt;
  const Reachability& r = *s.runtime->reachability;
  const std::string port = std::to_string(r.port.value_or(kDefaultHostPort));
  if (r.state == "anywhere") {
    // The method only refines the wording: "open" names the port, the three router protocols share
    // one text, and any other value still reports success without saying how.
    if (r.method == "open")
      return LineModel{Tone::Success, "Reachable from other networks (UDP port " + port + " is open)"};
    if (r.method == "pcp" || r.method == "nat-pmp" || r.method == "upnp")
      return LineModel{Tone::Success, "Reachable from other networks (router port forwarding)"};
    return LineModel{Tone::Success, "Reachable from other networks"};
  }
  if (r.state == "limited") {
    // An unknown double_nat counts as false and so leads to the port advice. When it is true, the
    // IPv6 advice replaces the port advice, because forwarding on the user's own router does not
    // get past the provider's shared address.
    if (r.double_nat.value_or(false))
      return LineModel{Tone::Warning,
                       "Limited reach \u2014 your provider shares its internet address; turn on IPv6 in your router"};
    return LineModel{Tone::Warning, "Limited reach \u2014 enable UPnP on your router or forward UDP " + port +
                                        " to this computer"};
  }
  return std::nullopt;
}

// Gives both rows in a fixed order, granted or not. Only a row still needed has a button, and a
// busy app disables that button rather than removing it.
std::vector<SetupRowModel> setup_rows(const Snapshot& s) {
  const auto row = [&](std::string label, bool ready, std::string tip, UIAction action) {
    SetupRowModel m{std::move(label), ready, ready ? "Allowed" : "Needed", std::move(tip), std::nullopt};
    if (!ready) m.button = button("Allow\u2026", ButtonKind::Secondary, !s.busy, action);
    return m;
  };
  return {row("Screen Recording", s.screen_allowed,
              "Shares this computer's screen and sound with your other devices.", UIAction::AllowScreen),
          row("Accessibility", s.input_allowed, "Lets your other devices use this computer's mouse and keyboard.",
              UIAction::AllowInput)};
}

// Builds the card in three steps: the title, then detail and button by state, then an error that
// may apply to several states. States that set no button, such as Checking and NotLinked, show
// none.
CardModel this_computer_card(const Snapshot& s, HostState state) {
  CardModel card;
  card.role = "this-computer";
  // The stored device name counts only while the computer is paired; an unpaired computer, or an
  // empty name, shows the local computer name.
  if (s.status && s.status->paired && s.status->device_name && !s.status->device_name->empty())
    card.title = *s.status->device_name;
  else
    card.title = s.computer_name;
  card.status = status_line(state);
  const bool free = !s.busy;
  const auto stop = [&](bool enabled) { return button("Stop host", ButtonKind::Secondary, enabled, UIAction::StopHost); };
  switch (state) {
    case HostState::CheckFailed:
      // host_state gives CheckFailed only when status_error is set, so the empty fallback matters
      // only if a caller passes a state that does not belong to this snapshot.
      card.detail = s.status_error.value_or("");
      break;
    case HostState::NotInstalled:
      card.detail = "Drag Quillstone to Applications, then open that copy.";
      break;
    case HostState::Removed:
      card.detail = "This computer was removed in the dashboard. Link it again below.";
      break;
    case HostState::Checking:
      break;
    case HostState::NotLinked:
      card.detail = "Link this computer below to reach it from your other devices.";
      break;
    case HostState::Stopping:
      // The button stays in place but disabled, so a stop in progress cannot be requested again
      // from this card.
      card.button = stop(false);
      break;
    case HostState::Restarting:
      // With restart_in at 5 the text ends in "starts again in 5 s."; the state itself implies a
      // value, and 1 is only the fallback.
      card.detail = "The host stopped unexpectedly and starts again in " + std::to_string(s.restart_in.value_or(1)) +
                    " s.";
      card.button = stop(free);
      break;
    case HostState::PermissionsNeeded:
      card.detail = "Allow Screen Recording and Accessibility below. The host starts by itself.";
      // Shown disabled because a press could not help: the permissions are what is missing, and
      // the rows below lead to them.
      card.button = button("Start host", ButtonKind::Primary, false, UIAction::StartHost);
      break;
    case HostState::Stopped:
      card.detail = "Start the host to make this computer available.";
      // Starting also needs signaling_configured. When that is false for a linked computer, the
      // error set after the switch explains the disabled button, unless a host error takes its
      // place.
      card.button = button("Start host", ButtonKind::Primary, free && s.status && s.status->signaling_configured,
                           UIAction::StartHost);
      break;
    case HostState::Online:
      card.detail = "Connect from " + std::string(kServiceSiteHost) +
                    " or the Quillstone app on your other devices.";
      // The reach line is set for Online alone, so older reachability data is not shown beside an
      // offline or starting host.
      card.reach = reach_line(s);
      card.button = stop(free);
      break;
    case HostState::Starting:
      card.detail = "Connecting to Quillstone.";
      card.button = stop(free);
      break;
    case HostState::NoConnection:
      card.detail = "Check the internet connection. The host keeps trying.";
      card.button = stop(free);
      break;
  }
  // A failed check already shows its message as the detail, so no second error is added. Otherwise
  // a host error wins over the missing-settings text. linked() is true only when a status is
  // present, which the dereference after it relies on.
  if (state != HostState::CheckFailed) {
    if (s.host_error)
      card.error = s.host_error;
    else if (linked(s) && !s.status->signaling_configured)
      card.error = "This link has no connection settings. Unlink and link this computer again.";
  }
  return card;
}

// Shared by two routes in account_card: the app's own Waiting activity, and a status that reports
// its link as "waiting" although the app's activity says otherwise.
CardModel waiting_card(const Snapshot& s) {
  CardModel card;
  card.role = "account";
  card.title = "Waiting for your browser\u2026";
  card.detail = "Sign in there and choose Link computer. This can take up to ten minutes.";
  card.error = s.account_error;
  card.link = LinkModel{"Open the page again", !s.busy, UIAction::OpenLinkPage};
  card.button = button("Cancel", ButtonKind::Secondary, !s.busy, UIAction::CancelLink);
  return card;
}

// The first matching case returns, so the order is the priority. Unlinking stands before the
// linked check because the status may still say paired while the unlink runs. The linked check
// stands before the linking steps, so a status that shows the link ends them on screen even if the
// activity field has not changed yet.
CardModel account_card(const Snapshot& s, HostState state) {
  const bool free = !s.busy;
  CardModel card;
  card.role = "account";
  // Fills the outer card by reference, and its callers differ only in whether the button is
  // enabled. It sets no link; the last path of the function adds the pairing-code link itself.
  const auto sign_in = [&](bool enabled) {
    card.title = "Link this computer";
    card.detail = "Sign in to your Quillstone account in the browser to link this computer.";
    card.error = s.account_error;
    card.button = button("Sign in to link\u2026", ButtonKind::Primary, enabled, UIAction::SignIn);
  };
  // Linking makes no sense until the host can be checked and the app is installed, so the sign-in
  // button is disabled and the pairing-code link is left out.
  if (state == HostState::CheckFailed || state == HostState::NotInstalled) {
    sign_in(false);
    return card;
  }
  if (s.account == AccountActivity::Unlinking) {
    card.title = "Unlinking\u2026";
    card.button = button("Unlink\u2026", ButtonKind::Secondary, false, UIAction::Unlink);
    return card;
  }
  if (linked(s)) {
    card.title = linked_title(s);
    card.detail = "Manage the computers of your account in the dashboard.";
    card.error = s.account_error;
    card.button = button("Unlink\u2026", ButtonKind::Secondary, free, UIAction::Unlink);
    return card;
  }
  if (s.account == AccountActivity::Waiting) return waiting_card(s);
  if (s.account == AccountActivity::CheckingCode) {
    card.title = "Linking\u2026";
    card.detail = "Checking the code with your account.";
    // False is not the same as absent: the code row stays visible but disabled while the code is
    // checked.
    card.code_row = false;
    return card;
  }
  if (s.account == AccountActivity::Finishing) {
    card.title = "Linking\u2026";
    card.detail = "Saving the link on this computer.";
    card.button = button("Cancel", ButtonKind::Secondary, false, UIAction::CancelLink);
    return card;
  }
  // Placed after the app's own checking and finishing steps, so these keep their texts, but before
  // code entry, so a link the status reports as waiting is shown instead of the code field.
  if (s.status && s.status->link && s.status->link->state == "waiting") return waiting_card(s);
  if (s.account == AccountActivity::CodeEntry) {
    card.title = "Link with a pairing code";
    card.detail = "In your dashboard, choose Add computer, then enter its code here.";
    card.error = s.account_error;
    card.code_row = free;
    card.link = LinkModel{"Sign in instead", free, UIAction::SignInInstead};
    return card;
  }
  // The remaining case is a computer without a link and without a linking step under way. One
  // removed from its account arrives here too, because linked() is false for it, and can be linked
  // again.
  sign_in(free);
  card.link = LinkModel{"Use a pairing code instead", free, UIAction::UseCode};
  return card;
}

}  // namespace

// The first match wins, so earlier checks hide later ones: a status error gives CheckFailed even
// if a status is present, and a pending restart gives Restarting whatever the running flag says.
// From account_removed on, the code depends on the status check before it. Moving a line changes
// what the cards, menu and tooltip show.
HostState host_state(const Snapshot& s) {
  if (s.status_error) return HostState::CheckFailed;
  if (s.not_installed) return HostState::NotInstalled;
  if (!s.status) return HostState::Checking;
  if (account_removed(*s.status)) return HostState::Removed;
  if (!s.status->paired) return HostState::NotLinked;
  if (s.stopping) return HostState::Stopping;
  if (s.restart_in) return HostState::Restarting;
  // A host that is not running counts as Stopped only when both permissions are granted; if either
  // is missing, PermissionsNeeded points the user to the setup rows.
  if (!s.running) return s.screen_allowed && s.input_allowed ? HostState::Stopped : HostState::PermissionsNeeded;
  // Online needs all three: signaling reported ready, a heartbeat on record, and one younger than
  // kHeartbeatFreshMs. A heartbeat exactly that old is already stale.
  if (s.runtime && s.runtime->signaling_ready.value_or(false) && s.runtime->last_heartbeat_ms &&
      s.now_ms - *s.runtime->last_heartbeat_ms < kHeartbeatFreshMs)
    return HostState::Online;
  // A host without a fresh heartbeat is given kStartingSeconds before it counts as disconnected. A
  // host that has run longer and then loses its heartbeat goes straight from Online to
  // NoConnection, without showing Starting again.
  if (s.running_seconds < kStartingSeconds) return HostState::Starting;
  return HostState::NoConnection;
}

LineModel status_line(HostState state) {
  switch (state) {
    case HostState::CheckFailed: return {Tone::Error, "Host could not be checked"};
    case HostState::NotInstalled: return {Tone::Error, "Move Quillstone to Applications"};
    case HostState::Removed: return {Tone::Warning, "Removed from your account"};
    case HostState::Checking: return {Tone::Muted, "Checking\u2026"};
    case HostState::NotLinked: return {Tone::Muted, "Not linked"};
    case HostState::Stopping: return {Tone::Muted, "Stopping\u2026"};
    case HostState::Restarting: return {Tone::Warning, "Restarting\u2026"};
    case HostState::PermissionsNeeded: return {Tone::Warning, "Offline \u00b7 permissions needed"};
    case HostState::Stopped: return {Tone::Muted, "Offline \u00b7 host stopped"};
    case HostState::Online: return {Tone::Success, "Online \u00b7 ready to connect"};
    case HostState::Starting: return {Tone::Warning, "Starting\u2026"};
    case HostState::NoConnection: return {Tone::Warning, "Offline \u00b7 no connection to Quillstone"};
  }
  // Reached only for a value that no case handles. With no default label in the switch, compilers
  // can warn when a new state is left out.
  return {Tone::Muted, ""};
}

namespace {

// The number of grapheme clusters of `text` (up to `stop`, when given) and
// the byte offset after the first `keep` of them.
struct Graphemes {
  std::size_t count = 0;
  // Stays empty when the text has fewer than `keep` clusters, and also for a `keep` of 0, because
  // the count is already 1 at the first comparison.
  std::optional<std::size_t> cut;
};

// Pango marks the cursor positions, and each one after the start closes a cluster. For "e", a
// combining acute accent and "x" there are 3 characters and positions 0, 2 and 3, so the count is
// 2; with `keep` 1 the cut is at byte 3, after the accent's two bytes. Cutting there splits
// neither a UTF-8 sequence nor a visible character.
Graphemes count_graphemes(std::string_view text, std::size_t keep) {
  const int chars = static_cast<int>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
  // Pango wants one entry more than there are characters, for the position after the last one. The
  // loop reads that entry too, since it closes the last cluster.
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_from_string("en"),
                      attrs.data(), static_cast<int>(attrs.size()));
  // Grapheme boundaries are the cursor positions after the start.
  Graphemes out;
  for (int i = 1; i <= chars; ++i) {
    if (!attrs[static_cast<std::size_t>(i)].is_cursor_position) continue;
    if (++out.count == keep)
      out.cut = static_cast<std::size_t>(g_utf8_offset_to_pointer(text.data(), i) - text.data());
  }
  return out;
}

}  // namespace

// `limit` is the first length that gets shortened, not the longest allowed. With 64 and 62, a text
// of 63 clusters stays whole, while one of 64 becomes 62 plus the ellipsis, 63 in all. A `keep`
// beyond the end of the text leaves it unchanged.
std::string limit_graphemes(std::string_view text, std::size_t limit, std::size_t keep) {
  const Graphemes g = count_graphemes(text, keep);
  if (g.count < limit || !g.cut) return std::string(text);
  return std::string(text.substr(0, *g.cut)) + "\u2026";
}

// None means nothing had to be cut, so a caller can tell a short text from a shortened one: with
// `keep` 10, a text of 10 clusters gives none and one of 11 gives its first 10.
std::optional<std::string> grapheme_prefix(std::string_view text, std::size_t keep) {
  const Graphemes g = count_graphemes(text, keep);
  if (g.count <= keep || !g.cut) return std::nullopt;
  return std::string(text.substr(0, *g.cut));
}

// Uses coarser words than status_line: Stopped and NoConnection both read "Offline", and four
// states that need the user read "Needs attention". The longest result has 28 characters, so the
// limit of 64 does not shorten any of the present texts.
std::string tooltip(const Snapshot& s) {
  std::string_view word;
  switch (host_state(s)) {
    case HostState::Checking: word = "Checking\u2026"; break;
    case HostState::NotLinked: word = "Not linked"; break;
    case HostState::Stopping: word = "Stopping\u2026"; break;
    case HostState::Restarting: word = "Restarting\u2026"; break;
    case HostState::Stopped:
    case HostState::NoConnection: word = "Offline"; break;
    case HostState::Online: word = "Online"; break;
    case HostState::Starting: word = "Starting\u2026"; break;
    case HostState::CheckFailed:
    case HostState::NotInstalled:
    case HostState::Removed:
    case HostState::PermissionsNeeded: word = "Needs attention"; break;
  }
  return limit_graphemes("Quillstone \u00b7 " + std::string(word), 64, 62);
}

// Drops everything from the first hyphen: "1.4.0-beta" gives "1.4.0". Without a hyphen, find
// returns npos and substr keeps the whole text.
std::string display_version(std::string_view version) {
  return std::string(version.substr(0, version.find('-')));
}

std::optional<CardModel> update_card(const Snapshot& s) {
  // The newest version must be known, because each form of the card names it.
  if (s.not_installed || !s.status || !s.status->update || !s.status->update->latest) return std::nullopt;
  const UpdateStatus& u = *s.status->update;
  const std::string fresh = display_version(*u.latest);
  const std::string current = display_version(u.current);
  CardModel card;
  card.role = "update";
  switch (s.update_activity) {
    case UpdateActivity::Idle:
      // Availability and snoozing matter only while idle; a download or installation under way
      // keeps its card regardless. Snoozing hides this card but not the update entry in the menu,
      // which does not look at it.
      if (!u.available || u.snoozed) return std::nullopt;
      card.title = "Update available";
      card.detail = "Quillstone " + fresh + " is ready to install. You have " + current + ".";
      card.error = s.update_error;
      card.link = LinkModel{"Remind me later", !s.busy, UIAction::LaterUpdate};
      card.button = button(s.update_retry ? "Try again" : "Update", ButtonKind::Primary, !s.busy, UIAction::Update);
      break;
    case UpdateActivity::Downloading:
      card.title = "Updating to " + fresh;
      card.detail = s.update_percent ? "Downloading\u2026 " + std::to_string(*s.update_percent) + " %"
                                     : std::string("Downloading\u2026");
      // Depends on update_cancelling instead of busy, so a download can still be cancelled while
      // the app is busy, but only until a cancel is under way.
      card.button = button("Cancel", ButtonKind::Secondary, !s.update_cancelling, UIAction::CancelUpdate);
      break;
    case UpdateActivity::Installing:
      card.title = "Updating to " + fresh;
      card.detail = "Installing\u2026 Quillstone opens again by itself.";
      card.button = button("Cancel", ButtonKind::Secondary, false, UIAction::CancelUpdate);
      break;
  }
  return card;
}

WindowModel window(const Snapshot& s) {
  // Worked out once and passed to both cards, so they cannot disagree about the host within one
  // window.
  const HostState state = host_state(s);
  const bool idle = s.update_activity == UpdateActivity::Idle;
  WindowModel m;
  m.setup = setup_rows(s);
  m.update = update_card(s);
  m.this_computer = this_computer_card(s, state);
  m.account = account_card(s, state);
  m.login = s.starts_at_login;
  // An update under way locks these options just as a busy app does. The advanced option also
  // needs a loaded status, while other_actions_enabled ignores busy and depends on the update
  // alone.
  m.login_enabled = !s.busy && idle;
  m.advanced_enabled = !s.busy && idle && s.status.has_value();
  m.other_actions_enabled = idle;
  m.options_error = s.options_error;
  // The status's version is preferred; the app's own version fills in until a status has arrived.
  m.version = "Version " + display_version(s.status ? s.status->version : s.app_version);
  m.hint = "Closing this window keeps Quillstone running in the menu bar.";
  return m;
}

// Builds the entries from top to bottom in display order. The host entry is one item whose title
// and action switch between stop and start, so the menu never offers both.
std::vector<MenuEntry> menu(const Snapshot& s) {
  const HostState state = host_state(s);
  MenuItem host;
  switch (state) {
    case HostState::Stopping:
    case HostState::Restarting:
    case HostState::Online:
    case HostState::Starting:
    case HostState::NoConnection:
      host = MenuItem{"Stop host", !s.busy && !s.stopping, UIAction::StopHost};
      break;
    default:
      // The default covers the states without a host to stop. The entry stays visible in all of
      // them but is enabled only for Stopped, so missing permissions or a missing link leave it
      // grey.
      host = MenuItem{"Start host", linked(s) && !s.busy && state == HostState::Stopped, UIAction::StartHost};
      break;
  }
  std::vector<MenuEntry> entries;
  entries.emplace_back(MenuStatus{status_line(state).text});
  entries.emplace_back(MenuStatus{linked(s) ? linked_title(s) : "Not linked"});
  entries.emplace_back(MenuSeparator{});
  // Left out entirely while an update downloads or installs, so a second one cannot be started
  // from the menu.
  if (s.update_activity == UpdateActivity::Idle && s.status && s.status->update && s.status->update->available &&
      s.status->update->latest)
    entries.emplace_back(MenuItem{"Update to " + display_version(*s.status->update->latest) + "\u2026", !s.busy,
                                  UIAction::Update});
  entries.emplace_back(MenuItem{"Open Quillstone", true, UIAction::Open});
  entries.emplace_back(MenuItem{"Connect to a computer\u2026", true, UIAction::Connect});
  entries.emplace_back(MenuItem{"Open dashboard", true, UIAction::Dashboard});
  entries.emplace_back(MenuSeparator{});
  entries.emplace_back(host);
  entries.emplace_back(MenuItem{"Diagnostics\u2026", true, UIAction::Diagnostics});
  entries.emplace_back(MenuSeparator{});
  entries.emplace_back(MenuItem{"Quit Quillstone", true, UIAction::Quit});
  return entries;
}

// Gives five lines of plain text, joined by line breaks with none at the end. It uses the same
// linked() test and version fallback as the window, so a computer removed from its account reads
// "not linked" here as well.
std::string diagnostics_summary(const Snapshot& s) {
  std::string account = "Account: not linked";
  if (linked(s))
    account = s.status->account_email && !s.status->account_email->empty()
                  ? "Account: linked to " + *s.status->account_email
                  : std::string("Account: linked");
  return "Quillstone " + display_version(s.status ? s.status->version : s.app_version) + " \u00b7 " +
         status_line(host_state(s)).text + "\nEdition: Mac\n" + account +
         "\nScreen Recording: " + (s.screen_allowed ? "allowed" : "needed") +
         "\nAccessibility: " + (s.input_allowed ? "allowed" : "needed");
}

}  // namespace qs::menubar::presenter
