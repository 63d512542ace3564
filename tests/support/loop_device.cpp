/*
 * Test helpers for Linux loop devices. `attach` asks `/dev/loop-control` for a free number, opens
 * or creates that node and binds the image to it with LOOP_CONFIGURE. `adopt` wraps an existing
 * node, and `detach` (also run by the destructor) unbinds it. Other helpers list the loop devices
 * whose sysfs backing file starts with a path, say why loop devices cannot be used, create sparse
 * or ext4 images and read a byte window of an image. Failures come back as `Result` errors, except
 * in `read_image_window`, which records a gtest failure and still returns its bytes.
 */
#include "support/loop_device.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/os_error.hpp"
#include "core/base/process.hpp"

namespace brannix::test {

Result<LoopDevice> LoopDevice::attach(const std::filesystem::path& image, const LoopSettings& settings) {
  // The backing file is opened read-only or read-write to match the device's flags; after
  // LOOP_CONFIGURE the kernel keeps its own reference, so closing `backing` on return leaves the
  // device bound.
  Fd backing = TRY(open_fd(image.string(), settings.read_only ? O_RDONLY : O_RDWR));
  Fd control = TRY(open_fd("/dev/loop-control", O_RDWR));
  // Another test may take the free device between the two calls: retry,
  // a little later each time, since the tests that run at once may all
  // be handed the same free number.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Retries wait 1 to 10 ms in a cycle: attempt 1 waits 2 ms, attempt 9 waits 10 ms, attempt 10
    // waits 1 ms again, up to 200 attempts.
    if (attempt > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 10));
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0)
      return fail(errno_message("LOOP_CTL_GET_FREE"));
    const std::string path = fmt::format("/dev/loop{}", number);
    Fd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    // A private tmpfs /dev (a mount-namespace test) has no loop nodes:
    // make the one the kernel handed out (loop minors are the numbers).
    if (!device && errno == ENOENT && ::mknod(path.c_str(), S_IFBLK | 0600, makedev(LOOP_MAJOR, number)) == 0)
      device = Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    // An ENOENT left at this point (the node neither opened nor made) counts as a lost race and
    // leads to a retry; any other open error ends the attach.
    if (!device) {
      if (errno == ENOENT)
        continue;
      return fail(errno_message(fmt::format("open {}", path)));
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.block_size = settings.block_size;
    config.info.lo_offset = settings.offset;
    config.info.lo_sizelimit = settings.size_limit;
    // With AUTOCLEAR the kernel unbinds the device itself at its last close, and READ_ONLY makes
    // the device refuse writes.
    config.info.lo_flags = (settings.auto_clear ? unsigned{LO_FLAGS_AUTOCLEAR} : 0u) |
                           (settings.read_only ? unsigned{LO_FLAGS_READ_ONLY} : 0u);
    if (::ioctl(device.get(), LOOP_CONFIGURE, &config) < 0) {
      // EBUSY means another process bound this number first, so the loop asks for a new free one.
      if (errno == EBUSY)
        continue;
      return fail(errno_message(fmt::format("LOOP_CONFIGURE {}", path)));
    }
    struct stat info {};
    if (::fstat(device.get(), &info) < 0)
      return fail(errno_message(fmt::format("stat {}", path)));
    // The device number is kept from `st_rdev` of the opened node.
    return LoopDevice(std::move(device), path, info.st_rdev);
  }
  return fail("no free loop device");
}

Result<LoopDevice> LoopDevice::adopt(const std::string& path) {
  // Only opened and recorded: no configuration is changed, but destroying the result still runs
  // `detach` and clears the device.
  Fd device = TRY(open_fd(path, O_RDONLY));
  struct stat info {};
  if (::fstat(device.get(), &info) < 0)
    return fail(errno_message(fmt::format("stat {}", path)));
  return LoopDevice(std::move(device), path, info.st_rdev);
}

Result<void> LoopDevice::detach() {
  // A device without an open descriptor has nothing to clear, so repeated detaches succeed.
  if (!fd_)
    return {};
  // A device still in use (a lazy unmount not finished yet) is only marked
  // to clear itself; the kernel reports success then too.
  const int rc = ::ioctl(fd_.get(), LOOP_CLR_FD);
  // errno is saved before `reset`, since closing the descriptor may overwrite it.
  const int error = errno;
  fd_.reset();
  // ENXIO (no file bound any more) counts as already detached.
  if (rc < 0 && error != ENXIO)
    return fail(errno_message(fmt::format("LOOP_CLR_FD {}", path_), error));
  return {};
}

LoopDevice::~LoopDevice() {
  (void)detach();
}

std::vector<std::string> loops_backed_by(const std::filesystem::path& path) {
  std::vector<std::string> loops;
  std::error_code error;
  // With the error_code overload an unreadable `/sys/block` yields an empty list. Entries that are
  // not loops have no `loop/backing_file` and are skipped when `getline` fails.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    std::ifstream in(entry.path() / "loop/backing_file");
    std::string backing;
    // A prefix match: `/tmp/disk.img` also matches a loop backed by `/tmp/disk.img2`.
    if (std::getline(in, backing) && backing.starts_with(path.string()))
      loops.push_back(entry.path().filename().string());
  }
  return loops;
}

std::string loop_devices_unavailable() {
  if (::geteuid() != 0)
    return "needs root for loop devices and mounts";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0)
    return "no /dev/loop-control on this machine";
  // An empty string means loop devices can be used.
  return {};
}

Result<void> make_image(const std::filesystem::path& image, std::uint64_t size) {
  // O_TRUNC and then `ftruncate` give a sparse file of exactly `size` zero bytes, whatever the
  // file held before.
  Fd fd = TRY(open_fd(image.string(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) < 0)
    return fail(errno_message(fmt::format("truncate {}", image.string())));
  return {};
}

Result<void> make_ext4_image(const std::filesystem::path& image, std::uint64_t size,
                             const std::filesystem::path& files) {
  TRY_VOID(make_image(image, size));
  // `-F` lets mkfs.ext4 write into a regular file and `-d` fills the new filesystem from `files`.
  const std::string argv[] = {"mkfs.ext4", "-q", "-F", "-d", files.string(), image.string()};
  const auto status = TRY(run_quiet(argv));
  if (!status.success())
    return fail(fmt::format("mkfs.ext4 {} failed", image.string()));
  return {};
}

std::string read_image_window(const std::filesystem::path& image, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  const auto got = in.gcount();
  // On a short read the missing tail stays zero; the failure is recorded and the bytes are still
  // returned.
  if (static_cast<std::size_t>(got) != size)
    ADD_FAILURE() << fmt::format("{}: read {} of {} bytes at {}", image.string(), got, size, offset);
  return bytes;
}

}  // namespace brannix::test
