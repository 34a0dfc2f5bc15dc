// File lists as X11 hands them over: which URIs name local paths, the
// dropped list as paths one a line, and the pasteboard's JSON list.
#include "platform/linux/uri_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qs::platform::linux_impl {
namespace {

// Each row pairs a URI with the path it must give, or with none. An empty host and localhost in
// any letter case are local. Escaped line breaks are refused because dropped_paths joins its paths
// with line feeds, so such a name would read as two. The row with a NUL passes its length, 15,
// since the literal would otherwise end at the NUL.
TEST(UriList, OnlyLocalFileUrisNamePaths) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  for (const Case& c : std::vector<Case>{
           {"file:///tmp/a.txt", "/tmp/a.txt"},
           {"file://localhost/tmp/b%20c.png", "/tmp/b c.png"},
           {"file://LocalHost/tmp/x", "/tmp/x"},
           {"file:///tmp/%C3%A9t%C3%A9", "/tmp/été"},
           {"file://otherhost/etc/passwd", std::nullopt},
           {"http://example.com/x", std::nullopt},
           {"smb://server/share/file", std::nullopt},
           {"file:/tmp/short", std::nullopt},
           {"file:///tmp/line%0Abreak", std::nullopt},
           {"file:///tmp/cr%0D", std::nullopt},
           {"file:///tmp/bad%zz", std::nullopt},
           {"file:///tmp/a#fragment", std::nullopt},
           {std::string("file:///tmp/a\0b", 15), std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(file_uri_path(c.uri), c.path) << c.uri;
  }
}

TEST(UriList, ADropGivesItsLocalPathsOneALine) {
  // Entries that name no local path drop out without failing the others, and the last entry needs
  // no line break.
  EXPECT_EQ(dropped_paths("file:///tmp/one\r\n# a comment\r\nhttp://example.com/x\r\n\r\n"
                          "file://localhost/tmp/two%20words\r\nfile://elsewhere/tmp/three\r\nfile:///tmp/four"),
            "/tmp/one\n/tmp/two words\n/tmp/four");
  EXPECT_EQ(dropped_paths("http://example.com/\r\nfile://elsewhere/x\r\n"), "");
  EXPECT_EQ(dropped_paths(""), "");
  EXPECT_EQ(uri_list_entries("a\r\n#b\n\nc"), (std::vector<std::string>{"a", "c"}));
  // A path reads back from the URI made of it.
  const std::string odd = "/tmp/a b%c#d?é";
  // The table above refuses a bare # and a malformed escape, so this holds only if file_uri_of
  // escapes both # and %.
  EXPECT_EQ(file_uri_path(file_uri_of(odd)), odd);
}

TEST(UriList, ThePasteboardsPathsAsAJsonArray) {
  EXPECT_EQ(json_string_array({}), "[]");
  EXPECT_EQ(json_string_array({"/tmp/a", "/tmp/q\"b\\c\td"}), R"(["/tmp/a","/tmp/q\"b\\c\u0009d"])");
  // The byte 0xff never occurs in UTF-8, so the whole list gives none.
  EXPECT_EQ(json_string_array({"/tmp/\xff"}), std::nullopt);
}

}  // namespace
}  // namespace qs::platform::linux_impl
