// The helper programs of the tests, as a newcomer runs them by hand: each
// answers --help with its usage and refuses an option it does not know,
// without making anything of it (a folder named after the option).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;

struct Helper {
  const char* name;     // what the usage begins with after "usage: "
  std::string program;  // the path it is started by
};

void PrintTo(const Helper& helper, std::ostream* out) {
  *out << helper.name;
}

std::vector<Helper> helpers() {
  return {
      {"gui_page_snapshots", BRANNIX_GUI_PAGE_SNAPSHOTS},
      {"gui_snapshot_demo", BRANNIX_GUI_SNAPSHOT_DEMO},
      {"brannix-bundle-fixture", BRANNIX_BUNDLE_FIXTURE},
      {"brannix-http-serve", BRANNIX_HTTP_SERVE},
      {"brannix-tui-host", BRANNIX_TUI_HOST},
      {"brannix-exit-status", BRANNIX_EXIT_STATUS},
      // Called by the name of the tool it stands in for.
      {"partprobe", "partprobe"},
  };
}

class HelperProgram : public ::testing::TestWithParam<Helper> {
 protected:
  // Runs the helper with `arguments` in an empty folder, the snapshots
  // sent into it too; the folder must stay empty.
  ProgramRun run(const std::vector<std::string>& arguments) {
    std::string program = GetParam().program;
    if (program == "partprobe") {
      program = (tools.path() / "partprobe").string();
      if (!fs::is_symlink(program))
        fs::create_symlink(BRANNIX_DISK_TOOLS, program);
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto done =
        run_program(SpawnRequest{.argv = argv,
                                 .environment = {{"BRANNIX_SNAPSHOT_DIR", (work.path() / "snapshots").string()}},
                                 .working_directory = work.str()});
    EXPECT_TRUE(done) << done.error();
    EXPECT_TRUE(fs::is_empty(work.path())) << "it made something of " << arguments.front();
    return done ? *done : ProgramRun{};
  }

  TempDir work{"brannix-helper"};
  TempDir tools{"brannix-helper-tools"};
};

TEST_P(HelperProgram, AnswersHelpWithItsUsage) {
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const ProgramRun done = run({help});
    ASSERT_TRUE(done.status);
    EXPECT_EQ(done.status->code(), 0) << done.errors;
    EXPECT_TRUE(done.output.starts_with(std::string("usage: ") + GetParam().name)) << done.output;
    EXPECT_EQ(done.errors, "");
  }
}

TEST_P(HelperProgram, RefusesAnUnknownOption) {
  const ProgramRun done = run({"--snapshot-dir"});
  ASSERT_TRUE(done.status);
  EXPECT_FALSE(done.status->success());
  EXPECT_NE(done.errors.find("--snapshot-dir"), std::string::npos) << done.errors;
  EXPECT_NE(done.errors.find("usage: "), std::string::npos) << done.errors;
  EXPECT_EQ(done.output, "");
}

INSTANTIATE_TEST_SUITE_P(Helpers, HelperProgram, ::testing::ValuesIn(helpers()), [](const auto& info) {
  std::string name = info.param.name;
  std::erase(name, '-');
  return name;
});

}  // namespace
}  // namespace brannix::test
