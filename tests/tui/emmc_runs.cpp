#include "tui/emmc_runs.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/namespace_emmc.hpp"
#include "support/processes.hpp"
#include "support/tool_hold.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto poll_interval = 50ms;

std::optional<RunEnd> parse_end(const std::string& line) {
  char kind[8] = {};
  int value = 0;
  int left = 0;
  if (std::sscanf(line.c_str(), "%7s %d left %d", kind, &value, &left) != 3)
    return std::nullopt;
  RunEnd end;
  end.left = left;
  if (std::string_view(kind) == "exit")
    end.code = value;
  else if (std::string_view(kind) == "signal")
    end.signal = value;
  else
    return std::nullopt;
  return end;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace

void EmmcRuns::start(const EmmcRunsStart& start) {
  fixture_cache_ = start.fixture_cache;
  const std::string files = start.join ? "joined-" : "";
  ends_ = board_.dir() / (files + "ends");
  errors_ = board_.dir() / (files + "errors");
  // A PID namespace of the runs' own: installers of other tests are
  // never seen as live ones beside these.
  std::vector<std::string> argv = {BRANNIX_TUI_HOST, "--emmc", "--own-pids", "--runs", std::to_string(start.runs),
                                   "--ends",         ends_.string(), "--errors", errors_.string()};
  joined_ = start.join != nullptr;
  if (start.join)
    argv.insert(argv.end(), {"--join", std::to_string(start.join->host_pid())});
  if (start.join && start.own_network)
    argv.push_back("--own-network");
  else
    argv.insert(argv.end(), {"--device-tree", (board_.dir() / "device-tree").string()});
  if (!start.run_size.empty() && !start.join)
    argv.insert(argv.end(), {"--run-size", start.run_size});
  for (const auto& [name, value] : start.first_run_environment)
    argv.insert(argv.end(), {"--first-run-env", name + "=" + value});
  argv.insert(argv.end(), {"--", BRANNIX_INSTALLER, "--tui", "--no-ufs-check"});
  std::vector<std::string> catalog = board_.catalog_options();
  if (!fixture_cache_) {
    const auto option = std::find(catalog.begin(), catalog.end(), "--cache-dir");
    if (option != catalog.end())
      catalog.erase(option, option + 2);
  }
  if (start.automount)
    std::erase(catalog, "--no-automount");
  argv.insert(argv.end(), catalog.begin(), catalog.end());
  argv.insert(argv.end(), start.arguments.begin(), start.arguments.end());
  auto started = TmuxSession::start({.argv = std::move(argv),
                                     .columns = start.columns,
                                     .rows = start.rows,
                                     .term = "vt100",
                                     .environment = emmc_.handover()});
  if (!started) {
    lost = true;
    ADD_FAILURE() << started.error();
    return;
  }
  session.emplace(std::move(*started));
  wait_for_ready();
}

std::string EmmcRuns::errors() const {
  std::ifstream in(errors_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void EmmcRuns::wait_for_ready() {
  shows("Phase   : ready");
}

void EmmcRuns::choose_target(std::string_view row) {
  keys({"Down", "Enter"});
  shows(row);
  keys({"Enter"});
  shows(fmt::format("Target  : {}", row.substr(0, row.find(' '))));
  keys({"Up"});
}

void EmmcRuns::refresh() {
  keys({"M-r"});
}

void EmmcRuns::start_install() {
  keys({"M-i"});
  // The install runs on while its view keeps changing: waiting for that
  // screen to hold still would let the first log lines scroll away.
  sees("Phase : ", screen_wait_default);
}

void EmmcRuns::wait_for_log(std::string_view text) {
  // The line is a moment of the install: act at its first sight, before
  // it scrolls away or the install moves on.
  sees(text, install_wait);
}

void EmmcRuns::wait_for_hold(const ToolHold& hold) {
  if (lost)
    return;
  const auto deadline = std::chrono::steady_clock::now() + install_wait;
  for (int round = 0; !hold.held(); ++round) {
    // Now and then: has the install or the run ended without the call?
    if (round % 20 == 0) {
      const std::string screen = session->screen().value_or("");
      const bool ended = screen.find("Phase : done") != std::string::npos ||
                         screen.find("Phase : failed") != std::string::npos || !lines_of(ends_).empty();
      if (ended || std::chrono::steady_clock::now() >= deadline) {
        lost = true;
        ADD_FAILURE() << "the call \"" << hold.call().call << "\" (number " << hold.call().occurrence
                      << ") never held; the screen:\n"
                      << screen;
        return;
      }
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

void EmmcRuns::wait_for_frontend_end() {
  // The main list's heading is on every screen of the terminal UI.
  hides("Selections");
}

void EmmcRuns::wait_for_errors(std::string_view text) {
  if (lost)
    return;
  const auto deadline = std::chrono::steady_clock::now() + screen_wait_default;
  while (errors().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) {
      lost = true;
      ADD_FAILURE() << "standard error never held \"" << text << "\"; it holds:\n" << errors();
      return;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

void EmmcRuns::sees(std::string_view text, std::chrono::milliseconds timeout) {
  checked([&] { return session->wait_for_passing(text, timeout); });
}

std::string EmmcRuns::wait_for_install_end() {
  return shows_install_end();
}

void EmmcRuns::quit() {
  keys({"q"});
}

std::vector<pid_t> EmmcRuns::host_child_pids() const {
  std::vector<pid_t> pids;
  if (!session)
    return pids;
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", host_pid()));
  for (pid_t child = 0; children >> child;)
    pids.push_back(child);
  return pids;
}

// The host waits for every process of a run (it is their subreaper)
// before it records the run's end: those it still waits for.
std::string EmmcRuns::host_children() const {
  if (!session)
    return "none";
  std::string shown;
  for (const pid_t child : host_child_pids()) {
    std::ifstream comm(fmt::format("/proc/{}/comm", child));
    std::string name;
    std::getline(comm, name);
    shown += fmt::format("{}{} ({})", shown.empty() ? "" : ", ", child, name);
  }
  return shown.empty() ? "none" : shown;
}

void EmmcRuns::stop() {
  // What a run left comes back to the host as its parent dies, one
  // generation after the other.
  for (int round = 0; round < 20; ++round) {
    const std::vector<pid_t> left = host_child_pids();
    if (left.empty())
      break;
    for (const pid_t pid : left)
      kill_process(pid);
    for (const pid_t pid : left)
      (void)process_ends_within(pid, 5s);
  }
  session.reset();
}

namespace {

// The first child of `pid`; -1 when it has none.
pid_t first_child(pid_t pid) {
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", pid));
  pid_t child = -1;
  if (!(children >> child))
    return -1;
  return child;
}

}  // namespace

pid_t EmmcRuns::host_pid() const {
  if (!session)
    return -1;
  // The session's own process waits for the host, the first process of
  // the runs' PID namespace; a joined one starts the runs itself.
  return joined_ ? session->pid() : first_child(session->pid());
}

pid_t EmmcRuns::installer_pid() const {
  const pid_t host = host_pid();
  return host > 0 ? first_child(host) : -1;
}

pid_t EmmcRuns::installer_pid_inside() const {
  const pid_t pid = installer_pid();
  if (pid <= 0)
    return -1;
  // "NSpid:" lists its numbers from the outermost namespace in.
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("NSpid:")) {
      const auto last = line.find_last_of(" \t");
      return static_cast<pid_t>(std::stol(line.substr(last + 1)));
    }
  return -1;
}

void EmmcRuns::kill_installer(int signal_number) {
  const pid_t pid = installer_pid();
  if (pid <= 0) {
    lost = true;
    ADD_FAILURE() << "no installer is running";
    return;
  }
  if (::kill(pid, signal_number) != 0) {
    lost = true;
    ADD_FAILURE() << "kill " << pid << ": " << std::strerror(errno);
  }
}

std::optional<RunEnd> EmmcRuns::wait_for_run_end(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<std::string> lines = lines_of(ends_);
    if (lines.size() >= count) {
      auto end = parse_end(lines[count - 1]);
      if (!end)
        ADD_FAILURE() << "unreadable end record: " << lines[count - 1];
      return end;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lost = true;
      ADD_FAILURE() << "run " << count << " did not end within " << timeout.count()
                    << " ms; the host's children still running: " << host_children() << "; the screen:\n"
                    << (session ? session->screen().value_or("") : "");
      return std::nullopt;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

Result<PaneEnd> EmmcRuns::wait_for_end() {
  if (!session)
    return fail("no session");
  return session->wait_for_end();
}

std::vector<std::string> EmmcRuns::namespace_mounts() const {
  std::vector<std::string> points;
  if (!session)
    return points;
  std::ifstream in(fmt::format("/proc/{}/mountinfo", host_pid()));
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point ...
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (fields >> id >> parent >> numbers >> root >> point)
      points.push_back(point);
  }
  return points;
}

std::vector<std::string> EmmcRuns::mounts_below(std::string_view path) const {
  std::vector<std::string> points = namespace_mounts();
  std::erase_if(points, [&](const std::string& point) {
    return point != path && !(point.starts_with(path) && point[path.size()] == '/');
  });
  return points;
}

fs::path EmmcRuns::namespace_path(std::string_view path) const {
  return fs::path(fmt::format("/proc/{}/root", host_pid())) / fs::path(path).relative_path();
}

fs::path EmmcRuns::cache_dir() const {
  return fixture_cache_ ? board_.dir() / "cache" : namespace_path("/run/brannixos-cache");
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    if (!it->is_directory(error))
      // Lexically: relative() resolves links, and a directory reached
      // through /proc/<pid>/root resolves to another path than its files.
      files.push_back(it->path().lexically_relative(dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace brannix::test
