/*
 * Follows a file from its announcement to its final name: begin_incoming_file checks name, size
 * and folders and opens a temporary file under ".part", write_file_chunk appends to it, and
 * finish_incoming_file checks size and digest and gives it a free name. The item is moved into the
 * finishing call, so it cannot be used afterwards. Tests work on real files in a folder of their
 * own and compare directory listings, to catch leftovers as well as wrong results. The helpers for
 * names, folders and clipboard text are checked directly.
 */
#include "host/exchange/received_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "tests/host/exchange/support.h"
#include "tests/support/case_name.h"
#include "tests/support/unprivileged.h"

namespace qs::host::exchange {
namespace {


namespace fs = std::filesystem;
using testing::sha_hex;
using testing::TempFolder;
// The span borrows the characters, so a temporary string passed here is good only until the end of
// the calling statement.
std::span<const std::uint8_t> span_of(std::string_view s) { return as_bytes(s); }

// Sorted because directory iteration has no fixed order. A missing folder gives the same empty
// list as an empty one, so an empty result does not prove that the folder exists.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct NameCase {
  std::string name;
  bool accepted;
};

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, FollowTheRules) { EXPECT_EQ(is_acceptable_name(GetParam().name), GetParam().accepted); }

// Device names are refused in either case and with an extension, but only as the whole part before
// the dot: "Con.txt" fails while "CONFIG.txt" and "COM10" pass. The length limit lies between 180
// and 181. The literal holding \x85 is split because the hex escape would otherwise take in the
// following "b", and the name with a zero byte needs its explicit length to keep what follows the
// zero.
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(NameCase{"", false}, NameCase{".hidden", false}, NameCase{"a..b", false},
                    NameCase{"name.", false}, NameCase{"name ", false}, NameCase{"a/b", false},
                    NameCase{"a\\b", false}, NameCase{"a:b", false}, NameCase{"a*b", false}, NameCase{"con", false},
                    NameCase{"Con.txt", false}, NameCase{"COM1.log", false}, NameCase{"lpt9", false},
                    NameCase{"CONIN$", false}, NameCase{"COM\xC2\xB9", false}, NameCase{"a\tb", false},
                    NameCase{"a\xC2\x85" "b", false}, NameCase{std::string("a\0b", 3), false},
                    NameCase{"bad\xFFutf8", false}, NameCase{std::string(181, 'x'), false},
                    NameCase{"CONFIG.txt", true}, NameCase{"COM10", true}, NameCase{"a.b", true},
                    NameCase{"caf\xC3\xA9.txt", true}, NameCase{std::string(180, 'x'), true}),
    [](const auto& i) {
      return test::case_name(i.index, i.param.name + (i.param.accepted ? " accepted" : " refused"));
    });

// The limit applies to the announced size, before any byte arrives: 2^32 is still accepted and one
// more is refused.
TEST(ReceivedFiles, SizeLimitIsFourGigabytes) {
  TempFolder t;
  EXPECT_TRUE(begin_incoming_file(t.path(), "a", 4294967296ull));
  EXPECT_EQ(begin_incoming_file(t.path(), "a", 4294967297ull).error().text(), "Files are limited to 4 GB each.");
  EXPECT_EQ(begin_incoming_file(t.path(), "a/b", 1).error().text(), "This file name is not supported.");
}

// The inner scope ends the item's life without finishing it, as when a transfer is abandoned. Its
// destructor must remove the temporary file, while the ".part" folder stays for later transfers.
TEST(ReceivedFiles, TemporaryFileIsPrivateAndGoesWithTheItem) {
  TempFolder t;
  std::string temp;
  {
    auto f = begin_incoming_file(t.sub("dl"), "a.txt", 3);
    ASSERT_TRUE(f) << f.error().to_string();
    temp = f->temporary_path();
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::path(temp).parent_path().filename(), ".part");
    EXPECT_EQ(fs::path(temp).filename().string().substr(0, 7), "upload-");
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(entries(t.sub("dl")), std::vector<std::string>{".part"});
}

// A chunk must start exactly where the last one ended and hold at most 32768 bytes. The refused
// calls leave the item usable, since the right chunk at 32768 is still accepted after two
// failures.
TEST(ReceivedFiles, ChunksAreWrittenInOrder) {
  TempFolder t;
  auto f = *begin_incoming_file(t.path(), "big.bin", 3 * 32768);
  const std::string chunk(32768, 'z');
  ASSERT_TRUE(write_file_chunk(f, 0, span_of(chunk)));
  EXPECT_EQ(write_file_chunk(f, 32769, span_of(chunk)).error().text(), "Invalid file chunk");
  // The offset is right and 65536 bytes are still expected, so it is the chunk's own length of
  // 32769 that is refused.
  EXPECT_EQ(write_file_chunk(f, 32768, span_of(std::string(32769, 'z'))).error().text(), "Invalid file chunk");
  ASSERT_TRUE(write_file_chunk(f, 32768, span_of(chunk)));
  ASSERT_TRUE(write_file_chunk(f, 65536, span_of(chunk)));
  // All 98304 announced bytes are in, so one more byte is too many, while an empty chunk at the
  // end does no harm.
  EXPECT_EQ(write_file_chunk(f, 98304, span_of("x")).error().text(), "Invalid file chunk");
  EXPECT_TRUE(write_file_chunk(f, 98304, {}));
  EXPECT_EQ(f.received(), 98304u);
  auto name = finish_incoming_file(std::move(f), sha_hex(chunk + chunk + chunk));
  ASSERT_TRUE(name) << name.error().to_string();
  EXPECT_EQ(fs::file_size(t.sub("big.bin")), 98304u);
}

// The content is right and only the digest's letter case differs, so the comparison is exact. A
// failed finish removes the temporary file too.
TEST(ReceivedFiles, UpperCaseDigestFailsAndLeavesNoTemporaryFile) {
  TempFolder t;
  auto f = *begin_incoming_file(t.path(), "a.txt", 3);
  ASSERT_TRUE(write_file_chunk(f, 0, span_of("abc")));
  std::string upper = sha_hex("abc");
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(finish_incoming_file(std::move(f), upper).error().text(), "File integrity check failed");
  EXPECT_EQ(entries(t.path() + "/.part"), std::vector<std::string>{});
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{".part"});
}

// The digest matches the three bytes that arrived, so only the comparison with the announced size
// of 4 can fail here.
TEST(ReceivedFiles, ShortFileFailsTheCheck) {
  TempFolder t;
  auto f = *begin_incoming_file(t.path(), "a.txt", 4);
  ASSERT_TRUE(write_file_chunk(f, 0, span_of("abc")));
  EXPECT_EQ(finish_incoming_file(std::move(f), sha_hex("abc")).error().text(), "File integrity check failed");
}

TEST(ReceivedFiles, SameNameThreeTimesIsNumbered) {
  TempFolder t;
  for (int i = 0; i < 3; ++i) {
    auto f = *begin_incoming_file(t.path(), "photo.jpg", 1);
    ASSERT_TRUE(write_file_chunk(f, 0, span_of("p")));
    auto name = finish_incoming_file(std::move(f), sha_hex("p"));
    ASSERT_TRUE(name);
  }
  // A space sorts before a dot, which puts the numbered names ahead of "photo.jpg".
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{".part", "photo (2).jpg", "photo (3).jpg", "photo.jpg"}));
  EXPECT_EQ(entries(t.path() + "/.part"), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat(t.sub("photo (3).jpg").c_str(), &st), 0);
  // The saved file keeps the owner-only mode that the temporary file had.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The number goes before the last dot only, or at the end when there is no dot. Number 1 stands
// for the plain name, so the first copy gets 2.
TEST(ReceivedFiles, NumberedNamesKeepTheLastExtension) {
  EXPECT_EQ(numbered_name("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name("notes", 9999), "notes (9999)");
  EXPECT_EQ(numbered_name("notes", 1), "notes");
}

TEST(ReceivedFiles, NoFreeNameAfterNineThousandNineHundredNinetyNine) {
  TempFolder t;
  { std::ofstream(t.sub("x")); }
  // Together with the plain "x" this takes all 9999 names that may be tried. Each stream is a
  // temporary that creates an empty file and closes it at once.
  for (int n = 2; n <= 9999; ++n) std::ofstream(t.sub(numbered_name("x", n)));
  auto f = *begin_incoming_file(t.path(), "x", 0);
  EXPECT_EQ(finish_incoming_file(std::move(f), sha_hex("")).error().text(), "Could not choose a free destination name");
  EXPECT_EQ(entries(t.path() + "/.part"), std::vector<std::string>{});
}

// With an announced size of 0 no chunk is needed: finishing right after beginning must pass both
// the size and the digest check.
TEST(ReceivedFiles, EmptyFileIsSaved) {
  TempFolder t;
  auto f = *begin_incoming_file(t.path(), "empty", 0);
  auto name = finish_incoming_file(std::move(f), sha_hex(""));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "empty");
  EXPECT_EQ(fs::file_size(t.sub("empty")), 0u);
}

// The new content has to land under the next free name, and the old file is read back to show that
// its bytes are unchanged.
TEST(ReceivedFiles, ExistingFileIsNeverReplaced) {
  TempFolder t;
  { std::ofstream(t.sub("keep.txt")) << "old"; }
  auto f = *begin_incoming_file(t.path(), "keep.txt", 3);
  ASSERT_TRUE(write_file_chunk(f, 0, span_of("new")));
  EXPECT_EQ(*finish_incoming_file(std::move(f), sha_hex("new")), "keep (2).txt");
  std::ifstream in(t.sub("keep.txt"));
  std::string s;
  in >> s;
  EXPECT_EQ(s, "old");
}

// A link the system refuses reaches the viewer with the system's own message.
TEST(ReceivedFiles, LinkErrorCarriesTheSystemMessage) {
  TempFolder t;
  const std::string folder = t.sub("dl");
  auto f = begin_incoming_file(folder, "a.txt", 3);
  ASSERT_TRUE(f) << f.error().to_string();
  ASSERT_TRUE(write_file_chunk(*f, 0, span_of("abc")));
  // Write permission goes only after the temporary file exists, so beginning succeeds and the
  // failure comes at the final step. ".part" keeps its own mode, so the temporary file in it can
  // still be removed.
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  // Root ignores the mode bits, so the finishing step has to run as an ordinary user. The lambda
  // reports by its returned text, where empty means that the expected error came.
  const auto failure = test::unprivileged(t.path(), [&]() -> std::string {
    auto saved = finish_incoming_file(std::move(*f), sha_hex("abc"));
    if (saved) return "saved as " + *saved + " in a folder that cannot be written";
    if (saved.error().text() != "Permission denied") return "told as: " + saved.error().to_string();
    return "";
  });
  if (!failure) GTEST_SKIP() << "could not run as an ordinary user";
  EXPECT_EQ(*failure, "");
  EXPECT_EQ(entries(folder), std::vector<std::string>{".part"});
}

// A link planted in place of the received-files folder or of its ".part"
// folder, or either folder owned by someone else, is refused with a clear
// error, and nothing is written through it.
struct PlantedCase {
  const char* name;
  std::string level;  // "folder" or "part"
  bool link;          // a link to another folder, else a folder of another user
  std::string text;
  // The reason that to_string() appends after the text and a colon; text() leaves it out.
  std::string cause;
};
std::string describe(const PlantedCase& c) { return c.name; }

class PlantedFolders : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedFolders, AreRefused) {
  const auto& c = GetParam();
  TempFolder t;
  const std::string downloads = t.sub("Downloads");
  const std::string folder = downloads + "/Quillstone";
  const std::string elsewhere = t.sub("elsewhere");
  fs::create_directories(downloads);
  fs::create_directory(elsewhere);
  const std::string planted = c.level == "folder" ? folder : folder + "/.part";
  // The outer folder is made properly first, so that ".part" is the only thing wrong in these
  // cases.
  if (c.level == "part") fs::create_directory(folder);
  if (c.link) {
    fs::create_directory_symlink(elsewhere, planted);
  } else {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    fs::create_directory(planted);
    // This branch runs as root, so any other owner makes the folder a stranger's. lchown changes
    // the entry itself and would not follow a link.
    ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  }
  auto f = begin_incoming_file(folder, "a.txt", 1);
  ASSERT_FALSE(f) << "accepted " << planted;
  EXPECT_EQ(f.error().text(), c.text);
  EXPECT_EQ(f.error().to_string(), c.text + ": " + c.cause);
  // For a planted link this shows that nothing was created at its target; the check below does the
  // same for the folder with another owner.
  EXPECT_EQ(entries(elsewhere), std::vector<std::string>{});
  if (!c.link) {
    EXPECT_EQ(entries(planted), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, PlantedFolders,
    ::testing::Values(
        PlantedCase{"LinkInPlaceOfTheFolder", "folder", true, "Could not create Downloads/Quillstone",
                    "it is a symbolic link"},
        PlantedCase{"LinkInPlaceOfPart", "part", true, "Could not create a folder for the file.",
                    "it is a symbolic link"},
        PlantedCase{"FolderOfAnotherUser", "folder", false, "Could not create Downloads/Quillstone",
                    "the folder belongs to another user"},
        PlantedCase{"PartOfAnotherUser", "part", false, "Could not create a folder for the file.",
                    "the folder belongs to another user"}),
    test::DescribedName());

// The folders as this user left them are used as they are, and a link for
// the Downloads folder itself (the user's choice) is followed.
TEST(ReceivedFiles, DownloadsFolderThatIsALinkIsFollowed) {
  // The link sits above the two levels that are checked for links, so it is followed, and the
  // missing "Quillstone" folder is created inside the real one.
  TempFolder t;
  fs::create_directory(t.sub("real"));
  fs::create_directory_symlink(t.sub("real"), t.sub("Downloads"));
  auto f = begin_incoming_file(t.sub("Downloads/Quillstone"), "a.txt", 1);
  ASSERT_TRUE(f) << f.error().to_string();
  ASSERT_TRUE(write_file_chunk(*f, 0, span_of("x")));
  auto name = finish_incoming_file(std::move(*f), sha_hex("x"));
  ASSERT_TRUE(name) << name.error().to_string();
  EXPECT_EQ(entries(t.sub("real/Quillstone")), (std::vector<std::string>{".part", "a.txt"}));
}

// A regular file stands where a parent folder is needed. The message names Downloads/Quillstone
// whatever path was passed in.
TEST(ReceivedFiles, FolderThatCannotBeMadeIsReported) {
  TempFolder t;
  { std::ofstream(t.sub("file")); }
  EXPECT_EQ(begin_incoming_file(t.sub("file/sub"), "a", 1).error().text(), "Could not create Downloads/Quillstone");
}

TEST(ReceivedFiles, ClipboardFolderIsPrivateToTheUser) {
  TempFolder t;
  auto f = clipboard_items_folder(t.path());
  ASSERT_TRUE(f) << f.error().to_string();
  struct stat st {};
  // lstat looks at the entry itself, so a link here would not pass for its target.
  ASSERT_EQ(::lstat(f->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder others may enter, or a link planted in its place, is refused.
  ::chmod(f->c_str(), 0755);
  // An existing folder with a looser mode is refused, not tightened and reused.
  EXPECT_FALSE(clipboard_items_folder(t.path()));
  // The name has to be free before a link can take it.
  fs::remove(*f);
  fs::create_directory(t.sub("elsewhere"));
  fs::create_directory_symlink(t.sub("elsewhere"), *f);
  EXPECT_FALSE(clipboard_items_folder(t.path()));
}

// A missing Downloads folder is passed on as an empty optional by one helper and turned into an
// error by the other. The byte 0xFF cannot occur in UTF-8, so one of them is enough to have the
// text refused.
TEST(ReceivedFiles, DownloadsFolders) {
  EXPECT_EQ(received_files_folder(std::string("/home/u/Downloads")), "/home/u/Downloads/Quillstone");
  EXPECT_EQ(received_files_folder(std::nullopt), std::nullopt);
  EXPECT_EQ(downloads_folder(std::nullopt).error().text(), "The Downloads folder is unavailable.");
  EXPECT_EQ(clipboard_text_from_bytes("\xFF").error().text(), "This text is not valid UTF-8.");
  EXPECT_EQ(*clipboard_text_from_bytes("ok"), "ok");
}

}  // namespace
}  // namespace qs::host::exchange
