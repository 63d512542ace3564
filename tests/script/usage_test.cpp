// The project's commands as a newcomer first tries them: --help (or -h)
// prints the usage and does nothing else, and an argument they do not know
// is refused with the usage, before any work (no package check, no
// configure, no build, no sample sources).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;

// Base fixture: runs one script from the source tree in a fresh temporary folder and checks that
// the run leaves that folder empty.
class ScriptRun : public ::testing::Test {
 protected:
  // The script with `arguments`, every folder it would work in below an
  // empty one, in a PID namespace of its own so that a script that starts
  // its work after all is ended whole at the deadline.
  ProgramRun run(const std::string& script, const std::vector<std::string>& arguments) {
    // The script is started by its absolute path under the source tree, such as
    // BRANNIX_SOURCE_DIR/script/fuzz, ahead of the given arguments.
    std::vector<std::string> argv = {std::string(BRANNIX_SOURCE_DIR) + "/script/" + script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Maps a folder name to a path inside work, so each *_DIR variable points at a folder that
    // does not exist yet.
    const auto folder = [&](const char* name) { return (work.path() / name).string(); };
    // A 20-second deadline; a script still running then comes back without a status, which callers
    // assert on.
    auto done = run_program(SpawnRequest{.argv = argv,
                                         .environment = {{"BUILD_DIR", folder("build")},
                                                         {"ASAN_BUILD_DIR", folder("build-asan")},
                                                         {"TSAN_BUILD_DIR", folder("build-tsan")},
                                                         {"BOARD_BUILD_DIR", folder("build-aarch64")},
                                                         {"DEMO_DIR", folder("demo")}},
                                         .working_directory = work.str(),
                                         .own_pid_namespace = true},
                            std::chrono::seconds(20));
    // If the script cannot be started at all, the spawn error is reported here.
    EXPECT_TRUE(done) << done.error();
    // Any build, demo or other output would land in work, so a folder that is not empty means the
    // script began work. This is checked after every run, including each run of a loop.
    EXPECT_TRUE(fs::is_empty(work.path())) << "it made something of " << testing::PrintToString(arguments);
    // Without a result, a default-constructed ProgramRun is handed back so that callers still get
    // a value to assert on.
    return done ? *done : ProgramRun{};
  }

  // A fixture member, so each test starts from its own empty folder.
  TempDir work{"brannix-script-usage"};
};

class ScriptUsage : public ScriptRun, public ::testing::WithParamInterface<std::string> {
 protected:
  // Binds the script name to the test parameter, such as "demo".
  ProgramRun run(const std::vector<std::string>& arguments) { return ScriptRun::run(GetParam(), arguments); }
};

TEST_P(ScriptUsage, AnswersHelpWithItsUsage) {
  // Both spellings must behave the same; SCOPED_TRACE tags each failure with the spelling being
  // run.
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const ProgramRun done = run({help});
    ASSERT_TRUE(done.status) << "still running at the deadline: " << done.output << done.errors;
    EXPECT_EQ(done.status->code(), 0) << done.errors;
    // The usage goes to standard output, opens with the script's own path (for example "usage:
    // script/test "), and must list the help option itself.
    EXPECT_TRUE(done.output.starts_with("usage: script/" + GetParam() + " ")) << done.output;
    EXPECT_NE(done.output.find("-h, --help"), std::string::npos) << done.output;
    EXPECT_EQ(done.errors, "");
  }
}

// The name generator turns each parameter into the test name's suffix, such as .../test.
INSTANTIATE_TEST_SUITE_P(Commands, ScriptUsage, ::testing::Values("test", "demo", "fuzz"),
                         [](const auto& info) { return std::string(info.param); });

// The two commands of the README take options alone.
using ScriptOptions = ScriptUsage;

TEST_P(ScriptOptions, RefusesAnUnknownArgumentBeforeAnyWork) {
  // Each vector holds one argument, so front() is the one refused. "--help-me" shows that a word
  // merely starting like --help is not taken for it, and "quick" is a bare word.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--help-me"}, std::vector<std::string>{"quick"}}) {
    SCOPED_TRACE(arguments.front());
    const ProgramRun done = run(arguments);
    ASSERT_TRUE(done.status) << "still running at the deadline: " << done.output << done.errors;
    // Exit code 2 for a refusal, against 0 for help.
    EXPECT_EQ(done.status->code(), 2) << done.errors;
    // The first line of standard error names the script and the argument, as in "script/demo:
    // unknown argument: quick". The usage may follow anywhere after it, and standard output stays
    // empty.
    EXPECT_TRUE(done.errors.starts_with("script/" + GetParam() + ": unknown argument: " + arguments.front() + "\n"))
        << done.errors;
    EXPECT_NE(done.errors.find("usage: script/" + GetParam() + " "), std::string::npos) << done.errors;
    EXPECT_EQ(done.output, "");
  }
}

// script/fuzz is left out: it takes a target as a bare word, so its refusals are checked by
// FuzzRefusals.
INSTANTIATE_TEST_SUITE_P(Commands, ScriptOptions, ::testing::Values("test", "demo"),
                         [](const auto& info) { return std::string(info.param); });

// script/fuzz takes a target of fuzz/ and a number of seconds.
TEST_F(ScriptRun, FuzzListsEveryTargetAndItsDefaultTime) {
  const ProgramRun done = run("fuzz", {"--help"});
  ASSERT_TRUE(done.status) << "still running at the deadline: " << done.output << done.errors;
  // SECONDS must end one line and "(default 600)" must open the next.
  EXPECT_NE(done.output.find("SECONDS\n(default 600)"), std::string::npos) << done.output;
  std::size_t targets = 0;
  // The expected targets come from the fuzz folder itself. Each .cpp file except replay_main.cpp
  // counts, and its stem must stand on its own line indented two spaces; json_manifest.cpp, for
  // example, must appear as "\n  json_manifest\n".
  for (const auto& entry : fs::directory_iterator(fs::path(BRANNIX_SOURCE_DIR) / "fuzz")) {
    const fs::path name = entry.path().filename();
    if (name.extension() != ".cpp" || name == "replay_main.cpp")
      continue;
    ++targets;
    EXPECT_NE(done.output.find("\n  " + name.stem().string() + "\n"), std::string::npos) << name << "\n"
                                                                                           << done.output;
  }
  // Keeps the check from passing when no targets are found.
  EXPECT_GT(targets, 0u);
}

// One refusal row; PrintTo prints only its name, which also serves as the test name.
struct FuzzRefusal {
  const char* name;
  std::vector<std::string> arguments;
  std::string first_line;  // of standard error; empty: the usage itself
};

void PrintTo(const FuzzRefusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

class FuzzRefusals : public ScriptRun, public ::testing::WithParamInterface<FuzzRefusal> {};

TEST_P(FuzzRefusals, RefusesWithTheUsageBeforeAnyWork) {
  const FuzzRefusal& row = GetParam();
  const ProgramRun done = run("fuzz", row.arguments);
  ASSERT_TRUE(done.status) << "still running at the deadline: " << done.output << done.errors;
  EXPECT_EQ(done.status->code(), 2) << done.errors;
  const std::string usage = "usage: script/fuzz TARGET [SECONDS]\n";
  // With first_line empty, standard error must open with the usage. Otherwise it must open with
  // that line and then the usage, as in "script/fuzz: unknown target: quick\nusage: script/fuzz
  // TARGET [SECONDS]\n".
  EXPECT_TRUE(done.errors.starts_with(row.first_line.empty() ? usage : row.first_line + "\n" + usage))
      << done.errors;
  EXPECT_EQ(done.output, "");
}

// "3x" is refused as an argument rather than taken as seconds, and a third word after valid
// seconds is refused too.
INSTANTIATE_TEST_SUITE_P(
    Rows, FuzzRefusals,
    ::testing::Values(FuzzRefusal{"NoArgument", {}, ""},
                      FuzzRefusal{"AnOption", {"--bogus"}, "script/fuzz: unknown argument: --bogus"},
                      FuzzRefusal{"AnUnknownTarget", {"quick"}, "script/fuzz: unknown target: quick"},
                      FuzzRefusal{"SecondsThatAreNoNumber", {"json_manifest", "3x"},
                                  "script/fuzz: unknown argument: 3x"},
                      FuzzRefusal{"ArgumentsBeyondTheSeconds", {"json_manifest", "30", "more"},
                                  "script/fuzz: unknown argument: more"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix::test
