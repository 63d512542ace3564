// The namespace eMMC's tools, called by their names through links first
// on PATH (support/namespace_emmc.hpp):
//   `partprobe`, `udevadm`  the test's stand-ins (this machine has neither,
//                           and its kernel makes no partition nodes for
//                           loop devices);
//   every other name        the real tool of that name further on PATH,
//                           run in this process's place.
// Any of them first holds when the test asked for a hold on this call
// (support/tool_hold.hpp).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/spawn.hpp"
#include "helper_arguments.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/tool_hold.hpp"

namespace {

namespace fs = std::filesystem;

int stand_in(const std::string& tool, const std::vector<std::string>& args) {
  using namespace brannix;
  const std::string state = test::handed_over(test::emmc_state_variable);
  if (state.empty()) {
    std::fprintf(stderr, "%s: %s is not set\n", tool.c_str(), std::string(test::emmc_state_variable).c_str());
    return 2;
  }
  std::vector<std::string> call = args;
  call.front() = tool;
  test::record_tool_call(state, call);
  if (tool == "udevadm")
    return args.size() == 2 && args[1] == "settle" ? 0 : 1;
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: partprobe DEVICE\n");
    return 1;
  }
  return test::answer_partprobe(state, args[1]);
}

// The first `tool` on PATH that is not a link to this program.
std::string real_tool(const std::string& tool) {
  std::error_code error;
  const fs::path self = fs::canonical("/proc/self/exe", error);
  std::istringstream dirs(brannix::spawn_search_path());
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty())
      continue;
    const fs::path candidate = fs::path(dir) / tool;
    if (::access(candidate.c_str(), X_OK) != 0)
      continue;
    if (fs::canonical(candidate, error) == self)
      continue;
    return candidate.string();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string tool = fs::path(args.front()).filename().string();
  const bool stands_in = tool == "partprobe" || tool == "udevadm";
  if (stands_in) {
    constexpr std::string_view usage =
        "usage: partprobe DEVICE | udevadm settle\n"
        "  brannix-disk-tools called through a link by one of those names: the stand-in\n"
        "  of that tool in the namespace eMMC named by BRANNIX_TEST_EMMC_STATE\n";
    // Either stand-in takes one argument.
    if (const auto answered =
            brannix::test::answer_arguments({argv + 1, static_cast<std::size_t>(argc - 1)}, 1, tool, usage, 1))
      return *answered;
  }
  if (auto held = brannix::test::hold_if_asked(args); !held) {
    std::fprintf(stderr, "%s: hold: %s\n", tool.c_str(), held.error().c_str());
    return 1;
  }
  if (stands_in)
    return stand_in(tool, args);
  const std::string real = real_tool(tool);
  if (real.empty()) {
    std::fprintf(stderr, "%s: not found on PATH beyond its shim\n", tool.c_str());
    return 127;
  }
  ::execv(real.c_str(), argv);
  std::fprintf(stderr, "%s: exec %s: %s\n", tool.c_str(), real.c_str(), std::strerror(errno));
  return 126;
}
