#include "support/tool_hold.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/base/fd.hpp"

namespace brannix::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto poll_interval = 20ms;

std::string os_error(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

std::string variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

// This call's number among the matching ones, counted under a lock: the
// calls of one run may come from several processes at once.
Result<int> count_call(const fs::path& dir) {
  const fs::path path = dir / "calls";
  const Fd counter(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!counter)
    return fail(os_error("open", path));
  int locked;
  do {
    locked = ::flock(counter.get(), LOCK_EX);
  } while (locked < 0 && errno == EINTR);
  if (locked < 0)
    return fail(os_error("flock", path));
  char text[32] = {};
  const ssize_t got = ::pread(counter.get(), text, sizeof text - 1, 0);
  if (got < 0)
    return fail(os_error("read", path));
  const int number = std::atoi(text) + 1;
  const std::string next = std::to_string(number);
  if (::ftruncate(counter.get(), 0) < 0 ||
      ::pwrite(counter.get(), next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()))
    return fail(os_error("write", path));
  return number;
}

// "held" holds the call's text and its process; written whole, then
// renamed into place, so a reader sees all of it or nothing.
Result<void> announce(const fs::path& dir, const std::string& call) {
  const fs::path fresh = dir / "held.new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out << call << "\n" << ::getpid() << "\n";
    if (!out.flush())
      return fail(fmt::format("write {}", fresh.string()));
  }
  if (::rename(fresh.c_str(), (dir / "held").c_str()) < 0)
    return fail(os_error("rename", fresh));
  return {};
}

}  // namespace

ToolHold::ToolHold(fs::path dir, HeldCall held) : dir_(std::move(dir)), held_(std::move(held)) {
  fs::create_directories(dir_);
  const fs::path gate = dir_ / "gate";
  if (::mkfifo(gate.c_str(), 0600) < 0)
    throw std::runtime_error(os_error("mkfifo", gate));
}

std::vector<std::pair<std::string, std::string>> ToolHold::environment() const {
  return {{std::string(hold_dir_variable), dir_.string()},
          {std::string(hold_call_variable), held_.call},
          {std::string(hold_occurrence_variable), std::to_string(held_.occurrence)}};
}

bool ToolHold::held() const {
  return fs::exists(dir_ / "held");
}

std::string ToolHold::held_call() const {
  std::ifstream in(dir_ / "held");
  std::string call;
  std::getline(in, call);
  return call;
}

pid_t ToolHold::held_pid() const {
  std::ifstream in(dir_ / "held");
  std::string call;
  pid_t pid = -1;
  std::getline(in, call);
  in >> pid;
  return pid;
}

Result<void> ToolHold::wait_until_held(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!held()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("no call matching \"{}\" (number {}) held within {} ms", held_.call, held_.occurrence,
                              timeout.count()));
    std::this_thread::sleep_for(poll_interval);
  }
  return {};
}

Result<void> ToolHold::release() const {
  const fs::path gate = dir_ / "gate";
  // Without a reader the open fails at once (ENXIO): nobody holds.
  const Fd writer(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!writer) {
    if (errno == ENXIO)
      return fail(fmt::format("no call waits at {}", gate.string()));
    return fail(os_error("open", gate));
  }
  // Its close is what the held call waits for.
  return {};
}

Result<void> hold_if_asked(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  const std::string dir_text = variable(hold_dir_variable);
  if (dir_text.empty() || argv.empty())
    return {};
  std::string call = fs::path(argv.front()).filename().string();
  for (std::size_t i = 1; i < argv.size(); ++i)
    call += " " + argv[i];
  if (::fnmatch(variable(hold_call_variable).c_str(), call.c_str(), 0) != 0)
    return {};
  const fs::path dir = dir_text;
  const int wanted = std::atoi(variable(hold_occurrence_variable).c_str());
  if (TRY(count_call(dir)) != (wanted > 0 ? wanted : 1))
    return {};

  // Open before the announcement: a writer that comes after it always
  // finds this reader. Non-blocking, so that the wait can be bounded: the
  // read end reports a hang-up only once a writer has come and gone.
  const fs::path gate = dir / "gate";
  const Fd reader(::open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader)
    return fail(os_error("open", gate));
  TRY_VOID(announce(dir, call));
  pollfd waiting{reader.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0)
    return fail(os_error("poll", gate));
  if (ready == 0)
    return fail(fmt::format("{}: the gate stayed closed for {} ms", call, bound.count()));
  return {};
}

}  // namespace brannix::test
