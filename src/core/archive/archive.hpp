#pragma once

// Bundle archives: a tar stream inside one zstd stream, read front to back
// and never by seeking. Only regular files whose path is made of plain
// names are used, each unpacked below the destination; the lookup of one
// file and the unpack agree on which entry stands for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.hpp"
#include "core/base/result.hpp"

struct archive;

namespace brannix {

class DecodeAhead;

struct ArchiveEntry {
  std::string path;           // as stored
  bool regular_file = false;  // a regular file without a hard-link name or a sparse map
};

// The entry a bundle's manifest is read from.
inline constexpr std::string_view archive_manifest_member = "manifest.json";

// The tar reader over the zstd decoder over the file.
class ArchiveReader {
 public:
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry, or nothing at the end. The error is the reader's text.
  [[nodiscard]] Result<std::optional<ArchiveEntry>> next();
  // Data of the current entry; 0 at its end.
  [[nodiscard]] Result<std::size_t> read_data(char* buffer, std::size_t size);
  // Reads the compressed stream to its end after the last entry, so that a
  // stream cut after the tar's end marker still fails.
  [[nodiscard]] Result<void> finish();

 private:
  friend Result<std::unique_ptr<ArchiveReader>> open_archive(const std::string& path);
  ArchiveReader() = default;
  static long on_read(struct archive* handle, void* self, const void** buffer);
  // Whether the tar reader has taken bytes from the stream since it stood
  // at `position`.
  [[nodiscard]] bool moved_since(std::int64_t position) const;

  struct archive* handle_ = nullptr;
  std::unique_ptr<DecodeAhead> decoder_;
};

// "open {path}: {}", "zstd {path}: {}", "read {path}: {}".
[[nodiscard]] Result<std::unique_ptr<ArchiveReader>> open_archive(const std::string& path);

// The path as plain names joined by "/"; nothing for an empty path or one
// with a root, "." or ".." component.
[[nodiscard]] std::optional<std::string> safe_entry_path(std::string_view path);

// The file an entry stands for: its safe path when it is a regular file,
// nothing for any other entry. The one rule of both readers: a lookup
// takes the first entry that stands for a file and stops there, and the
// unpack refuses an archive in which a second one does, so what a lookup
// read is what the unpack leaves on disk.
[[nodiscard]] std::optional<std::string> entry_file_path(const ArchiveEntry& entry);

// Text of the first entry that stands for the file `member`, bounded like
// every document read whole; nothing when no entry does. The archive is
// read up to that entry only, or through to its end when none does.
[[nodiscard]] Result<std::optional<std::string>> read_archive_text(const std::string& path, std::string_view member);

// Text of the entry that stands for "manifest.json".
[[nodiscard]] Result<std::string> read_archive_manifest(const std::string& path);

// The running total of bytes written, after every chunk; a failure stops
// the unpack with that error (an interrupted install).
using UnpackProgress = std::function<Result<void>(std::uint64_t)>;

// The directories that making `path` with its parents would create, the
// deepest (`path`) first; empty when it exists.
[[nodiscard]] std::vector<std::filesystem::path> missing_directories(const std::filesystem::path& path);

// Paths that a lookup reads before the unpack: an entry of another kind
// under one of them refuses the archive.
using RegularOnly = std::function<bool(std::string_view)>;

// Unpacks every regular file below `destination`, telling `progress` (when
// set) after every chunk. Returns the total. An archive in which two
// regular files have one path, or in which an entry that is no regular
// file stands under a path `regular_only` names, is refused when that
// entry is reached: "{archive}: {path} occurs twice; the archive was
// changed after it was made" or "{archive}: {path} is not a regular
// file". A failed unpack takes back what it wrote.
[[nodiscard]] Result<std::uint64_t> unpack_archive(const std::string& archive_path, const std::string& destination,
                                                   const UnpackProgress& progress,
                                                   const RegularOnly& regular_only = {});
// The same into a directory the caller has opened (and checked) itself,
// shown as `destination` in messages: nothing is looked up by its path, so
// whatever takes the path's place meanwhile is never written through.
[[nodiscard]] Result<std::uint64_t> unpack_archive(const std::string& archive_path, Fd destination_dir,
                                                   const std::string& destination, const UnpackProgress& progress,
                                                   const RegularOnly& regular_only = {});

}  // namespace brannix
