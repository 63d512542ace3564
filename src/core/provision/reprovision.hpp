#pragma once

// Reprovisioning: makes a UFS device's logical units and boot settings
// those of the scheme. Rewriting the configuration descriptor erases every
// logical unit of the device, so the device is read afresh first and a
// locked or busy device is refused, in a dry run as well.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace brannix {

class BsgHandle;
class Stop;
struct Scheme;
struct UfsDevice;

// How the device waits tell the time and pause; the system's steady clock
// on the board, a clock a test moves by hand.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

[[nodiscard]] WaitClock system_wait_clock();

// What a reprovisioning reports through and how it runs.
struct ReprovisionContext {
  std::function<void(std::string)> log;  // one line per call
  bool dry_run = true;
  WaitClock clock = system_wait_clock();
  // Once it was requested, nothing is written any more; the writes that
  // began are finished, since a device left between them is worse off.
  Stop* stop = nullptr;
};

// Reads the device again, then writes the scheme's configuration (or, in
// a dry run, logs what it would write) and checks that it reads back.
[[nodiscard]] Result<void> reprovision_ufs(const ReprovisionContext& context, const UfsDevice& device,
                                           const Scheme& scheme, std::string_view source);

// Sets fDeviceInit and waits (10 s) until the device clears it, rescans the
// host and waits (20 s) for the logical units to come back: for
// `block_device` when given, else for any LU of the host with a block
// device.
[[nodiscard]] Result<void> apply_configuration(std::uint32_t host, const std::optional<std::string>& block_device,
                                               BsgHandle& handle, const WaitClock& clock);

// Removes the host's ordinary LUs from Linux and asks the SCSI host to scan
// again.
[[nodiscard]] Result<void> rescan_host(std::uint32_t host);

}  // namespace brannix
