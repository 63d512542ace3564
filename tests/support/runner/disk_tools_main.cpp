// The test stand-ins for `partprobe` and `udevadm` (this machine has
// neither, and its kernel makes no partition nodes for loop devices):
// called by those names through links first on PATH, inside the
// namespace eMMC of support/namespace_emmc.hpp.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "helper_arguments.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"

int main(int argc, char** argv) {
  using namespace brannix;
  constexpr std::string_view usage =
      "usage: partprobe DEVICE | udevadm settle\n"
      "  brannix-disk-tools called through a link by one of those names: the stand-in\n"
      "  of that tool in the namespace eMMC named by BRANNIX_TEST_EMMC_STATE\n";
  const std::vector<std::string> args(argv, argv + argc);
  const std::string tool = std::filesystem::path(args.front()).filename().string();
  // Either stand-in takes one argument.
  if (const auto answered = test::answer_arguments({argv + 1, static_cast<std::size_t>(argc - 1)}, 1, tool, usage, 1))
    return *answered;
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
  if (tool == "partprobe") {
    if (args.size() != 2) {
      std::fprintf(stderr, "usage: partprobe DEVICE\n");
      return 1;
    }
    auto probed = test::probe_partitions(state, args[1]);
    if (!probed) {
      std::fprintf(stderr, "partprobe: %s\n", probed.error().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "%s: not a stand-in of this program\n", tool.c_str());
  return 1;
}
