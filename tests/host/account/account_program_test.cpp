// The pairing, linking and update commands of the quillstone-host program,
// run as processes against the loopback account-service stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/json/wire.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/release_signing.h"

namespace qs::host::account {
namespace {

using local_services::AccountService;
using local_services::ScriptedReply;
using protocol::JsonValue;

// Runs the host program as a separate process and judges it by exit status, console output, the
// files it leaves and the requests that reach a scripted loopback service. A test scripts a reply
// first, then calls run, which points the program at that service and at the test's own folder.
// Each run is a new process, so state passes between commands through files in the config folder
// alone, and the order of calls matters: begin before finish, finish before confirm, check before
// download. The status command serves as the main window on what an earlier command stored.
constexpr std::string_view kPairReply =
    R"({"deviceId":"dev-1","deviceName":"Studio","agentToken":"tok-secret","signalingChannel":"ch",)"
    R"("realtime":{"url":"ws://127.0.0.1:1","anonKey":"k"},"accountEmail":"ann@example.com"})";

// Gives 43 equal characters, the length of the state that link begin puts in its URL, so a made-up
// state or code has a plausible shape.
std::string token(char fill) { return std::string(43, fill); }

class AccountProgram : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use a null
  // service.
  void SetUp() override {
    auto started = AccountService::start();
    ASSERT_TRUE(started) << started.error().to_string();
    service = std::move(*started);
  }

  // Each emplace below leaves a variable alone that the caller already set, so a test's own env
  // wins over these defaults. The --api option goes in front of the command words.
  ProgramResult run(std::vector<std::string> args, const std::string& input = {},
                    std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUILLSTONE_CONFIG_DIR", dir.path("config"));
    env.emplace("HOME", dir.path("home"));
    env.emplace("QUILLSTONE_API", std::nullopt);
    env.emplace("QUILLSTONE_LOG", std::nullopt);
    env.emplace("QUILLSTONE_UPDATE_BASE", service->base_url());
    args.insert(args.begin(), {"--api", service->base_url()});
    return run_program(host_program(), args, env, input);
  }

  // Text that does not parse is reported as a failure and yields a default value, so the test can
  // go on to its next check.
  JsonValue json_of(const std::string& line) {
    auto v = protocol::parse_value(line);
    EXPECT_TRUE(v) << line;
    return v ? *v : JsonValue();
  }

  // Asks a fresh process, so the answer reflects what is on disk and not the memory of an earlier
  // command.
  JsonValue status() {
    auto r = run({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json_of(r.out);
  }

  std::string config_file(const std::string& name) { return dir.path("config/" + name); }

  // Publishes a signed release of `asset` as version `version` and checks it.
  update::Entry publish(const std::string& version, const std::string& asset) {
    auto entry = local_services::signed_asset_entry(version, asset);
    EXPECT_TRUE(entry);
    // Replaces the manifest reply set before, so a second publish acts as a newer release. The
    // returned entry's name is what tests build the download route from.
    service->set_reply("GET", "/api/app/release",
                       ScriptedReply::json(200, local_services::manifest_text(version, {*entry})));
    return *entry;
  }

  // Holds both the config folder and the home folder. The fixture is built anew for each test, so
  // nothing stored carries over from one test to another.
  TempFolder dir;
  std::unique_ptr<AccountService> service;
};

// ---- pair and unpair ----------------------------------------------------------

TEST_F(AccountProgram, PairStoresThePairingAndTheEmail) {
  service->set_reply("POST", "/api/agent/pair", ScriptedReply::json(200, std::string(kPairReply)));
  // The blanks and lower case are deliberate: the request body below must hold the trimmed,
  // upper-cased code.
  auto r = run({"pair", " ab12cd "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Paired as \"Studio\" (dev-1)\n"), std::string::npos) << r.out;
  auto sent = service->requests_to("/api/agent/pair");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json_of(sent[0].body);
  EXPECT_EQ(body["code"], "AB12CD");
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(sent[0].header("user-agent"), "quillstone-host/0.1.87-macos");
  // Pairing is what brings the agent token, so the request that asks for it carries no
  // authorization.
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_NE(read_file(config_file("account.json")).find(R"("email":"ann@example.com")"), std::string::npos);
  // 0600 lets only the owner read or write the file.
  EXPECT_EQ(mode_of(config_file("account.json")), 0600u);
  auto s = status();
  EXPECT_EQ(s["accountEmail"], "ann@example.com");
  EXPECT_EQ(s["deviceId"], "dev-1");
  // Pairing by a typed code needs no confirmation step, unlike the browser link, which leaves this
  // flag true until link confirm.
  EXPECT_EQ(s["linkConfirmationPending"], false);
  // The token never reaches the console.
  EXPECT_EQ(r.out.find("tok-secret"), std::string::npos);
  EXPECT_EQ(r.err.find("tok-secret"), std::string::npos);

  // unpair forgets it here and removes account.json and runtime-status.json.
  write_file(config_file("runtime-status.json"), "{}");
  // The runtime status file was planted just before, so its absence afterwards shows that unpair
  // deleted it.
  auto u = run({"unpair"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "Pairing removed.\n");
  EXPECT_FALSE(std::filesystem::exists(config_file("account.json")));
  EXPECT_FALSE(std::filesystem::exists(config_file("runtime-status.json")));
  EXPECT_EQ(status()["paired"], false);
}

// One failing attempt: the code typed, the reply scripted for it, and the reason expected in the
// program's JSON answer.
struct PairRow {
  std::string code;
  int status;  // of the service; 0: not reachable
  std::string body;
  std::string reason;
};

// The two malformed codes are given a good 200 reply, so only the check on this computer can fail
// them. A 404 becomes unknown-code even though its body brings a reason and words of its own. The
// other replies, including a 200 that lacks most fields, become server.
TEST_F(AccountProgram, PairJsonFailures) {
  for (const PairRow& row : std::vector<PairRow>{
           {"abc", 200, std::string(kPairReply), "invalid-code"},
           {"AB-12C", 200, std::string(kPairReply), "invalid-code"},
           {"AB12CD", 404, R"({"reason":"x","error":"Own words"})", "unknown-code"},
           {"AB12CD", 400, "{}", "server"},
           {"AB12CD", 500, "oops", "server"},
           {"AB12CD", 200, R"({"deviceId":"d"})", "server"},
       }) {
    // Without this, requests of earlier rows would still be counted by the emptiness check below.
    service->clear_requests();
    service->set_reply("POST", "/api/agent/pair", ScriptedReply::json(row.status, row.body));
    auto r = run({"pair", row.code, "--json"});
    EXPECT_EQ(r.status, 1) << row.code;
    auto v = json_of(r.out);
    EXPECT_EQ(v["ok"], false);
    EXPECT_EQ(v["reason"], row.reason) << r.out;
    if (row.reason == "invalid-code") {
      // A malformed code must be refused before the service is contacted.
      EXPECT_TRUE(service->requests().empty());
    }
  }
  // Checked after all rows: none of the failures, not even the incomplete 200 reply, may leave a
  // pairing behind.
  EXPECT_FALSE(std::filesystem::exists(config_file("account.json")));
  // A service that is down.
  auto port = local_services::closed_loopback_port();
  ASSERT_TRUE(port);
  // Calls run_program directly because the fixture's run would put the live service's address in
  // --api.
  auto r = run_program(host_program(),
                       {"--api", "http://127.0.0.1:" + std::to_string(*port), "pair", "AB12CD", "--json"},
                       {{"QUILLSTONE_CONFIG_DIR", dir.path("config")}, {"HOME", dir.path("home")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json_of(r.out)["reason"], "network");
}

// ---- browser link -------------------------------------------------------------

TEST_F(AccountProgram, LinkBeginFinishConfirm) {
  // The name with a blank shows up form-encoded in the URL, as My+Mac.
  auto begun = run({"link", "begin", "--json", "--name", "My Mac"});
  ASSERT_EQ(begun.status, 0) << begun.err;
  const std::string url = json_of(begun.out)["url"];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind(service->base_url() + "/app/link?challenge=", 0), 0u) << url;
  EXPECT_NE(url.find("&name=My+Mac&platform=macos"), std::string::npos);
  std::smatch m;
  // The state is made by the program, so it has to be read from the URL before a matching link can
  // be built. 43 base64url characters are what 32 bytes take without padding.
  ASSERT_TRUE(std::regex_search(url, m, std::regex("state=([A-Za-z0-9_-]{43})")));
  const std::string state = m[1];
  EXPECT_EQ(mode_of(config_file("link.json")), 0600u);

  auto s = status();
  EXPECT_EQ(s["link"]["state"], "waiting");
  EXPECT_EQ(s["link"]["url"], url);
  // The verifier must stay out of the status output, because whoever holds it and the code could
  // finish the link.
  EXPECT_FALSE(s["link"].contains("verifier"));

  // Not a link, or a link of another attempt: ignored, exit 2, nothing changes.
  auto junk = run({"link", "finish", "--json"}, "hello\n");
  EXPECT_EQ(junk.status, 2);
  EXPECT_EQ(junk.out, "{\"ignored\":true,\"ok\":false}\n");
  EXPECT_EQ(junk.err, "ignored something that is not a Quillstone link\n");
  const std::string code = "qslink_" + token('c');
  // Well formed, but with a state this attempt did not issue. It gets a different message from
  // junk, and the pending attempt survives, as the successful finish below shows.
  auto other = run({"link", "finish", "--json"}, "quillstone-host://link?code=" + code + "&state=" + token('s') + "\n");
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.err, "ignored a link this computer did not start\n");
  // Both links were dropped locally; a foreign code is never passed on to the service.
  EXPECT_TRUE(service->requests_to("/api/agent/link").empty());

  service->set_reply("POST", "/api/agent/link", ScriptedReply::json(200, std::string(kPairReply)));
  // The same link as a person might paste it: blanks and quotes around it, an upper-case host, a
  // slash before the query and the parameters in the other order. It must still be accepted.
  auto done = run({"link", "finish", "--json"}, "  \"quillstone-host://LINK/?state=" + state + "&code=" + code + "\"  \n");
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "{\"accountEmail\":\"ann@example.com\",\"deviceName\":\"Studio\",\"ok\":true}\n");
  auto sent = service->requests_to("/api/agent/link");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json_of(sent[0].body);
  EXPECT_EQ(body["code"], code);
  ASSERT_TRUE(body["verifier"].is_string());
  // The page got the verifier's challenge, never the verifier.
  const std::string verifier = body["verifier"];
  // The challenge is the base64url form of the verifier's SHA-256 digest. The service can
  // therefore check the verifier sent with the code against the challenge that the page received
  // earlier.
  EXPECT_NE(url.find("challenge=" + base64url_encode(crypto::sha256(as_bytes(verifier)))), std::string::npos);
  EXPECT_EQ(url.find(verifier), std::string::npos);
  // The attempt is used up once it succeeds, so its file goes and status reports link as null.
  EXPECT_FALSE(std::filesystem::exists(config_file("link.json")));

  s = status();
  // The pairing is already stored at this point, but it stays marked as pending until link confirm
  // names the device.
  EXPECT_EQ(s["linkConfirmationPending"], true);
  EXPECT_EQ(s["accountEmail"], "ann@example.com");
  EXPECT_TRUE(s["link"].is_null());

  // A wrong device id is refused without ending the wait, so the right id still works on the next
  // call.
  auto wrong = run({"link", "confirm", "--json"}, "dev-2\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(json_of(wrong.out)["reason"], "host");
  auto confirmed = run({"link", "confirm", "--json"}, "dev-1\n");
  EXPECT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_EQ(confirmed.out, "{\"ok\":true}\n");
  // Confirmation works once. Without --json the failure is written as words to stderr.
  auto again = run({"link", "confirm"}, "dev-1\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no link is awaiting confirmation"), std::string::npos) << again.err;
  EXPECT_EQ(status()["linkConfirmationPending"], false);
}

TEST_F(AccountProgram, LinkFailureIsRecordedAndCancelled) {
  auto begun = run({"link", "begin", "--json"});
  ASSERT_EQ(begun.status, 0) << begun.err;
  std::smatch m;
  const std::string url = json_of(begun.out)["url"];
  ASSERT_TRUE(std::regex_search(url, m, std::regex("state=([A-Za-z0-9_-]{43})")));
  // Reason and error carry blanks at both ends; the output and status below must show them
  // trimmed.
  service->set_reply("POST", "/api/agent/link",
                     ScriptedReply::json(403, R"({"reason":" code-used ","error":" This link was used. "})"));
  auto r = run({"link", "finish"}, "quillstone-host://link?code=qslink_" + token('c') + "&state=" + std::string(m[1]));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "This link was used.\n");
  // A refused link is kept as failed, with its reason, so that a later status can still tell about
  // it. It stays until link cancel clears it.
  auto s = status();
  EXPECT_EQ(s["link"]["state"], "failed");
  EXPECT_EQ(s["link"]["reason"], "code-used");
  EXPECT_EQ(s["paired"], false);

  auto c = run({"link", "cancel"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "Linking cancelled.\n");
  EXPECT_TRUE(status()["link"].is_null());
  // Cancelling again, with nothing left to cancel, still succeeds.
  EXPECT_EQ(run({"link", "cancel", "--json"}).out, "{\"ok\":true}\n");
}

// ---- update check -------------------------------------------------------------

TEST_F(AccountProgram, UpdateCheckStoresTheEntryAndStatusShowsIt) {
  publish("0.1.90-macos", "asset bytes");
  auto r = run({"update", "check"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The -macos suffix of the published version is dropped for display. The check prints JSON here
  // although --json was not given.
  EXPECT_EQ(r.out, "{\"available\":true,\"current\":\"0.1.87\",\"latest\":\"0.1.90\",\"ok\":true,\"snoozed\":false}\n");
  EXPECT_EQ(mode_of(config_file("update.json")), 0600u);
  auto s = status()["update"];
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["latest"], "0.1.90");

  // Snoozing belongs to one version: it survives another check that finds 0.1.90, and ends when
  // 0.1.91 is published.
  auto later = run({"update", "later", "--json"});
  EXPECT_EQ(later.out, "{\"ok\":true}\n");
  EXPECT_EQ(status()["update"]["snoozed"], true);
  EXPECT_EQ(json_of(run({"update", "check"}).out)["snoozed"], true);
  publish("0.1.91-macos", "newer bytes");
  EXPECT_EQ(json_of(run({"update", "check"}).out)["snoozed"], false);
}

// Covers the manifest's size limit, duplicate entries and a broken signature, and what a failed
// check does to the stored entry.
TEST_F(AccountProgram, UpdateCheckManifestLimits) {
  auto entry = local_services::signed_asset_entry("0.1.90-macos", "x");
  ASSERT_TRUE(entry);
  const std::string manifest = local_services::manifest_text("0.1.90", {*entry});
  // JSON allows white space after the value, so padding changes the size and nothing else. The
  // size asked for must be at least the manifest's own, or the unsigned subtraction would wrap.
  auto padded = [&](std::size_t size) { return manifest + std::string(size - manifest.size(), ' '); };

  // 1048576 bytes, exactly 1 MiB, is still accepted; one byte more is refused with reason
  // manifest.
  service->set_reply("GET", "/api/app/release", ScriptedReply::json(200, padded(1048576)));
  auto r = run({"update", "check", "--json"});
  EXPECT_EQ(r.status, 0) << r.out;
  service->set_reply("GET", "/api/app/release", ScriptedReply::json(200, padded(1048577)));
  r = run({"update", "check", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"Could not check for updates. Check your connection and try again.\",\"ok\":false,"
            "\"reason\":\"manifest\"}\n");

  service->set_reply("GET", "/api/app/release",
                     ScriptedReply::json(200, local_services::manifest_text("0.1.90", {*entry, *entry})));
  // Two entries in one manifest, even identical ones, make the whole manifest invalid.
  EXPECT_EQ(json_of(run({"update", "check", "--json"}).out)["reason"], "manifest");

  auto forged = *entry;
  // The size changes while the signature stays, so the signature no longer matches the entry.
  forged.size += 1;
  service->set_reply("GET", "/api/app/release",
                     ScriptedReply::json(200, local_services::manifest_text("0.1.90", {forged})));
  const std::string before = read_file(config_file("update.json"));
  EXPECT_EQ(json_of(run({"update", "check", "--json"}).out)["reason"], "signature");
  // A failed check must leave the stored entry byte for byte as it was.
  EXPECT_EQ(read_file(config_file("update.json")), before);
}

TEST_F(AccountProgram, UpdateCheckRedirects) {
  auto second = AccountService::start();
  ASSERT_TRUE(second);
  auto entry = local_services::signed_asset_entry("0.1.90-macos", "x");
  (*second)->set_reply("GET", "/api/app/release",
                       ScriptedReply::json(200, local_services::manifest_text("0.1.90", {*entry})));
  // Builds a 302 reply with an empty body; the location may be absolute or just a path, and the
  // program has to resolve both.
  auto redirect = [](std::string location) {
    ScriptedReply r = ScriptedReply::text(302, "");
    r.headers.push_back({"Location", std::move(location)});
    return r;
  };
  // To "localhost" on another port: followed.
  service->set_reply("GET", "/api/app/release",
                     redirect("http://localhost:" + std::to_string((*second)->port()) + "/api/app/release"));
  auto r = run({"update", "check", "--json"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The manifest really came from the second service, and was fetched once.
  EXPECT_EQ((*second)->requests_to("/api/app/release").size(), 1u);
  // To a LAN address over http: refused before anything is sent.
  service->set_reply("GET", "/api/app/release", redirect("http://192.168.1.20/api/app/release"));
  EXPECT_EQ(json_of(run({"update", "check", "--json"}).out)["reason"], "network");
  // Without a Location.
  service->set_reply("GET", "/api/app/release", ScriptedReply::text(302, ""));
  EXPECT_EQ(json_of(run({"update", "check", "--json"}).out)["reason"], "network");
  // Five redirects are followed, a sixth is one too many.
  service->set_reply("GET", "/api/app/release", redirect("/r/1"));
  // The chain is release to /r/1, on to /r/2, /r/3 and /r/4, then /final: five redirects. Sending
  // /r/4 to /r/5 further down adds the sixth.
  for (int i = 1; i <= 3; ++i) service->set_reply("GET", "/r/" + std::to_string(i), redirect("/r/" + std::to_string(i + 1)));
  service->set_reply("GET", "/r/4", redirect(service->base_url() + "/final"));
  service->set_reply("GET", "/final", ScriptedReply::json(200, local_services::manifest_text("0.1.90", {*entry})));
  EXPECT_EQ(run({"update", "check", "--json"}).status, 0);
  EXPECT_EQ(service->requests_to("/final").size(), 1u);
  service->set_reply("GET", "/r/4", redirect("/r/5"));
  service->set_reply("GET", "/r/5", redirect("/final"));
  EXPECT_EQ(json_of(run({"update", "check", "--json"}).out)["reason"], "network");
}

// ---- update download ----------------------------------------------------------

TEST_F(AccountProgram, DownloadStreamsWithPacedProgress) {
  std::string asset(200000, '\0');
  // As 7 and 256 share no factor, the pattern runs through all 256 byte values, zero and newline
  // included, so any text treatment of the body would show.
  for (std::size_t i = 0; i < asset.size(); ++i) asset[i] = static_cast<char>(i * 7);
  auto entry = publish("0.1.90-macos", asset);
  ASSERT_EQ(run({"update", "check"}).status, 0);
  ScriptedReply paced = ScriptedReply::text(200, asset);
  // 200000 bytes in pieces of 10000 make 20 pieces, and 50 ms between them stretches the transfer
  // to about a second, long enough for the pacing of progress lines to matter.
  paced.piece_size = 10000;
  paced.piece_interval = std::chrono::milliseconds(50);
  service->set_reply("GET", "/downloads/" + entry.name, paced);

  const auto started = std::chrono::steady_clock::now();
  auto r = run({"update", "download", "--json"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.out.size();) {
    const auto end = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  // The last line is the answer and the one before it the final progress, so both must exist
  // before the subtractions below.
  ASSERT_GE(lines.size(), 2u);
  // At most one line per 250 ms, the last progress line complete.
  EXPECT_LE(lines.size() - 2, static_cast<std::size_t>(took / std::chrono::milliseconds(250)));
  EXPECT_EQ(lines[lines.size() - 2], "{\"progress\":{\"received\":200000,\"total\":200000}}");
  auto answer = json_of(lines.back());
  EXPECT_EQ(answer["version"], "0.1.90");
  const std::string path = answer["path"];
  EXPECT_EQ(path, config_file("updates/" + entry.name));
  EXPECT_EQ(read_file(path), asset);
  // The partial file must not outlive a finished download.
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));

  // Already there: no second request.
  service->clear_requests();
  auto again = run({"update", "download"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.find("progress"), std::string::npos);
  EXPECT_TRUE(service->requests_to("/downloads/" + entry.name).empty());
}


// Each row serves a bad body for the same stored entry. A file left by one row could let the next
// succeed without a download, so the folder is checked after every row.
TEST_F(AccountProgram, DownloadFailuresLeaveNothing) {
  const std::string asset(50000, 'q');
  auto entry = publish("0.1.90-macos", asset);
  // Download works from the entry that check stored, so this has to come first.
  ASSERT_EQ(run({"update", "check"}).status, 0);
  const std::string route = "/downloads/" + entry.name;
  std::vector<std::pair<std::string, ScriptedReply>> rows;
  rows.emplace_back("verification", ScriptedReply::text(200, std::string(50000, 'z')));  // wrong digest
  rows.emplace_back("verification", ScriptedReply::text(200, asset + "q"));             // one byte too many
  rows.emplace_back("verification", ScriptedReply::text(200, asset.substr(1)));         // short body
  ScriptedReply broken = ScriptedReply::text(200, asset);
  broken.cut_body_at = 20000;  // the connection breaks
  rows.emplace_back("network", broken);
  rows.emplace_back("network", ScriptedReply::text(404, "gone"));
  for (auto& [reason, reply] : rows) {
    service->set_reply("GET", route, reply);
    auto r = run({"update", "download", "--json"});
    EXPECT_EQ(r.status, 1);
    // Progress lines may precede the answer. The failure object has no nested braces, so the last
    // opening brace is its start; the search begins before the final newline.
    EXPECT_EQ(json_of(r.out.substr(r.out.rfind('{', r.out.size() - 2)))["reason"], reason) << r.out;
    // With an error code, a missing updates folder gives an empty loop instead of an exception,
    // and so counts as nothing left behind.
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(config_file("updates"), ec))
      ADD_FAILURE() << "left behind: " << item.path();
  }
}

// No check has run in this fresh folder, so there is no stored entry: the program reports that as
// reason none and exits with 1.
TEST_F(AccountProgram, DownloadWithoutAnUpdate) {
  auto r = run({"update", "download", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\":\"Quillstone is up to date.\",\"ok\":false,\"reason\":\"none\"}\n");
}

}  // namespace
}  // namespace qs::host::account
