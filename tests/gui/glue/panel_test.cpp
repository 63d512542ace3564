#include "gui/glue/panel.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <brannix-ui/kmsg.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/spawn.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

// No kernel log to open: the writer falls back to `sudo`, started as the
// library starts it.
class NoKernelLog final : public ui::KmsgSystem {
 public:
  ui::OwnedFd open_kmsg() override { return ui::OwnedFd(); }
};

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kernel log's `sudo` is found where every tool is and gets the
// environment every tool gets: the one the installer was started with,
// not the one the terminal UI changed afterwards (LC_ALL), and its PATH
// even where the installer's own has gone.
TEST(DisplayPrograms, StartAsTheInstallersTools) {
  test::TempDir dir("brannix-display-programs");
  const std::string d = dir.str();
  dir.write("bin/sudo", fmt::format("#!/bin/sh\n"
                                    "/usr/bin/env > {0}/environment\n"
                                    "printf '%s\\n' \"$@\" > {0}/arguments\n"
                                    "exec /bin/cat > {0}/log\n",
                                    d));
  ASSERT_EQ(::chmod((dir / "bin/sudo").c_str(), 0755), 0);
  const std::string kept_path = d + "/bin:/usr/bin:/bin";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("PATH", kept_path.c_str(), 1);
    ::setenv("BRANNIX_GIVEN", "as started", 1);
    ::unsetenv("LC_ALL");
    keep_spawn_environment();
    // What the installer's own environment becomes after the keep.
    ::setenv("LC_ALL", "C.utf8", 1);
    ::setenv("BRANNIX_GIVEN", "changed", 1);
    ::unsetenv("PATH");
    start_display_programs_as_tools();
    NoKernelLog system;
    {
      ui::KmsgWriter writer(system);
      writer.write_line("panel          DRM master granted after 300ms");
      if (writer.target() != ui::KmsgWriter::Target::Child)
        ::_exit(2);
    }  // closes the child's input and waits for it
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: sudo was not started";

  std::istringstream lines(file_text(d + "/environment"));
  std::vector<std::string> environment;
  for (std::string line; std::getline(lines, line);)
    environment.push_back(line);
  EXPECT_NE(std::find(environment.begin(), environment.end(), "PATH=" + kept_path), environment.end());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "BRANNIX_GIVEN=as started"), environment.end());
  EXPECT_EQ(std::find_if(environment.begin(), environment.end(),
                         [](const std::string& entry) { return entry.starts_with("LC_ALL="); }),
            environment.end());
  EXPECT_EQ(file_text(d + "/arguments"), "-n\nsh\n-c\ncat > /dev/kmsg\n");
  EXPECT_EQ(file_text(d + "/log"), "panel          DRM master granted after 300ms\n");
}

}  // namespace
}  // namespace brannix
