#pragma once

// An owned file descriptor, closed when it goes out of scope.

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"

namespace brannix {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error reads "open {shown}: {os error}".
// `shown` is the path for messages (the logical path), `real` the one
// opened.
[[nodiscard]] Result<Fd> open_fd(const std::string& real, int flags, std::string_view shown, mode_t mode = 0);
[[nodiscard]] Result<Fd> open_fd(const std::string& path, int flags, mode_t mode = 0);

// A regular file with no name but this one: a hard link's other name is
// some other file, never to be written or locked as the installer's own.
[[nodiscard]] bool regular_file_of_its_own(const struct stat& status);

// Two looks at one file: the same device and inode.
[[nodiscard]] bool same_inode(const struct stat& a, const struct stat& b);

// A lock of the open file description over the whole file (F_OFD_SETLK,
// without waiting; `type` F_RDLCK or F_WRLCK): dropped when the
// description's last descriptor closes, however its holder ended, and,
// unlike flock's, it can be looked at without being taken. False with
// errno set (EAGAIN or EACCES: another holds a lock in its way).
[[nodiscard]] bool lock_whole_file(int fd, short type);

// Whether another open file description holds a lock on `fd`'s file that
// a lock of `type` would meet (F_OFD_GETLK: one of the same description
// never does); nothing when the kernel does not say.
[[nodiscard]] std::optional<bool> whole_file_locked_elsewhere(int fd, short type);

// Whether a symbolic link in the last component is followed.
enum class FinalLink { Follow, Refuse };

// Opens a file to read it only if it is a regular file (the target of a
// final link, unless links are refused) on a real filesystem. Something
// else in its place (a FIFO, a device, a socket, a directory, a file of
// procfs, sysfs, debugfs, tracefs or securityfs, which pass for regular
// ones) is refused before it is opened,
// where that shows, and else right after an open that cannot block (a
// FIFO without a writer would hold open(2) for good; a device's open may
// act, as a watchdog's or a terminal's does): a directory as the system
// refuses reading one, "{verb} {shown}: Is a directory (os error 21)",
// the rest "{verb} {shown}: not a regular file". A failing open: "{verb}
// {shown}: {os error}". The descriptor reads blocking, as any file's.
[[nodiscard]] Result<Fd> open_regular_file(const std::string& real, std::string_view shown,
                                           std::string_view verb = "open", FinalLink link = FinalLink::Follow);

// Whether open_own_directory makes a folder that is not there.
enum class MissingFolder { Make, Leave };

// Opens the folder `name` in the directory `directory` (AT_FDCWD: `name`
// is a path) as a folder of the installer's own: a real directory there is
// opened as it is; whatever else stands there (a symbolic link, a file, a
// FIFO, a device node) is removed, never followed or opened, and, as a
// missing one, made anew (mkdir, `mode` before the umask), unless
// `missing` is Leave: then the result is an empty Fd. The descriptor is
// the directory itself (O_DIRECTORY | O_NOFOLLOW), so that what is made
// from it (openat, mkdirat, create_new_file) stays in it. Error: "create
// {shown}: {}".
[[nodiscard]] Result<Fd> open_own_directory(int directory, const std::string& name, std::string_view shown,
                                            mode_t mode = 0777, MissingFolder missing = MissingFolder::Make);

// Creates a new file of its own to write, named `name` in the directory
// `directory` (AT_FDCWD: `name` is a path): whatever stands there (a
// leftover, a link, a FIFO, a device node) is removed first, never
// followed or opened, and the file is created O_CREAT | O_EXCL |
// O_NOFOLLOW, so that nothing put there meanwhile is written through
// either. Every file the installer makes in its cache is made so. Error:
// "create {shown}: {}".
[[nodiscard]] Result<Fd> create_new_file(int directory, const std::string& name, std::string_view shown,
                                         mode_t mode = 0666);

// What a lock file's path may hold besides a lock file of the installer's
// own (a link, a FIFO, a device, a directory, another file's second name):
// refused, or removed without being followed or opened and a new file made
// in its place.
enum class OtherFile { Refuse, Replace };

// A lock taken by lock_own_file.
struct OwnFileLock {
  Fd file;
  // False: another open file description holds a lock in the way; the
  // file stays open, to read what its holder wrote.
  bool held = false;
};

// Whether the open file `fd`, which the path `real` names, is a lock file
// of the installer's own: a regular file with no other name, this user's
// and closed to everyone else (no one else could have opened it to lock
// it), on the mount of its folder (a file mounted over its path is another
// place's file).
[[nodiscard]] bool own_lock_file(int fd, const std::string& real);

// Takes the lock `type` (F_RDLCK or F_WRLCK, lock_whole_file's, without
// waiting) of the lock file at `real`, opened `access` (O_RDONLY or
// O_RDWR), as the installer takes each of its locks: a missing file is
// created 0600 (O_EXCL); a regular file of its own that is someone else's
// or open to others is replaced, whatever `other` says (its lock proves
// nothing); what else stands there is refused or replaced as `other` says;
// nothing is followed, and nothing that may block is opened blocking. The
// lock of a file that the path no longer names afterwards is given up and
// taken again on what it names now, three times at most. Errors: "open
// {shown}: {}" (a final link refused among them), "create {shown}: {}",
// "{shown}: not a regular file of its own", "{shown}: not a regular file
// of its own — a file is mounted there" (whatever `other` says: a mount
// is no file to remove), "lock {shown}: {}", "lock {shown}: the file was
// replaced while it was locked".
[[nodiscard]] Result<OwnFileLock> lock_own_file(const std::string& real, std::string_view shown, int access,
                                                short type, OtherFile other);

// Reads a whole file. Errors: "open {shown}: {}", "read {shown}: {}".
// `limit` bounds the size read; reading stops there.
[[nodiscard]] Result<std::string> read_file(const std::string& real, std::string_view shown,
                                            std::size_t limit = std::string::npos);
[[nodiscard]] Result<std::string> read_file(const std::string& path);
// The same for a file the caller has opened (and checked) itself.
[[nodiscard]] Result<std::string> read_file(int fd, std::string_view shown, std::size_t limit = std::string::npos);

// A failed whole-file read: the message as read_file words it, and the
// errno of the call that failed, for callers that word the reason
// themselves.
struct FileReadError {
  std::string message;
  int error_number = 0;
};

// Reads a whole file of at most `limit` bytes. A longer one (or one that
// never ends, like /dev/zero or a FIFO) is refused, not cut: EFBIG, "read
// {shown}: File too large (os error 27)".
[[nodiscard]] std::expected<std::string, FileReadError> read_whole_file(const std::string& real, std::string_view shown,
                                                                        std::size_t limit);
// The same for a file the caller has opened (and checked) itself.
[[nodiscard]] std::expected<std::string, FileReadError> read_whole_file(int fd, std::string_view shown,
                                                                        std::size_t limit);

// Writes all bytes, repeating short and interrupted writes; a write that
// takes nothing is an error (EIO).
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes, std::string_view shown);
// The same with the bare reason ("{} (os error {})"), for callers that word
// the message themselves.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

}  // namespace brannix
