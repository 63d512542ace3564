/*
 * Runs one tool whole: spawn, output copied line by line, optional input feed, then wait.
 */
#include "core/base/process.hpp"

#include <utility>

#include "core/base/invariant.hpp"

namespace brannix {

Result<PipedRun> run_piped(const SpawnRequest& request, const LineSink& sink, const InputFeed& feed) {
  must(!feed || request.pipe_input, "run_piped: a feed needs a piped input");
  PipedChild started = TRY(spawn_piped(request));
  Result<void> fed;
  if (feed) {
    // Copied on its own thread, so the child's full output pipes never stall the feed.
    OutputCapture capture(std::move(started.output), std::move(started.errors), sink, &started.child);
    fed = feed(started.input.get());
    // The end of its input, also after a failed feed.
    started.input.reset();
    capture.finish();
  } else {
    // Without a feed the input closes at once, so the child sees its end.
    started.input.reset();
    copy_child_output(std::move(started.output), std::move(started.errors), sink, &started.child);
  }
  const ExitStatus status = TRY(started.child.wait());
  return PipedRun{status, std::move(fed)};
}

}  // namespace brannix
