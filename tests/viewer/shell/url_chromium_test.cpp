// The page URL reader against Chromium's URL parser over a corpus: where
// this reader accepts an address, its text and origin are exactly
// Chromium's; where it refuses one, it never lets an origin through. The
// page is a local file read by headless Chromium without any network.
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "tests/support/chromium.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "viewer/shell/policy.h"

namespace qs::viewer::bridge {
namespace {

const std::vector<std::string> kCorpus = {
    "https://app.quillstone.example/native-ui",
    "https://app.quillstone.example:443/native-ui",
    "http://app.quillstone.example:80/",
    "http://app.quillstone.example:443/",
    "HTTPS://APP.Quillstone.EXAMPLE/Native-UI",
    "https://app.quillstone.example",
    "https://app.quillstone.example.:443/",
    "http://127.0.0.1:47733/native-ui",
    "http://127.0.0.1:047733/",
    "http://127.0.0.1:65535/",
    "http://127.0.0.1:65536/",
    "http://127.0.0.1:0/",
    "http://127.0.0.1:/x",
    "https://host:xx443/",
    "https://host:443xx/",
    "http://0x7f.1/",
    "http://2130706433/",
    "http://example.123/",
    "http://[::1]:8080/",
    "http://[2001:DB8:0:0:0:0:0:1]/a",
    "http://[2001:db8::1%25eth0]/",
    "https://user:pw@example.com/",
    "https://user@example.com/",
    "https://user:@example.com/",
    "https://@example.com/",
    "https://us;er=x@example.com/",
    "https://ex%41mple.com/",
    "https://ex%2Fmple.com/",
    "https://example.com/a%20b/%7e",
    "https://example.com/a/./b/../c",
    "https://example.com/a/%2e%2E/c",
    "https://example.com/a/.%2e/c/",
    "https://example.com/?q='x'&y=1#frag",
    "https://example.com/#a'b",
    "about:blank",
    "about:srcdoc",
    "data:text/html,hello",
    "file:///etc/passwd",
    "mailto:someone@example.com",
    "javascript:alert(1)",
    "quillstone://connect?x=1",
    "ws://example.com:80/socket",
    "wss://example.com:443/",
    "ftp://example.com:21/file",
    "https://bücher.example/",
    "https://xn--bcher-kva.example/",
    "https:\\\\example.com\\",
    "https://exa mple.com/",
    " https://example.com/ ",
    "https://example.com/\tpath",
    "http:/example.com/",
    "http://",
    "",
    "null",
    "https://example.com/ä",
};

struct ChromiumUrl {
  std::string href, origin;
};

std::vector<std::optional<ChromiumUrl>> chromium_parse(const std::vector<std::string>& corpus) {
  TempFolder folder;
  const std::string page =
      "<!doctype html><html><body><script>\nconst corpus = " + nlohmann::json(corpus).dump() +
      ";\nconst out = corpus.map((s) => { try { const u = new URL(s); return [u.href, u.origin]; } "
      "catch (e) { return null; } });\n"
      "document.body.textContent = btoa(unescape(encodeURIComponent(JSON.stringify(out))));\n"
      "</script></body></html>\n";
  write_file(folder.path("urls.html"), page);
  const ProgramResult r = run_program(
      test::kChromium, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                        "--user-data-dir=" + folder.path("profile"), "--dump-dom", "file://" + folder.path("urls.html")});
  const auto open = r.out.find("<body>");
  const auto close = r.out.find("</body>");
  if (open == std::string::npos || close == std::string::npos) return {};
  std::string body = r.out.substr(open + 6, close - open - 6);
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
  auto decoded = base64_decode(body);
  if (!decoded) return {};
  const auto parsed = nlohmann::json::parse(std::string(decoded->begin(), decoded->end()));
  std::vector<std::optional<ChromiumUrl>> out;
  for (const auto& e : parsed) {
    if (e.is_null()) out.emplace_back();
    else out.push_back(ChromiumUrl{e[0].get<std::string>(), e[1].get<std::string>()});
  }
  return out;
}

TEST(PageUrlAgainstChromium, AcceptedAddressesMatchAndRefusedOnesLetNothingThrough) {
  if (!std::filesystem::exists(test::kChromium)) GTEST_SKIP() << "chromium is not installed";
  const auto reference = chromium_parse(kCorpus);
  ASSERT_EQ(reference.size(), kCorpus.size()) << "no answer from chromium";
  const UiSource source = *ui_source_from("https://app.quillstone.example/native-ui");
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < kCorpus.size(); ++i) {
    const std::string& text = kCorpus[i];
    const auto ours = parse_url(text);
    const auto& theirs = reference[i];
    if (ours) {
      ++accepted;
      if (!theirs) {
        ADD_FAILURE() << text << " is refused by chromium";
        continue;
      }
      EXPECT_EQ(ours->href, theirs->href) << text;
      // Chromium gives file: addresses the origin "file://"; the standard
      // leaves them opaque, which is what this reader says.
      if (!text.starts_with("file:")) {
        EXPECT_EQ(ours->origin, theirs->origin) << text;
      }
    }
    // The gate is never more open than chromium's origin says.
    if (source.allows(text)) {
      ASSERT_TRUE(theirs) << text;
      EXPECT_EQ(theirs->origin, source.origin) << text;
    }
  }
  // Refused by choice: IDN hosts, backslashes, white space, numeric hosts
  // other than dotted IPv4, scoped IPv6 and what chromium refuses too.
  EXPECT_GE(accepted, kCorpus.size() * 2 / 3);
}

}  // namespace
}  // namespace qs::viewer::bridge
