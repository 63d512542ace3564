#pragma once

// Running external tools: the start of a tool (spawn.hpp), the stop that
// ends it (stop.hpp), the copy of its output (output_copy.hpp), how it
// ended (exit_status.hpp), and one whole run of a tool with all of them.

#include <functional>

#include "core/base/exit_status.hpp"
#include "core/base/output_copy.hpp"
#include "core/base/result.hpp"
#include "core/base/spawn.hpp"
#include "core/base/stop.hpp"

namespace brannix {

// Feeds a child's standard input (the write end of its pipe).
using InputFeed = std::function<Result<void>(int input)>;

struct PipedRun {
  ExitStatus status;
  Result<void> fed;  // the feed's own result; success without a feed
};

// One whole run: spawn_piped, both output streams copied into `sink`
// (copy_child_output watching the child) while `feed` (given only with
// pipe_input) writes the input on the calling thread; the input is closed
// when the feed returns. The run ends with the child: what it left
// running in its group is killed then, and its status is the run's. The
// child itself is killed only by the request's stop.
// Errors: "spawn `{}`: {}", "wait `{}`: {}".
[[nodiscard]] Result<PipedRun> run_piped(const SpawnRequest& request, const LineSink& sink, const InputFeed& feed = {});

}  // namespace brannix
