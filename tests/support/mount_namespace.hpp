#pragma once

// Tests that mount run their body in a private mount namespace: the test
// re-runs itself in a child under `unshare --mount --propagation private`,
// so nothing it mounts reaches the host's mount table, and every mount
// disappears with the child, also when it crashes. The child is the first
// process of a PID namespace of its own with its own /proc, so that the
// processes it sees are its own.
//
//   TEST(Media, Mounts) {
//     if (test::in_private_mount_namespace()) { ...body...; return; }
//     ...prepare (loop devices)...
//     test::rerun_in_private_mount_namespace({{"BRANNIX_TEST_DISK", path}});
//   }

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace brannix::test {

// True in the re-run of the current test inside its namespace.
[[nodiscard]] bool in_private_mount_namespace();

// Re-runs the current test in a child process inside a new private mount
// namespace, with `variables` added to its environment; records a failure
// when the child fails.
void rerun_in_private_mount_namespace(const std::vector<std::pair<std::string, std::string>>& variables = {});

// An environment variable the parent handed over; empty when unset.
[[nodiscard]] std::string handed_over(std::string_view name);

// Inside the namespace: a fresh tmpfs over /dev holding only /dev/null.
[[nodiscard]] Result<void> replace_dev();

// Inside the namespace: puts the fixture's sys tree over /sys, a fresh
// tmpfs over /dev (with /dev/null) and an empty tmpfs over /run.
[[nodiscard]] Result<void> replace_system_paths(const std::filesystem::path& fixture_sys);

// A block device node, for example /dev/sdb standing for a loop device.
[[nodiscard]] Result<void> make_block_node(const std::string& path, dev_t device_number);

// Why namespace tests cannot run here (no root, no unshare tool, or new
// namespaces refused), or empty when they can.
[[nodiscard]] std::string mount_namespaces_unavailable();

}  // namespace brannix::test
