// Received files: everything the viewer sends is written into a private
// temporary file ("upload-XXXXXX" in the destination's ".part" folder, mode
// 0600) while its SHA-256 runs along, and only after the digest matches is it
// given its final name, by a hard link to the first free name of "name",
// "name (2).ext" … "name (9999).ext". An existing file is never replaced and
// no partial file ever carries a final name.
//
// The names the viewer gives are checked whole (every byte, before any use
// as a C string): no folders, no hidden or reserved names, no control
// characters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/process.h"
#include "base/result.h"
#include "protocol/exchange_names.h"

namespace qs::host::exchange {

inline constexpr std::uint64_t kMaxFileSize = 4ull << 30;
inline constexpr std::size_t kMaxFileChunk = 32768;
using protocol::exchange::is_acceptable_name;
using protocol::exchange::kMaxNameBytes;
using protocol::exchange::numbered_name;
inline constexpr int kMaxNumberedName = 9999;

inline constexpr std::string_view kSaveFailedText = "Could not save the file. Check that there is enough free space.";

class IncomingFile {
 public:
  IncomingFile(IncomingFile&&) noexcept;
  IncomingFile& operator=(IncomingFile&&) noexcept;
  // Dropping an unfinished file removes its temporary file.
  ~IncomingFile();

  const std::string& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  const std::string& temporary_path() const { return temp_path_; }
  std::uint64_t declared_size() const { return declared_; }
  std::uint64_t received() const { return received_; }
  // The digest of what was written so far, as 64 lower-case hex digits.
  std::string digest_hex() const;
  // The whole content written so far (for clipboard items, at most a few MiB).
  Result<std::string> read_all() const;

 private:
  friend Result<IncomingFile> begin_incoming_file(const std::string&, std::string_view, std::uint64_t);
  friend Result<void> write_file_chunk(IncomingFile&, std::uint64_t, std::span<const std::uint8_t>);
  friend Result<std::string> finish_incoming_file(IncomingFile, std::string_view);
  IncomingFile() = default;
  void discard();

  std::string folder_;
  std::string name_;
  std::string temp_path_;
  std::string temp_name_;  // in `part_fd_`
  UniqueFd folder_fd_;     // the folder, opened without following links
  UniqueFd part_fd_;       // its ".part" folder, likewise
  UniqueFd fd_;
  std::uint64_t declared_ = 0;
  std::uint64_t received_ = 0;
  crypto::Sha256 digest_;
};

// Checks the name and size, creates the folder and its ".part" folder and a
// new temporary file in it. The folder and ".part" are opened level by level
// from the folder above without following links: a link planted at either
// level, or a folder of another user, is refused and nothing is written.
Result<IncomingFile> begin_incoming_file(const std::string& folder, std::string_view name,
                                         std::uint64_t declared_size);
// Appends `bytes` at `offset`, which must be the received count.
Result<void> write_file_chunk(IncomingFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// Checks count and digest, flushes, and links the file under a free name;
// returns that name. The temporary name is gone afterwards in every case.
Result<std::string> finish_incoming_file(IncomingFile file, std::string_view expected_digest);

// The received-files folder: "Quillstone" in the user's Downloads folder.
std::optional<std::string> received_files_folder(const std::optional<std::string>& downloads);
// The same for protocol 2, failing with "The Downloads folder is unavailable.".
Result<std::string> downloads_folder(const std::optional<std::string>& downloads);
// The user's Downloads folder: XDG_DOWNLOAD_DIR when set, else ~/Downloads.
std::optional<std::string> user_downloads_folder();

// The private folder for received clipboard items under `temp_root`
// ("Quillstone-clipboard-<uid>"): created 0700 when missing, and refused
// unless it is a real folder of this user that nobody else may enter.
Result<std::string> clipboard_items_folder(const std::string& temp_root);
// TMPDIR, or /tmp.
std::string system_temp_folder();

// Received text: the bytes when they are UTF-8.
Result<std::string> clipboard_text_from_bytes(std::string bytes);

}  // namespace qs::host::exchange
