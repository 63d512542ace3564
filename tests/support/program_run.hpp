#pragma once

// Runs a program to its end and keeps what it wrote to each stream, for
// tests that check a built executable's output byte for byte.

#include <chrono>
#include <optional>
#include <string>

#include "core/base/process.hpp"
#include "core/base/result.hpp"

namespace brannix::test {

struct ProgramRun {
  std::string output;  // standard output
  std::string errors;  // standard error
  // How it ended; absent when it was still running at the deadline and
  // was killed.
  std::optional<ExitStatus> status;
};

// Standard input is the null device unless the request pipes it (then it
// is closed at once). Each stream is kept up to 1 MiB; the rest is read
// and dropped.
[[nodiscard]] Result<ProgramRun> run_program(const SpawnRequest& request,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace brannix::test
