// The look for another live installer, against real processes: copies,
// links and replacements of one executable file (a small program that
// runs the look) started beside the one that looks.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/namespace_emmc.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program started with its standard input a pipe of the test's: it
// runs until that input ends (end()), and is reaped at its drop.
class Running {
 public:
  explicit Running(const std::vector<std::string>& argv) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
      throw std::runtime_error(fmt::format("pipe2: {}", std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
    if (error != 0)
      throw std::runtime_error(fmt::format("spawn {}: {}", argv[0], std::strerror(error)));
    // Started once the kernel shows it running the program.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const fs::path exe = fmt::format("/proc/{}/exe", pid_);
    std::error_code ignored;
    while (fs::read_symlink(exe, ignored) != fs::path(argv[0])) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error(fmt::format("{} did not start within 10 s", argv[0]));
      std::this_thread::sleep_for(5ms);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    end();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Its input ends; it ends too, and stays a zombie until the drop.
  void end() {
    if (input_ >= 0)
      ::close(input_);
    input_ = -1;
  }
  [[nodiscard]] bool wait_until_ended() const {
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (waited < 0 && errno == EINTR);
    return waited == 0;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// What may run beside the one that looks.
enum class Beside {
  Nothing,
  TheSameFileUnderAnotherName,  // a hard link: the same device and inode
  AnEndedOne,                   // a zombie of the same file
  AnotherProgramOfTheName,      // another executable at a path of that name
  AReplacedOne,                 // started from the path before a new file took it
  ItsOwnChild,                  // a child of the one that looks, before any exec
};

struct LookCase {
  const char* name;
  Beside beside;
  bool counted;
};

void PrintTo(const LookCase& c, std::ostream* out) {
  *out << c.name;
}

class InstallerLook : public testing::TestWithParam<LookCase> {
 protected:
  test::TempDir dir{"brannix-installer-look"};

  // A copy of the look program at `relative` (a file of its own).
  fs::path copy_of_the_program(std::string_view relative) {
    const fs::path path = dir / relative;
    fs::create_directories(path.parent_path());
    fs::copy_file(BRANNIX_INSTALLER_LOOK, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0755));
    return path;
  }
};

// Only a process that runs the looker's executable file, or a file that
// was at its path before it was replaced, is another installer; the
// looker itself, its own children, ended processes and a name alone are
// not.
TEST_P(InstallerLook, CountsOnlyAnotherProcessOfItsExecutable) {
  const LookCase& c = GetParam();
  fs::path looker = copy_of_the_program("installer/brannixos-installer");
  std::optional<Running> other;
  switch (c.beside) {
    case Beside::Nothing:
    case Beside::ItsOwnChild:
      break;
    case Beside::TheSameFileUnderAnotherName: {
      const fs::path link = dir / "elsewhere/brannixos-installer";
      fs::create_directories(link.parent_path());
      fs::create_hard_link(looker, link);
      other.emplace(std::vector<std::string>{link.string(), "wait"});
      break;
    }
    case Beside::AnEndedOne:
      other.emplace(std::vector<std::string>{looker.string(), "wait"});
      other->end();
      ASSERT_TRUE(other->wait_until_ended());
      break;
    case Beside::AnotherProgramOfTheName: {
      // `cat` waits for its input to end, as the look program's wait does.
      const fs::path named = dir / "elsewhere/brannixos-installer";
      fs::create_directories(named.parent_path());
      fs::copy_file("/bin/cat", named);
      fs::permissions(named, fs::perms(0755));
      other.emplace(std::vector<std::string>{named.string()});
      break;
    }
    case Beside::AReplacedOne:
      other.emplace(std::vector<std::string>{looker.string(), "wait"});
      fs::remove(looker);
      looker = copy_of_the_program("installer/brannixos-installer");
      break;
  }
  const auto seen = test::tool_output({looker.string(), c.beside == Beside::ItsOwnChild ? "look-beside-child" : "look"});
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, c.counted ? fmt::format("{}\n", other->pid()) : "none\n");
}

INSTANTIATE_TEST_SUITE_P(Processes, InstallerLook,
                         ::testing::Values(LookCase{"Nothing", Beside::Nothing, false},
                                           LookCase{"TheSameFileUnderAnotherName",
                                                    Beside::TheSameFileUnderAnotherName, true},
                                           LookCase{"AnEndedOne", Beside::AnEndedOne, false},
                                           LookCase{"AnotherProgramOfTheName", Beside::AnotherProgramOfTheName,
                                                    false},
                                           LookCase{"AReplacedOne", Beside::AReplacedOne, true},
                                           LookCase{"ItsOwnChild", Beside::ItsOwnChild, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix
