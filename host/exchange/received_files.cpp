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

// Gives the temporary file the name `target` unless that exists: a hard
// link, or on a file system without links a rename that never replaces.
// EEXIST when the name is taken.
int claim_name(const std::string& temp, const std::string& target) {
  if (::link(temp.c_str(), target.c_str()) == 0) return 0;
  const int err = errno;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return err;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace

IncomingFile::IncomingFile(IncomingFile&&) noexcept = default;
IncomingFile& IncomingFile::operator=(IncomingFile&& o) noexcept {
  if (this != &o) {
    discard();
    folder_ = std::move(o.folder_);
    name_ = std::move(o.name_);
    temp_path_ = std::exchange(o.temp_path_, {});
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
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

std::string IncomingFile::digest_hex() const { return hex_encode(digest_.digest()); }

Result<std::string> IncomingFile::read_all() const {
  std::string out(received_, '\0');
  std::size_t at = 0;
  while (at < out.size()) {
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
  if (auto made = create_folders(folder, 0700); !made)
    return fail(Error("Could not create Downloads/Quillstone", made.error()));
  const std::string part = join_path(folder, ".part");
  if (auto made = create_folders(part, 0700); !made)
    return fail(Error("Could not create a folder for the file.", made.error()));
  IncomingFile f;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string path = join_path(part, "upload-" + random_text(6, kLettersAndDigits));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(with_errno(kSaveFailedText, errno));
    f.fd_ = UniqueFd(fd);
    f.temp_path_ = std::move(path);
    f.folder_ = folder;
    f.name_ = std::string(name);
    f.declared_ = declared_size;
    return f;
  }
  return fail(std::string(kSaveFailedText));
}

Result<void> write_file_chunk(IncomingFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxFileChunk || offset != file.received_ || bytes.size() > file.declared_ - file.received_)
    return fail("Invalid file chunk");
  if (bytes.empty()) return {};
  if (auto w = write_all(file.fd_.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}); !w)
    return fail(Error(std::string(kSaveFailedText), w.error()));
  file.digest_.update(bytes);
  file.received_ += bytes.size();
  return {};
}

Result<std::string> finish_incoming_file(IncomingFile file, std::string_view expected_digest) {
  if (file.received_ != file.declared_ || file.digest_hex() != expected_digest)
    return fail("File integrity check failed");
  QS_TRY(flush_to_device(file.fd_.get()));
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    std::string candidate = numbered_name(file.name_, n);
    const int err = claim_name(file.temp_path_, join_path(file.folder_, candidate));
    if (err == 0) return candidate;
    if (err != EEXIST) return fail(errno_text(err));
  }
  return fail("Could not choose a free destination name");
}

std::optional<std::string> received_files_folder(const std::optional<std::string>& downloads) {
  if (!downloads || downloads->empty()) return std::nullopt;
  return join_path(*downloads, "Quillstone");
}

Result<std::string> downloads_folder(const std::optional<std::string>& downloads) {
  auto f = received_files_folder(downloads);
  if (!f) return fail("The Downloads folder is unavailable.");
  return *f;
}

std::optional<std::string> user_downloads_folder() {
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && *x == '/') return std::string(x);
  if (const char* h = std::getenv("HOME"); h && *h == '/') return join_path(h, "Downloads");
  return std::nullopt;
}

std::string system_temp_folder() {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return t;
  return "/tmp";
}

Result<std::string> clipboard_items_folder(const std::string& temp_root) {
  const std::string folder = join_path(temp_root, fmt::format("Quillstone-clipboard-{}", ::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error("Could not create a folder for the file.", Error(errno_text(errno))));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return fail(Error("Could not create a folder for the file.", Error(errno_text(errno))));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(Error("Could not create a folder for the file.", Error("the folder is not private to this user")));
  return folder;
}

Result<std::string> clipboard_text_from_bytes(std::string bytes) {
  if (!is_valid_utf8(bytes)) return fail("This text is not valid UTF-8.");
  return bytes;
}

}  // namespace qs::host::exchange
