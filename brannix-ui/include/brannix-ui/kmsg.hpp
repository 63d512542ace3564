#pragma once

// Diagnostic lines of the display library go to the kernel log, one record
// per line. Writing never fails: without a kernel log the line is dropped.

#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "brannix-ui/owned_fd.hpp"

namespace brannix::ui {

// Writes `text` plus one line end as one kernel-log record through the
// process-wide writer, made on first use.
void kmsg_write_line(std::string_view text);

// How the writer reaches the kernel log.
class KmsgSystem {
 public:
  virtual ~KmsgSystem() = default;
  // The kernel log opened for writing only; an invalid fd when it cannot be.
  [[nodiscard]] virtual OwnedFd open_kmsg() = 0;
  // The program the fallback starts ("sudo", looked up in PATH).
  [[nodiscard]] virtual std::string sudo_program() = 0;
};

// /dev/kmsg and sudo.
[[nodiscard]] KmsgSystem& real_kmsg_system();

// The writer behind kmsg_write_line; made on its first line, then fixed.
class KmsgWriter {
 public:
  enum class Target { Device, Child, Disabled };

  explicit KmsgWriter(KmsgSystem& system) : system_(system) {}
  // Closes the target and reaps the child. The process-wide writer is never
  // destroyed, so its child lives as long as the process.
  ~KmsgWriter();
  KmsgWriter(const KmsgWriter&) = delete;
  KmsgWriter& operator=(const KmsgWriter&) = delete;

  void write_line(std::string_view text);

  // What the writer writes into (making it if this is the first use).
  [[nodiscard]] Target target();

 private:
  // The one-time construction, run by the first line.
  void kmsg_writer_init();

  KmsgSystem& system_;
  std::once_flag made_;
  std::mutex mutex_;
  Target target_ = Target::Disabled;
  OwnedFd fd_;
  pid_t child_ = -1;
};

}  // namespace brannix::ui
