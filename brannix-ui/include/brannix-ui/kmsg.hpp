#pragma once

// Diagnostic lines of the display library go to the kernel log, one record
// per line. Writing never fails: without a kernel log the line is dropped.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "brannix-ui/owned_fd.hpp"

namespace brannix::ui {

// Writes `text` plus one line end as one kernel-log record through the
// process-wide writer, made on first use.
void kmsg_write_line(std::string_view text);

// How a program the library starts is found and what it gets.
struct ProgramStart {
  std::string program;  // a path, or a name looked up in the process's PATH
  // NAME=VALUE; none: the process's environment as it is then.
  std::optional<std::vector<std::string>> environment;
};

// The program that embeds the library starts its own tools one way (the
// environment it kept for them, where it looks them up): handed here
// before the first line, the kernel-log fallback starts `sudo` that way
// too. It returns nothing for a name it cannot find.
using ProgramStarter = std::function<std::optional<ProgramStart>(const std::string& name)>;
void set_program_starter(ProgramStarter starter);

// How the writer reaches the kernel log.
class KmsgSystem {
 public:
  virtual ~KmsgSystem() = default;
  // The kernel log opened for writing only; an invalid fd when it cannot be.
  [[nodiscard]] virtual OwnedFd open_kmsg() = 0;
  // How the fallback's `sudo` starts: through the program starter, or,
  // without one, looked up in PATH with the process's environment.
  // Nothing: there is no `sudo` to start.
  [[nodiscard]] virtual std::optional<ProgramStart> sudo_start();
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
