/*
 * Receives a file under a temporary name in a ".part" folder and gives it its final name only
 * after size and digest match. The order is `begin_incoming_file`, then `write_file_chunk` with
 * consecutive offsets, then `finish_incoming_file`, which consumes the item. An `IncomingFile`
 * owns its descriptors and the temporary file, and its destructor removes that name after success
 * and failure alike. The remaining functions choose the folders and check received text.
 */
#include "host/exchange/received_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/encoding.h"
#include "base/files.h"
#include "base/random.h"
#include "base/utf8.h"

namespace qs::host::exchange {

namespace {

constexpr int kTemporaryAttempts = 65536;
constexpr std::string_view kBadNameText = "This file name is not supported.";

Error with_errno(std::string_view text, int err) { return Error(std::string(text), Error(errno_text(err))); }

// The system's errors of the flush and of the link reach the viewer with
// their own message.
Result<void> flush_to_device(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail(errno_text(errno));
  }
}

// Gives the temporary file `temp` in `part` the name `target` in `folder`
// unless that exists: a hard link, or on a file system without links a
// rename that never replaces. EEXIST when the name is taken.
int claim_name(int part, const std::string& temp, int folder, const std::string& target) {
  // linkat fails when the target exists, so nothing is replaced. The link leaves the temporary
  // name for `discard` to remove; after the rename below, `discard` finds nothing.
  if (::linkat(part, temp.c_str(), folder, target.c_str(), 0) == 0) return 0;
  const int err = errno;
  // Only these errors mean that a link cannot be made here. Others, EEXIST among them, go straight
  // back to the caller.
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return err;
  if (::renameat2(part, temp.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// The folder `name` in the open folder `parent`, created (0700) when missing
// and opened without following a link planted in its place; refused unless
// it is a folder of this user.
Result<UniqueFd> open_own_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Kept because fstatat may overwrite errno. The second look only selects a clearer message;
    // the open has already failed.
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fail("it is a symbolic link");
    return fail(errno_text(err));
  }
  struct stat st {};
  // Asks the open descriptor rather than the name, so the owner checked is that of the very folder
  // used from here on.
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (st.st_uid != ::geteuid()) return fail("the folder belongs to another user");
  return fd;
}

}  // namespace

IncomingFile::IncomingFile(IncomingFile&&) noexcept = default;
IncomingFile& IncomingFile::operator=(IncomingFile&& o) noexcept {
  if (this != &o) {
    // The current temporary file must go first; once its name is overwritten, nothing would remove
    // it.
    discard();
    folder_ = std::move(o.folder_);
    name_ = std::move(o.name_);
    // Emptying the source's names keeps its destructor from deleting the file that now belongs
    // here.
    temp_path_ = std::exchange(o.temp_path_, {});
    temp_name_ = std::exchange(o.temp_name_, {});
    folder_fd_ = std::move(o.folder_fd_);
    part_fd_ = std::move(o.part_fd_);
    fd_ = std::move(o.fd_);
    declared_ = o.declared_;
    received_ = o.received_;
    digest_ = std::move(o.digest_);
  }
  return *this;
}
IncomingFile::~IncomingFile() { discard(); }

void IncomingFile::discard() {
  fd_.reset();
  // Needs the ".part" descriptor still open. Clearing the name afterwards makes a repeated call do
  // nothing.
  if (!temp_name_.empty() && part_fd_) ::unlinkat(part_fd_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
  temp_path_.clear();
}

std::string IncomingFile::digest_hex() const { return hex_encode(digest_.digest()); }

Result<std::string> IncomingFile::read_all() const {
  std::string out(received_, '\0');
  std::size_t at = 0;
  while (at < out.size()) {
    // pread leaves the file position alone, so reading does not disturb where the next chunk is
    // written.
    const ssize_t n = ::pread(fd_.get(), out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(with_errno("Could not read the received item.", errno));
    if (n == 0) return fail("Could not read the received item.");
    at += static_cast<std::size_t>(n);
  }
  return out;
}

Result<IncomingFile> begin_incoming_file(const std::string& folder, std::string_view name,
                                         std::uint64_t declared_size) {
  if (!is_acceptable_name(name)) return fail(std::string(kBadNameText));
  if (declared_size > kMaxFileSize) return fail("Files are limited to 4 GB each.");
  // The folder's parent is made as asked; the folder and its ".part" folder
  // are each opened from the level above, so a link planted at either level
  // is refused and nothing is ever written through it.
  constexpr std::string_view kFolderText = "Could not create Downloads/Quillstone";
  // Without the trimming, "/a/b/" would give an empty last part; trimmed, it gives "b". A path of
  // "/" alone still ends up empty and is refused below.
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = parent_folder(trimmed);
  const std::string last = trimmed.substr(trimmed.find_last_of('/') + 1);
  if (last.empty() || last == "." || last == "..")
    return fail(Error(std::string(kFolderText), Error("not a folder name")));
  if (!parent.empty()) {
    if (auto made = create_folders(parent, 0700); !made) return fail(Error(std::string(kFolderText), made.error()));
  }
  UniqueFd above(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above) return fail(with_errno(kFolderText, errno));
  auto folder_fd = open_own_folder(above.get(), last);
  if (!folder_fd) return fail(Error(std::string(kFolderText), folder_fd.error()));
  auto part_fd = open_own_folder(folder_fd->get(), ".part");
  if (!part_fd) return fail(Error("Could not create a folder for the file.", part_fd.error()));
  IncomingFile f;
  f.folder_fd_ = std::move(*folder_fd);
  f.part_fd_ = std::move(*part_fd);
  // Only a name already in use leads to another attempt; any other error ends the call.
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string temp = "upload-" + random_text(6, kLettersAndDigits);
    // O_EXCL guarantees a new file, never one already there. It is opened for reading as well
    // because `read_all` uses the same descriptor.
    const int fd = ::openat(f.part_fd_.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(with_errno(kSaveFailedText, errno));
    f.fd_ = UniqueFd(fd);
    f.temp_path_ = join_path(join_path(folder, ".part"), temp);
    // Moved last, since the path above is built from `temp`. From here on the item removes its
    // file when destroyed.
    f.temp_name_ = std::move(temp);
    f.folder_ = folder;
    f.name_ = std::string(name);
    f.declared_ = declared_size;
    return f;
  }
  return fail(std::string(kSaveFailedText));
}

Result<void> write_file_chunk(IncomingFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // `received_` never exceeds `declared_`, so the subtraction cannot wrap, whereas adding to the
  // offset could. With 100 bytes declared and 60 received, the offset must be 60 and at most 40
  // bytes fit.
  if (bytes.size() > kMaxFileChunk || offset != file.received_ || bytes.size() > file.declared_ - file.received_)
    return fail("Invalid file chunk");
  if (bytes.empty()) return {};
  if (auto w = write_all(file.fd_.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}); !w)
    return fail(Error(std::string(kSaveFailedText), w.error()));
  // Digest and count move only after the whole chunk is written, so both describe the same bytes.
  file.digest_.update(bytes);
  file.received_ += bytes.size();
  return {};
}

// Taken by value, so each return destroys the item and with it the temporary name. The digest is
// compared as text and must have the form `digest_hex` produces.
Result<std::string> finish_incoming_file(IncomingFile file, std::string_view expected_digest) {
  if (file.received_ != file.declared_ || file.digest_hex() != expected_digest)
    return fail("File integrity check failed");
  // Flushed before the name is claimed, so the final name does not appear while the data is still
  // waiting to reach the device.
  QS_TRY(flush_to_device(file.fd_.get()));
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    std::string candidate = numbered_name(file.name_, n);
    // The claim itself is the test for a free name, which leaves no gap between looking and
    // taking. Only EEXIST moves on to the next number, and the caller gets the name chosen,
    // without its folder.
    const int err = claim_name(file.part_fd_.get(), file.temp_name_, file.folder_fd_.get(), candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return fail(errno_text(err));
  }
  return fail("Could not choose a free destination name");
}

std::optional<std::string> received_files_folder(const std::optional<std::string>& downloads) {
  // An empty path counts as no folder; otherwise the join would produce a path unrelated to any
  // Downloads folder.
  if (!downloads || downloads->empty()) return std::nullopt;
  return join_path(*downloads, "Quillstone");
}

Result<std::string> downloads_folder(const std::optional<std::string>& downloads) {
  auto f = received_files_folder(downloads);
  if (!f) return fail("The Downloads folder is unavailable.");
  return *f;
}

std::optional<std::string> user_downloads_folder() {
  // A relative or empty value is passed over, and HOME is tried next under the same condition.
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && *x == '/') return std::string(x);
  if (const char* h = std::getenv("HOME"); h && *h == '/') return join_path(h, "Downloads");
  return std::nullopt;
}

std::string system_temp_folder() {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return t;
  return "/tmp";
}

Result<std::string> clipboard_items_folder(const std::string& temp_root) {
  // The user id keeps users of one temporary folder apart: id 1000 gets
  // "Quillstone-clipboard-1000".
  const std::string folder = join_path(temp_root, fmt::format("Quillstone-clipboard-{}", ::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error("Could not create a folder for the file.", Error(errno_text(errno))));
  struct stat st {};
  // An existing folder is accepted above, so it is examined here. lstat does not follow a link,
  // which therefore fails the directory test.
  if (::lstat(folder.c_str(), &st) != 0)
    return fail(Error("Could not create a folder for the file.", Error(errno_text(errno))));
  // Any permission for group or others is refused: 0755 & 077 leaves 055, while 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(Error("Could not create a folder for the file.", Error("the folder is not private to this user")));
  return folder;
}

Result<std::string> clipboard_text_from_bytes(std::string bytes) {
  // Invalid text is refused whole, not repaired; valid bytes are returned unchanged, and an empty
  // string is valid.
  if (!is_valid_utf8(bytes)) return fail("This text is not valid UTF-8.");
  return bytes;
}

}  // namespace qs::host::exchange
