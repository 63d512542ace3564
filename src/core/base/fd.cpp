#include "core/base/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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

Result<std::string> read_file(const std::string& real, std::string_view shown, std::size_t limit) {
  Fd fd = TRY(open_fd(real, O_RDONLY, shown));
  std::string out;
  char buffer[16384];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno_message(fmt::format("read {}", shown)));
    }
    if (n == 0)
      break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const std::string& path) {
  return read_file(path, path);
}

std::string read_attribute_or(const std::string& real, std::string fallback) {
  auto text = read_file(real, real, 1 << 20);
  if (!text)
    return fallback;
  std::string value = std::move(*text);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
    value.pop_back();
  return value;
}

Result<void> write_all(int fd, std::string_view bytes, std::string_view shown) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno_message(fmt::format("write {}", shown)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace brannix
