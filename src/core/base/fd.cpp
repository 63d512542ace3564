#include "core/base/fd.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/os_error.hpp"

namespace brannix {

void Fd::reset(int fd) {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

Result<Fd> open_fd(const std::string& real, int flags, std::string_view shown, mode_t mode) {
  int fd;
  do {
    fd = ::open(real.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(errno_message(fmt::format("open {}", shown)));
  return Fd(fd);
}

Result<Fd> open_fd(const std::string& path, int flags, mode_t mode) {
  return open_fd(path, flags, path, mode);
}

bool regular_file_of_its_own(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool lock_whole_file(int fd, short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  int locked;
  do {
    locked = ::fcntl(fd, F_OFD_SETLK, &whole);
  } while (locked < 0 && errno == EINTR);
  return locked == 0;
}

std::optional<bool> whole_file_locked_elsewhere(int fd, short type) {
  struct flock probe {};
  probe.l_type = type;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) < 0)
    return std::nullopt;
  return probe.l_type != F_UNLCK;
}

namespace {

// The kernel's own files (procfs, sysfs, debugfs, tracefs, securityfs)
// pass for regular empty files, yet a read of one may block for good or
// take what it reads (/proc/kmsg eats the kernel log): no file of any
// input.
bool kernel_filesystem(const struct statfs& filesystem) {
  switch (static_cast<unsigned long>(filesystem.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Fd> open_regular_file(const std::string& real, std::string_view shown, std::string_view verb,
                             FinalLink link) {
  // A directory is refused as the system refuses reading one (EISDIR);
  // the rest, which the system would open and read, in words of its own.
  const auto refused = [&](const struct stat& status) {
    if (S_ISDIR(status.st_mode))
      return fail(errno_message(fmt::format("{} {}", verb, shown), EISDIR));
    return fail(fmt::format("{} {}: not a regular file", verb, shown));
  };
  // Looked at first, so that no device is opened at all. A final link that
  // is refused is left to the open, which names it.
  struct stat before {};
  const int looked = link == FinalLink::Follow ? ::stat(real.c_str(), &before) : ::lstat(real.c_str(), &before);
  if (looked == 0 && !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode))
    return refused(before);
  struct statfs filesystem {};
  if (looked == 0 && S_ISREG(before.st_mode) && ::statfs(real.c_str(), &filesystem) == 0 &&
      kernel_filesystem(filesystem))
    return refused(before);
  // What is there now may differ from what was looked at: opened without
  // blocking and looked at again.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  int raw;
  do {
    raw = ::open(real.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0)
    return fail(errno_message(fmt::format("{} {}", verb, shown)));
  Fd fd(raw);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) < 0)
    return fail(errno_message(fmt::format("{} {}", verb, shown)));
  if (!S_ISREG(opened.st_mode))
    return refused(opened);
  if (::fstatfs(fd.get(), &filesystem) < 0)
    return fail(errno_message(fmt::format("{} {}", verb, shown)));
  if (kernel_filesystem(filesystem))
    return refused(opened);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0)
    return fail(errno_message(fmt::format("{} {}", verb, shown)));
  return fd;
}

namespace {

// A path whose kind keeps changing under the look is given up on after
// this many rounds.
constexpr int own_directory_attempts = 3;

}  // namespace

Result<Fd> open_own_directory(int directory, const std::string& name, std::string_view shown, mode_t mode,
                              MissingFolder missing) {
  const auto failure = [&] { return fail(errno_message(fmt::format("create {}", shown))); };
  // A few rounds: what stands there may change between two looks.
  for (int attempt = 0; attempt < own_directory_attempts; ++attempt) {
    int raw;
    do {
      raw = ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0)
      return Fd(raw);
    if (errno == ELOOP || errno == ENOTDIR) {
      // A link or something else that is no directory: O_DIRECTORY refuses
      // it before any open (a FIFO's or a device's) could act. unlink
      // removes a link itself, not what it points at.
      if (::unlinkat(directory, name.c_str(), 0) < 0) {
        if (errno == EISDIR)
          continue;  // a directory took its place meanwhile
        if (errno != ENOENT)
          return failure();
      }
    } else if (errno != ENOENT) {
      return failure();
    }
    if (missing == MissingFolder::Leave)
      return Fd();
    if (::mkdirat(directory, name.c_str(), mode) < 0 && errno != EEXIST)
      return failure();
  }
  errno = ELOOP;
  return failure();
}

Result<Fd> create_new_file(int directory, const std::string& name, std::string_view shown, mode_t mode) {
  // unlink removes a link itself, not what it points at.
  if (::unlinkat(directory, name.c_str(), 0) < 0 && errno != ENOENT)
    return fail(errno_message(fmt::format("create {}", shown)));
  int raw;
  do {
    raw = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0)
    return fail(errno_message(fmt::format("create {}", shown)));
  return Fd(raw);
}

namespace {

// A lock file takes at most this many takes on a path that names another
// file after each.
constexpr int own_lock_attempts = 3;

constexpr unsigned own_lock_looks = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_INO | STATX_MNT_ID;

bool look_at(int directory, const char* path, int flags, struct statx& out) {
  return ::statx(directory, path, flags | AT_STATX_SYNC_AS_STAT, own_lock_looks, &out) == 0;
}

bool same_file(const struct statx& a, const struct statx& b) {
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor && a.stx_ino == b.stx_ino;
}

// Whether the file lies on its folder's mount: no mount stands at its
// path. A file bound there from the same filesystem has the folder's
// device, so the mount itself is asked too.
bool on_folder_mount(const struct statx& file, const std::string& real) {
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return false;
  const std::string folder_path = std::filesystem::path(real).parent_path().string();
  struct statx folder {};
  if (!look_at(AT_FDCWD, folder_path.c_str(), 0, folder))
    return false;
  if (file.stx_dev_major != folder.stx_dev_major || file.stx_dev_minor != folder.stx_dev_minor)
    return false;
  return (file.stx_mask & folder.stx_mask & STATX_MNT_ID) == 0 || file.stx_mnt_id == folder.stx_mnt_id;
}

enum class Standing {
  Own,
  // A regular file of its own, but someone else's or open to others.
  Open,
  Mounted,
  Other,
};

Standing standing_of(const struct statx& file, const std::string& real) {
  if (!S_ISREG(file.stx_mode) || file.stx_nlink != 1)
    return Standing::Other;
  if (!on_folder_mount(file, real))
    return Standing::Mounted;
  if (file.stx_uid != ::geteuid() || (file.stx_mode & 077) != 0)
    return Standing::Open;
  return Standing::Own;
}

}  // namespace

bool own_lock_file(int fd, const std::string& real) {
  struct statx opened {};
  return look_at(fd, "", AT_EMPTY_PATH, opened) && standing_of(opened, real) == Standing::Own;
}

Result<OwnFileLock> lock_own_file(const std::string& real, std::string_view shown, int access, short type,
                                  OtherFile other) {
  const auto not_of_its_own = [&] { return fail(fmt::format("{}: not a regular file of its own", shown)); };
  const auto mounted = [&] {
    return fail(fmt::format("{}: not a regular file of its own — a file is mounted there", shown));
  };
  for (int attempt = 1; attempt <= own_lock_attempts; ++attempt) {
    // Looked at first, so that what is no file of its own (a device's open
    // may act) is not even opened. A final link that is refused is left to
    // the open, which says so.
    struct statx before {};
    bool there = look_at(AT_FDCWD, real.c_str(), AT_SYMLINK_NOFOLLOW, before);
    if (there) {
      const Standing standing = standing_of(before, real);
      if (standing == Standing::Mounted)
        return mounted();
      const bool replaced = standing == Standing::Open || (standing == Standing::Other && other == OtherFile::Replace);
      if (standing == Standing::Other && !replaced && !S_ISLNK(before.stx_mode))
        return not_of_its_own();
      if (replaced) {
        // unlink removes a link itself, not what it points at.
        if (::unlink(real.c_str()) < 0 && errno != ENOENT)
          return fail(errno_message(fmt::format("create {}", shown)));
        there = false;
      }
    }
    // Without blocking on what may have taken the file's place since (a
    // FIFO put there).
    const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (there ? 0 : O_CREAT | O_EXCL);
    int raw;
    do {
      raw = ::open(real.c_str(), flags, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      // Removed, made or replaced by a link meanwhile: looked at again.
      const bool changed = there ? errno == ENOENT || (errno == ELOOP && other == OtherFile::Replace) : errno == EEXIST;
      if (changed)
        continue;
      return fail(errno_message(fmt::format("{} {}", there ? "open" : "create", shown)));
    }
    Fd file(raw);
    struct statx opened {};
    if (!look_at(file.get(), "", AT_EMPTY_PATH, opened))
      return fail(errno_message(fmt::format("open {}", shown)));
    switch (standing_of(opened, real)) {
      case Standing::Own:
        break;
      case Standing::Mounted:
        return mounted();
      case Standing::Open:
        continue;
      case Standing::Other:
        if (other == OtherFile::Refuse)
          return not_of_its_own();
        continue;
    }
    if (!lock_whole_file(file.get(), type)) {
      if (errno == EAGAIN || errno == EACCES)
        return OwnFileLock{std::move(file), false};
      return fail(errno_message(fmt::format("lock {}", shown)));
    }
    // The lock of a file that the path no longer names (removed or
    // replaced meanwhile) is nobody's: the one it names now is taken.
    struct statx now {};
    if (look_at(AT_FDCWD, real.c_str(), AT_SYMLINK_NOFOLLOW, now) && same_file(now, opened))
      return OwnFileLock{std::move(file), true};
  }
  return fail(fmt::format("lock {}: the file was replaced while it was locked", shown));
}

namespace {

enum class PastLimit { Cut, Refuse };

std::unexpected<FileReadError> os_failure(std::string_view verb, std::string_view shown, int error_number) {
  return std::unexpected(FileReadError{errno_message(fmt::format("{} {}", verb, shown), error_number), error_number});
}

std::expected<std::string, FileReadError> read_open_file(int fd, std::string_view shown, std::size_t limit,
                                                         PastLimit past_limit) {
  // Refusing needs one byte past the limit to tell "exactly the limit" from
  // "longer".
  const std::size_t wanted = past_limit == PastLimit::Refuse && limit != std::string::npos ? limit + 1 : limit;
  std::string out;
  char buffer[16384];
  while (out.size() < wanted) {
    const std::size_t want = std::min(sizeof buffer, wanted - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return os_failure("read", shown, errno);
    }
    if (n == 0)
      break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.size() > limit)
    return os_failure("read", shown, EFBIG);
  return out;
}

std::expected<std::string, FileReadError> read_bounded(const std::string& real, std::string_view shown,
                                                       std::size_t limit, PastLimit past_limit) {
  int raw;
  do {
    raw = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0)
    return os_failure("open", shown, errno);
  const Fd fd(raw);
  return read_open_file(fd.get(), shown, limit, past_limit);
}

}  // namespace

Result<std::string> read_file(const std::string& real, std::string_view shown, std::size_t limit) {
  auto text = read_bounded(real, shown, limit, PastLimit::Cut);
  if (!text)
    return fail(std::move(text.error().message));
  return std::move(*text);
}

std::expected<std::string, FileReadError> read_whole_file(const std::string& real, std::string_view shown,
                                                          std::size_t limit) {
  return read_bounded(real, shown, limit, PastLimit::Refuse);
}

std::expected<std::string, FileReadError> read_whole_file(int fd, std::string_view shown, std::size_t limit) {
  return read_open_file(fd, shown, limit, PastLimit::Refuse);
}

Result<std::string> read_file(const std::string& path) {
  return read_file(path, path);
}

Result<std::string> read_file(int fd, std::string_view shown, std::size_t limit) {
  auto text = read_open_file(fd, shown, limit, PastLimit::Cut);
  if (!text)
    return fail(std::move(text.error().message));
  return std::move(*text);
}

Result<void> write_all(int fd, std::string_view bytes, std::string_view shown) {
  if (auto written = write_all(fd, bytes); !written)
    return fail(fmt::format("write {}: {}", shown, written.error()));
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error_text(errno));
    }
    // Nothing taken and no error: trying again would spin forever.
    if (n == 0)
      return fail(os_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace brannix
