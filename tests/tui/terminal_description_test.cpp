// The terminal description the frontend asks for before the toolkit
// starts, in a private mount namespace whose terminfo directories are
// empty, as in an initramfs that holds none: where the toolkit's own set-up
// would abort, the check names the terminal and where it looked.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"
#include "tui/terminal.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

constexpr const char* system_dirs[] = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};

// "{0}" in a variable's value and in the error stands for the row's own
// fixture directory.
struct DescriptionRow {
  std::string name;
  std::vector<std::pair<std::string, std::string>> environment;
  // Entries below the fixture directory ("l/linux", ".terminfo/l/linux").
  std::vector<std::string> entries;
  std::string error;  // empty: a description is found
};

void PrintTo(const DescriptionRow& row, std::ostream* out) {
  *out << row.name;
}

// A system entry's bytes, read before the system directories are covered.
std::optional<std::string> system_entry(const std::string& name) {
  for (const char* dir : system_dirs) {
    std::ifstream in(fmt::format("{}/{}/{}", dir, name.substr(0, 1), name), std::ios::binary);
    if (in)
      return std::string(std::istreambuf_iterator<char>(in), {});
  }
  return std::nullopt;
}

// The check in a child with exactly the row's variables (the library
// keeps what it found): its error, or empty when it found one.
std::string check_in_child(const DescriptionRow& row, const fs::path& fixture) {
  int ends[2];
  if (::pipe(ends) != 0)
    return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    for (const char* name : {"TERM", "TERMINFO", "TERMINFO_DIRS"})
      ::unsetenv(name);
    ::setenv("HOME", "/nonexistent", 1);
    for (const auto& [name, value] : row.environment)
      ::setenv(name.c_str(), fmt::format(fmt::runtime(value), fixture.string()).c_str(), 1);
    const auto found = find_terminal_description();
    const std::string text = found ? "" : found.error();
    (void)!::write(ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

class TerminalDescription : public ::testing::TestWithParam<DescriptionRow> {};

TEST_P(TerminalDescription, IsFoundOrNamedWithWhereItWasLookedFor) {
  const DescriptionRow& row = GetParam();
  if (!test::in_private_mount_namespace()) {
    if (const std::string why = test::mount_namespaces_unavailable(); !why.empty())
      GTEST_SKIP() << why;
    test::rerun_in_private_mount_namespace();
    return;
  }
  const test::TempDir fixture("brannix-terminfo");
  for (const std::string& entry : row.entries) {
    const std::string name = fs::path(entry).filename().string();
    const auto bytes = system_entry(name);
    ASSERT_TRUE(bytes) << "no system terminfo entry " << name;
    fixture.write(entry, *bytes);
  }
  for (const char* dir : system_dirs) {
    if (!fs::is_directory(dir))
      continue;
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0) << dir;
  }

  EXPECT_EQ(check_in_child(row, fixture.path()), fmt::format(fmt::runtime(row.error), fixture.str()));
}

constexpr const char* system_list = "/etc/terminfo, /lib/terminfo, /usr/share/terminfo";

INSTANTIATE_TEST_SUITE_P(
    Roots, TerminalDescription,
    ::testing::Values(
        DescriptionRow{"NoneAnywhere",
                       {{"TERM", "linux"}},
                       {},
                       fmt::format("no terminal description for TERM=linux or vt100 (looked in "
                                   "/nonexistent/.terminfo, {})",
                                   system_list)},
        DescriptionRow{"TheTerminalsOwn", {{"TERM", "linux"}, {"TERMINFO", "{0}"}}, {"l/linux"}, ""},
        // The toolkit falls back to vt100 for a terminal it does not know.
        DescriptionRow{"Vt100ForAnUnknownTerminal", {{"TERM", "brannix-unknown"}, {"TERMINFO", "{0}"}}, {"v/vt100"}, ""},
        DescriptionRow{"OnlyAnotherTerminals",
                       {{"TERM", "vt220"}, {"TERMINFO", "{0}"}},
                       {"l/linux"},
                       fmt::format("no terminal description for TERM=vt220 or vt100 (looked in {{0}}, "
                                   "/nonexistent/.terminfo, {})",
                                   system_list)},
        DescriptionRow{"TermUnset",
                       {{"TERMINFO", "{0}"}},
                       {"l/linux"},
                       fmt::format("no terminal description for vt100 (TERM unset; looked in {{0}}, "
                                   "/nonexistent/.terminfo, {})",
                                   system_list)},
        DescriptionRow{"TermUnsetIsVt100", {{"TERMINFO", "{0}"}}, {"v/vt100"}, ""},
        // HOME=/ as the kernel passes it to init.
        DescriptionRow{"TheListsOfTheEnvironment",
                       {{"TERM", "linux"}, {"HOME", "/"}, {"TERMINFO_DIRS", "{0}/a:/lib/terminfo:{0}/b"}},
                       {},
                       fmt::format("no terminal description for TERM=linux or vt100 (looked in /.terminfo, "
                                   "{{0}}/a, /lib/terminfo, {{0}}/b, /etc/terminfo, /usr/share/terminfo)")},
        DescriptionRow{"TheHomeDirectorys", {{"TERM", "linux"}, {"HOME", "{0}"}}, {".terminfo/l/linux"}, ""},
        DescriptionRow{"AControlCharacterInTerm",
                       {{"TERM", "bad\033[2Jterm"}},
                       {},
                       fmt::format("no terminal description for TERM=bad\uFFFD[2Jterm or vt100 (looked in "
                                   "/nonexistent/.terminfo, {})",
                                   system_list)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
