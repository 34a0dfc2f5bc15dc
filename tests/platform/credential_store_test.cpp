// The Linux credential store (private files in a private folder) and the
// Linux computer name.
#include "platform/linux/file_credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/linux/computer_name.h"
#include "tests/support/temp_folder.h"

namespace qs::platform::linux_impl {
namespace {

TEST(FileCredentialStore, WritesReadsAndRemovesPrivately) {
  TempFolder tmp;
  const std::string folder = tmp.path("data/credentials");
  FileCredentialStore store(folder);
  // Once item() returns, the folder is there with mode 0700, before anything has been written.
  // Credentials therefore never land in a folder that others can list.
  auto item = store.item("com.quillstone.app-sign-in", "account");
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_EQ(mode_of(folder), 0700u);
  // Read gives two layers: the outer one says whether the store could be read, the inner one
  // whether a secret is there. Nothing stored yet is a successful read with an empty inner value,
  // not an error.
  auto empty = (*item)->read();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  ASSERT_TRUE((*item)->write("qsapp_secret"));
  const std::string file = folder + "/" + FileCredentialStore::file_name("com.quillstone.app-sign-in", "account");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file), "qsapp_secret");
  ASSERT_TRUE((*item)->write("qsapp_newer"));
  EXPECT_EQ(*(*item)->read().value(), "qsapp_newer");
  // Another item of the same store is another file.
  auto other = store.item("com.quillstone.app-sign-in", "other");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->read().value());
  // Removing an item that is already gone still succeeds, so callers need not check first.
  ASSERT_TRUE((*item)->remove());
  EXPECT_FALSE((*item)->read().value());
  EXPECT_TRUE((*item)->remove());
}

TEST(FileCredentialStore, NamesCannotMeetOrLeaveTheFolder) {
  // An '@' joins the two names, so one inside a name is escaped as %40. Unescaped, ("a@b", "c")
  // and ("a", "b@c") would both become "a@b@c" and share one file.
  EXPECT_EQ(FileCredentialStore::file_name("a@b", "c"), "a%40b@c");
  EXPECT_NE(FileCredentialStore::file_name("a@b", "c"), FileCredentialStore::file_name("a", "b@c"));
  EXPECT_EQ(FileCredentialStore::file_name("../x", "y/z").find('/'), std::string::npos);
}

TEST(FileCredentialStore, MakesAnOpenFolderPrivateAndRefusesAnOpenFile) {
  TempFolder tmp;
  const std::string folder = tmp.path("creds");
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask (022 would leave 0755), so chmod sets the open mode for
  // certain.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  FileCredentialStore store(folder);
  auto item = store.item("s", "a");
  ASSERT_TRUE(item);
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_TRUE((*item)->write("secret"));
  // Mode 0644 lets group and others read the file; the read then fails in its outer result instead
  // of handing out the secret.
  ASSERT_EQ(::chmod((folder + "/s@a").c_str(), 0644), 0);
  EXPECT_FALSE((*item)->read());
}

TEST(FileCredentialStore, NoFolderIsNoStore) {
  FileCredentialStore store("");
  EXPECT_FALSE(store.item("s", "a"));
}

struct NameCase {
  std::string text;
  std::optional<std::string> name;
};

TEST(PrettyHostname, ReadsMachineInfo) {
  // The last assignment wins, so One then Two gives Two. Blanks at the ends go even inside quotes,
  // and a name left empty counts as none.
  const NameCase cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"ICON_NAME=computer\nPRETTY_HOSTNAME=\"Ann's \\\"Mac\\\"\"\nCHASSIS=laptop\n", "Ann's \"Mac\""},
      {"PRETTY_HOSTNAME='  Desk  '", "Desk"},
      {"PRETTY_HOSTNAME=\"   \"\n", std::nullopt},
      {"PRETTY_HOSTNAME=", std::nullopt},
      {"# PRETTY_HOSTNAME=Old\nHOSTNAME=x\n", std::nullopt},
      {"PRETTY_HOSTNAME=One\nPRETTY_HOSTNAME=Two\n", "Two"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_hostname(c.text), c.name) << c.text;
}

TEST(MachineInfoName, PrettyNameElseHostName) {
  TempFolder tmp;
  write_file(tmp.path("machine-info"), "PRETTY_HOSTNAME=\"Lab Box\"\n");
  EXPECT_EQ(MachineInfoName(tmp.path("machine-info")).read(), "Lab Box");
  // The host name differs per machine, so the fallback is only checked for not being empty.
  auto fallback = MachineInfoName(tmp.path("missing")).read();
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->empty());
}

}  // namespace
}  // namespace qs::platform::linux_impl
