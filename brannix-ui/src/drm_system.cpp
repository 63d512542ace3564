/*
 * Binds the DrmSystem interface to the real operating system, with each operation handed straight
 * to the matching POSIX, C library or standard call. Failures come back as Result errors built by
 * os_error from errno. real_drm_system hands out one function-local static instance, so every
 * caller shares it. The one-argument open_panel in kms.cpp reaches the kernel through it.
 */
#include "brannix-ui/drm_system.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "brannix-ui/kmsg.hpp"

namespace brannix::ui {
namespace {

class RealDrmSystem final : public DrmSystem {
 public:
  Result<std::vector<std::string>> list_directory(const std::string& path) override {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr)
      return fail(os_error(errno));
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure; clearing errno first is the only way
      // to tell the two apart afterwards.
      errno = 0;
      const dirent* entry = ::readdir(directory);
      if (entry == nullptr)
        break;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..")
        names.emplace_back(name);
    }
    // errno is saved before closedir, which may set it again.
    int error = errno;
    ::closedir(directory);
    if (error != 0)
      return fail(os_error(error));
    return names;
  }

  Result<int> open_device(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return fail(os_error(errno));
    return fd;
  }

  void close_device(int handle) override { ::close(handle); }

  // Returns 0 or the failing errno rather than -1, so callers can test the result as a truth value
  // and hand it to os_error.
  int ioctl(int handle, unsigned long request, void* argument) override {
    // Signals and a busy device only interrupt the request; ask again.
    for (;;) {
      if (::ioctl(handle, request, argument) == 0)
        return 0;
      if (errno != EINTR && errno != EAGAIN)
        return errno;
    }
  }

  Result<std::span<std::uint8_t>> map_shared(int handle, std::uint64_t length, std::uint64_t offset) override {
    // The 64-bit length and offset must fit size_t and off_t before the casts; otherwise EOVERFLOW
    // is reported without calling mmap.
    if (length > std::numeric_limits<std::size_t>::max() ||
        offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return fail(os_error(EOVERFLOW));
    void* address = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, handle,
                           static_cast<off_t>(offset));
    if (address == MAP_FAILED)
      return fail(os_error(errno));
    return std::span<std::uint8_t>(static_cast<std::uint8_t*>(address), static_cast<std::size_t>(length));
  }

  // Takes the span map_shared returned, which carries both the address and the length munmap
  // needs.
  void unmap(std::span<std::uint8_t> mapping) override { ::munmap(mapping.data(), mapping.size()); }

  std::chrono::nanoseconds monotonic_now() override { return std::chrono::steady_clock::now().time_since_epoch(); }

  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  std::optional<std::string> environment(const char* name) override {
    const char* value = std::getenv(name);
    if (value == nullptr)
      return std::nullopt;
    return std::string(value);
  }

  void kernel_log(std::string_view line) override { kmsg_write_line(line); }
};

}  // namespace

DrmSystem& real_drm_system() {
  // Constructed on the first call and shared by every later one.
  static RealDrmSystem system;
  return system;
}

}  // namespace brannix::ui
