#include "core/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/archive/zstd_reader.hpp"
#include "core/base/fd.hpp"
#include "core/base/invariant.hpp"
#include "core/base/os_error.hpp"
#include "core/base/text.hpp"
#include "core/base/reader.hpp"

namespace brannix {

namespace {

constexpr std::size_t copy_buffer_size = 256 * 1024;

std::string archive_error(struct archive* handle) {
  const char* text = archive_error_string(handle);
  return text ? text : "unknown archive error";
}

}  // namespace

// Decompresses on a helper thread a few blocks ahead of the tar reader, so
// that decoding overlaps with parsing and writing the files, as the two
// sides of `zstd -dc | tar -x` do. The blocks are handed to the tar reader
// without a copy; memory stays at `depth` blocks.
class DecodeAhead {
 public:
  DecodeAhead(std::unique_ptr<ZstdReader> decoder, std::size_t block_size, std::size_t depth)
      : decoder_(std::move(decoder)), block_size_(block_size), blocks_(depth) {
    for (auto& block : blocks_) {
      block.data = std::make_unique<char[]>(block_size_);
      free_.push_back(&block);
    }
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      die(fmt::format("cannot start the archive decoder thread: {}", error.what()));
    }
  }

  ~DecodeAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The next block of decompressed bytes; empty at the end. It stays valid
  // until the next call.
  Result<std::string_view> next() {
    std::unique_lock lock(mutex_);
    if (current_) {
      free_.push_back(current_);
      current_ = nullptr;
      changed_.notify_all();
    }
    if (ended_)
      return end_result();
    changed_.wait(lock, [this] { return !filled_.empty(); });
    Block* block = filled_.front();
    filled_.pop_front();
    if (!block->error.empty() || block->size == 0) {
      ended_ = true;
      error_ = block->error;
      free_.push_back(block);
      return end_result();
    }
    current_ = block;
    return std::string_view(block->data.get(), block->size);
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string error;
  };

  Result<std::string_view> end_result() const {
    if (!error_.empty())
      return fail(error_);
    return std::string_view();
  }

  void run() {
    for (;;) {
      Block* block;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
        if (stop_)
          return;
        block = free_.front();
        free_.pop_front();
      }
      auto n = decoder_->read(block->data.get(), block_size_);
      const bool last = !n || *n == 0;
      {
        std::lock_guard lock(mutex_);
        block->size = n ? *n : 0;
        block->error = n ? std::string() : n.error();
        filled_.push_back(block);
      }
      changed_.notify_all();
      if (last)
        return;
    }
  }

  std::unique_ptr<ZstdReader> decoder_;
  const std::size_t block_size_;
  std::vector<Block> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block*> free_;
  std::deque<Block*> filled_;
  Block* current_ = nullptr;
  bool stop_ = false;
  bool ended_ = false;
  std::string error_;
  std::thread worker_;
};

ArchiveReader::~ArchiveReader() {
  if (handle_)
    archive_read_free(handle_);
}

long ArchiveReader::on_read(struct archive* handle, void* client, const void** buffer) {
  auto* self = static_cast<ArchiveReader*>(client);
  auto block = self->decoder_->next();
  if (!block) {
    archive_set_error(handle, EIO, "%s", block.error().c_str());
    return -1;
  }
  *buffer = block->data();
  return static_cast<long>(block->size());
}

Result<std::unique_ptr<ArchiveReader>> open_archive(const std::string& path) {
  ReaderBox file = TRY(open_file(path));
  auto decoder = ZstdReader::create(std::move(file));
  if (!decoder)
    return fail(fmt::format("zstd {}: {}", path, decoder.error()));
  std::unique_ptr<ArchiveReader> reader(new ArchiveReader);
  reader->decoder_ = std::make_unique<DecodeAhead>(std::move(*decoder), ZSTD_DStreamOutSize(), 4);
  reader->handle_ = archive_read_new();
  if (!reader->handle_)
    return fail(fmt::format("read {}: cannot allocate a tar reader", path));
  archive_read_support_format_tar(reader->handle_);
  if (archive_read_open(reader->handle_, reader.get(), nullptr, &ArchiveReader::on_read, nullptr) != ARCHIVE_OK)
    return fail(fmt::format("read {}: {}", path, archive_error(reader->handle_)));
  return reader;
}

bool ArchiveReader::moved_since(std::int64_t position) const {
  return archive_filter_bytes(handle_, 0) != position;
}

Result<std::optional<ArchiveEntry>> ArchiveReader::next() {
  for (;;) {
    struct archive_entry* entry = nullptr;
    const std::int64_t before = archive_filter_bytes(handle_, 0);
    const int status = archive_read_next_header(handle_, &entry);
    if (status == ARCHIVE_EOF)
      return std::optional<ArchiveEntry>();
    // The tar reader asks for a retry after skipping a damaged header; one
    // that took nothing from the stream would be answered the same forever.
    if (status == ARCHIVE_RETRY && moved_since(before))
      continue;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return fail(archive_error(handle_));
    const char* name = archive_entry_pathname(entry);
    if (!name)
      name = archive_entry_pathname_utf8(entry);
    if (!name)
      return fail("entry path cannot be read");
    ArchiveEntry out;
    out.path = name;
    // Hard links are tar's type 1; libarchive reports them as regular files
    // that carry a link name. Sparse files are reported as regular too, and
    // their holes come out as zeros: a few bytes of map can stand for a
    // terabyte of them.
    out.regular_file = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                       archive_entry_sparse_count(entry) == 0;
    return std::optional<ArchiveEntry>(std::move(out));
  }
}

Result<std::size_t> ArchiveReader::read_data(char* buffer, std::size_t size) {
  for (;;) {
    const std::int64_t before = archive_filter_bytes(handle_, 0);
    const la_ssize_t n = archive_read_data(handle_, buffer, size);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    // Out-of-order sparse blocks are answered with a retry on every call.
    if (n == ARCHIVE_RETRY && moved_since(before))
      continue;
    return fail(archive_error(handle_));
  }
}

Result<void> ArchiveReader::finish() {
  for (;;) {
    const std::string_view block = TRY(decoder_->next());
    if (block.empty())
      return {};
  }
}

std::optional<std::string> safe_entry_path(std::string_view path) {
  if (path.starts_with("/"))
    return std::nullopt;
  std::string out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty())
      continue;  // "a//b" and a trailing "/" add no component
    if (part == "." || part == "..")
      return std::nullopt;
    if (!out.empty())
      out.push_back('/');
    out.append(part);
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

std::optional<std::string> entry_file_path(const ArchiveEntry& entry) {
  if (!entry.regular_file)
    return std::nullopt;
  return safe_entry_path(entry.path);
}

Result<std::optional<std::string>> read_archive_text(const std::string& path, std::string_view member) {
  auto reader = TRY(open_archive(path));
  for (;;) {
    auto entry = reader->next();
    if (!entry)
      return fail(fmt::format("read {}: {}", path, entry.error()));
    if (!*entry)
      break;
    if (entry_file_path(**entry) != member)
      continue;
    // The first one, and nothing after it: an archive that holds the file
    // twice never unpacks, so no run reads another. A listing of a large
    // archive costs its manifest, and one cut after it still lists.
    std::string text;
    char buffer[16384];
    while (text.size() < max_document_size) {
      auto n = reader->read_data(buffer, std::min(sizeof buffer, max_document_size - text.size()));
      if (!n)
        return fail(fmt::format("read {} from {}: {}", member, path, n.error()));
      if (*n == 0)
        break;
      text.append(buffer, *n);
    }
    if (const auto bad = invalid_utf8_offset(text))
      return fail(fmt::format("read {} from {}: invalid UTF-8 at byte {}", member, path, *bad));
    return std::optional<std::string>(std::move(text));
  }
  if (auto rest = reader->finish(); !rest)
    return fail(fmt::format("read {}: {}", path, rest.error()));
  return std::optional<std::string>();
}

Result<std::string> read_archive_manifest(const std::string& path) {
  auto text = TRY(read_archive_text(path, archive_manifest_member));
  if (!text)
    return fail(fmt::format("{}: no manifest.json in the archive", path));
  return std::move(*text);
}

namespace {

// Directories below the destination, walked one name at a time with
// O_NOFOLLOW so that a symbolic link already there cannot lead a write
// outside it. It remembers what it made, so that an unpack that fails
// part way can take it all back.
class Destination {
 public:
  Destination(Fd root, std::string root_path) : root_(std::move(root)), root_path_(std::move(root_path)) {}

  // The directory of `relative_dir` ("" for the destination itself), made
  // as needed; the error names the directory.
  Result<int> directory(const std::string& relative_dir) {
    if (relative_dir.empty())
      return root_.get();
    if (cached_fd_ && relative_dir == cached_path_)
      return cached_fd_.get();
    Fd current;
    int at = root_.get();
    std::size_t end = 0;
    while (end < relative_dir.size()) {
      const auto slash = relative_dir.find('/', end);
      const std::size_t start = end;
      end = slash == std::string::npos ? relative_dir.size() : slash;
      const std::string name = relative_dir.substr(start, end - start);
      ++end;
      if (::mkdirat(at, name.c_str(), 0777) == 0)
        made_directories_.push_back(relative_dir.substr(0, end - 1));
      else if (errno != EEXIST)
        return fail(errno_message(fmt::format("create {}", shown(relative_dir))));
      const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0)
        return fail(errno_message(fmt::format("create {}", shown(relative_dir))));
      current = Fd(fd);
      at = current.get();
    }
    cached_path_ = relative_dir;
    cached_fd_ = std::move(current);
    return cached_fd_.get();
  }

  // Creates `name` in the directory `relative_dir` anew, to write.
  Result<Fd> create_file(const std::string& relative_dir, const std::string& name, const std::string& relative) {
    const int dir = TRY(directory(relative_dir));
    Fd file = TRY(create_new_file(dir, name, shown(relative)));
    written_files_.push_back(relative);
    return file;
  }

  // Removes every file opened for writing and every directory made, the
  // deepest first. Best effort: what cannot be removed stays.
  void take_back() {
    cached_fd_ = Fd();
    for (const auto& file : written_files_)
      ::unlinkat(root_.get(), file.c_str(), 0);
    for (auto dir = made_directories_.rbegin(); dir != made_directories_.rend(); ++dir)
      ::unlinkat(root_.get(), dir->c_str(), AT_REMOVEDIR);
  }

  [[nodiscard]] std::string shown(std::string_view relative) const {
    return (std::filesystem::path(root_path_) / relative).string();
  }

 private:
  Fd root_;
  std::string root_path_;
  std::string cached_path_;
  Fd cached_fd_;
  std::vector<std::string> made_directories_;  // in the order made
  std::vector<std::string> written_files_;
};

std::string occurs_twice(const std::string& archive_path, std::string_view relative) {
  return fmt::format("{}: {} occurs twice; the archive was changed after it was made", archive_path, relative);
}

Result<std::uint64_t> unpack_into(Destination& target, const std::string& archive_path, const UnpackProgress& progress,
                                  const RegularOnly& regular_only) {
  auto reader = TRY(open_archive(archive_path));
  std::vector<char> buffer(copy_buffer_size);
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  // The paths written so far: one each, as a lookup reads one. Only files
  // the unpack writes are kept, so this grows no faster than the disk.
  std::unordered_set<std::string> written;
  for (;;) {
    auto entry = reader->next();
    if (!entry)
      return fail(fmt::format("read {}: {}", archive_path, entry.error()));
    if (!*entry)
      break;
    const auto relative = entry_file_path(**entry);
    if (!relative) {
      // A link or a directory where a lookup reads a file: a run would
      // read what the unpack makes of it, not what the listing read.
      const auto path = safe_entry_path((*entry)->path);
      if (path && regular_only && regular_only(*path))
        return fail(written.contains(*path) ? occurs_twice(archive_path, *path)
                                            : fmt::format("{}: {} is not a regular file", archive_path, *path));
      continue;
    }
    if (!written.insert(*relative).second)
      return fail(occurs_twice(archive_path, *relative));
    const auto slash = relative->rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : relative->substr(0, slash);
    const std::string name = slash == std::string::npos ? *relative : relative->substr(slash + 1);
    const Fd file = TRY(target.create_file(parent, name, *relative));
    const std::string shown = target.shown(*relative);
    for (;;) {
      auto n = reader->read_data(buffer.data(), buffer.size());
      if (!n)
        return fail(fmt::format("read {} from {}: {}", *relative, archive_path, n.error()));
      if (*n == 0)
        break;
      TRY_VOID(write_all(file.get(), std::string_view(buffer.data(), *n), shown));
      total += *n;
      if (progress)
        TRY_VOID(progress(total));
    }
    ++files;
  }
  if (auto rest = reader->finish(); !rest)
    return fail(fmt::format("read {}: {}", archive_path, rest.error()));
  if (files == 0)
    return fail(fmt::format("{}: archive contained no files", archive_path));
  return total;
}

}  // namespace

std::vector<std::filesystem::path> missing_directories(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (auto dir = path; !dir.empty() && !std::filesystem::exists(dir, error) && !error; dir = dir.parent_path()) {
    out.push_back(dir);
    if (dir == dir.parent_path())
      break;
  }
  return out;
}

Result<std::uint64_t> unpack_archive(const std::string& archive_path, const std::string& destination,
                                     const UnpackProgress& progress, const RegularOnly& regular_only) {
  const auto made = missing_directories(destination);
  const auto take_back_made = [&] {
    std::error_code ignored;
    for (const auto& dir : made)
      std::filesystem::remove(dir, ignored);  // only while empty
  };
  std::error_code error;
  std::filesystem::create_directories(destination, error);
  if (error) {
    take_back_made();
    return fail(fmt::format("create {}: {}", destination, os_error_text(error.value())));
  }
  const int root = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    auto failure = fail(errno_message(fmt::format("create {}", destination)));
    take_back_made();
    return failure;
  }
  auto total = unpack_archive(archive_path, Fd(root), destination, progress, regular_only);
  if (!total)
    take_back_made();
  return total;
}

Result<std::uint64_t> unpack_archive(const std::string& archive_path, Fd destination_dir,
                                     const std::string& destination, const UnpackProgress& progress,
                                     const RegularOnly& regular_only) {
  Destination target(std::move(destination_dir), destination);
  auto total = unpack_into(target, archive_path, progress, regular_only);
  // Half an unpack is of no use to anyone and may fill the cache.
  if (!total)
    target.take_back();
  return total;
}

}  // namespace brannix
