// The hold on one tool call, through the shim program: the named call
// waits at its gate until the test opens it, and every other call runs the
// real tool at once.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "core/base/spawn.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_hold.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ToolHoldShim : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_symlink(BRANNIX_DISK_TOOLS, bin / "echo");
  }

  // `echo` through the shim, with the hold's variables.
  SpawnRequest echo(std::vector<std::string> words, const ToolHold* hold = nullptr) const {
    SpawnRequest request;
    request.argv = {(bin / "echo").string()};
    request.argv.insert(request.argv.end(), words.begin(), words.end());
    request.environment.emplace_back("PATH", bin.string() + ":" + spawn_search_path());
    if (hold) {
      auto variables = hold->environment();
      request.environment.insert(request.environment.end(), variables.begin(), variables.end());
    }
    return request;
  }

  TempDir dir;
  fs::path bin = dir / "bin";
};

TEST_F(ToolHoldShim, RunsTheRealToolOfItsName) {
  const auto run = run_program(echo({"plain", "words"}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "plain words\n");
  EXPECT_EQ(run->status->code(), 0);
}

// The calls before the held one, and those that do not match, run at
// once; the held one runs only once the gate opens.
TEST_F(ToolHoldShim, HoldsTheNamedCallUntilTheGateOpens) {
  const ToolHold hold(dir / "hold", {.call = "echo b*", .occurrence = 2});
  for (const char* word : {"a", "b1", "c"}) {
    const auto run = run_program(echo({word}, &hold));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->output, std::string(word) + "\n");
  }
  EXPECT_FALSE(hold.held());

  auto held = std::async(std::launch::async, [&] { return run_program(echo({"b2", "x"}, &hold)); });
  ASSERT_TRUE(hold.wait_until_held(60s));
  EXPECT_EQ(hold.held_call(), "echo b2 x");
  // Still waiting at the gate: nothing has run.
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(hold.release());
  const auto run = held.get();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "b2 x\n");
  EXPECT_EQ(run->status->code(), 0);
  // Later calls pass.
  const auto later = run_program(echo({"b3"}, &hold));
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->output, "b3\n");
}

// A release finds out when nobody waits: before the call came, and after
// the held call was killed.
TEST_F(ToolHoldShim, AReleaseWithoutAHeldCallFails) {
  const ToolHold hold(dir / "hold", {.call = "echo *"});
  EXPECT_FALSE(hold.release());

  auto held = std::async(std::launch::async, [&] { return run_program(echo({"killed"}, &hold)); });
  ASSERT_TRUE(hold.wait_until_held(60s));
  ASSERT_EQ(::kill(hold.held_pid(), SIGKILL), 0);
  const auto run = held.get();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "");
  ASSERT_TRUE(run->status.has_value());
  EXPECT_EQ(run->status->signal(), SIGKILL);
  EXPECT_FALSE(hold.release());
}

TEST_F(ToolHoldShim, AGateLeftClosedEndsTheCallWithAnError) {
  const ToolHold hold(dir / "hold", {.call = "echo *"});
  // The program's bound is ten minutes: this call is held in-process,
  // with a short one.
  setenv(std::string(hold_dir_variable).c_str(), (dir / "hold").c_str(), 1);
  setenv(std::string(hold_call_variable).c_str(), "echo *", 1);
  setenv(std::string(hold_occurrence_variable).c_str(), "1", 1);
  const auto held = hold_if_asked({"echo", "never"}, 100ms);
  unsetenv(std::string(hold_dir_variable).c_str());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "echo never: the gate stayed closed for 100 ms");
  EXPECT_TRUE(hold.held());
}

}  // namespace
}  // namespace brannix::test
