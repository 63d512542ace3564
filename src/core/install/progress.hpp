#pragma once

// The install's progress: one fraction of weighted phases (weights in bytes
// of work, fixed steps given nominal byte counts), moved within a transfer
// by a byte counter that throttles its updates and log lines.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/install/sink.hpp"

namespace brannix {

inline constexpr std::uint64_t mebibyte = 1u << 20;

// The weighted progress of one run. `done` and `current` only grow.
class Progress {
 public:
  explicit Progress(std::uint64_t total) : total_(total) {}

  // Finishes the running phase, starts the next, moves the progress to the
  // new phase's start and logs the label as a line of its own.
  void phase(InstallSink& sink, std::string label, std::uint64_t weight);

  [[nodiscard]] std::uint64_t done() const { return done_; }
  [[nodiscard]] std::uint64_t current() const { return current_; }
  [[nodiscard]] std::uint64_t total() const { return total_; }
  // The running phase as fractions of the whole run (0 when total is 0).
  [[nodiscard]] float start() const;
  [[nodiscard]] float span() const;
  // Where the running phase ends (the next phase's start).
  [[nodiscard]] float end() const;

 private:
  std::uint64_t done_ = 0;
  std::uint64_t current_ = 0;
  std::uint64_t total_;
};

// The byte-level reporter of one transfer within the running phase.
class ByteProgress {
 public:
  ByteProgress(std::string label, InstallSink& sink, std::uint64_t total_bytes, float start, float span);
  // Built for the phase that `progress` is running now.
  ByteProgress(std::string label, InstallSink& sink, std::uint64_t total_bytes, const Progress& progress);

  // `moved` is the byte count so far. Moves the progress when the whole
  // percentage changes and logs at the first call, at every 10 MiB step and
  // once at the end.
  void update(std::uint64_t moved);

 private:
  std::string label_;
  InstallSink& sink_;
  std::uint64_t total_bytes_;
  std::uint64_t last_percent_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last_step_ = std::numeric_limits<std::uint64_t>::max();
  float start_;
  float span_;
  // Where the next phase starts: the byte count never moves past it, so
  // rounding cannot make the progress step back at the next phase.
  float end_;
};

// The sizes a run's weights are made of; absent items weigh nothing.
// Every sum saturates, so a lying size cannot wrap the total.
struct RunWeights {
  std::optional<std::uint64_t> archive_size;  // an archive bundle to unpack
  std::vector<std::uint64_t> verified_sizes;  // fetch mode VerifyFirst: one per artifact
  std::uint64_t uboot_size = 0;
  std::optional<std::uint64_t> boot_menu_size;  // UFS targets only
  std::optional<std::uint64_t> recovery_size;   // with a recovery logical unit only
  std::optional<std::uint64_t> home_seed_size;
  std::optional<std::uint64_t> minimal_pack_size;              // absent pack: nullopt
  std::vector<std::optional<std::uint64_t>> extra_pack_sizes;  // incremental packs

  [[nodiscard]] std::uint64_t total() const;
};

// The fixed steps' nominal weights.
inline constexpr std::uint64_t discard_weight = 16 * mebibyte;
inline constexpr std::uint64_t gpt_weight = 1 * mebibyte;
inline constexpr std::uint64_t mkfs_weight = 8 * mebibyte;
inline constexpr std::uint64_t metadata_weight = 4 * mebibyte;
// An artifact of unknown size (0).
inline constexpr std::uint64_t unknown_size_weight = 64 * mebibyte;
// A profile's snapshot and kernel-install phases after its pack.
inline constexpr std::uint64_t profile_follow_up_weight = 65 * mebibyte;

// An artifact's weight: its size, or 64 MiB when the size is 0.
[[nodiscard]] std::uint64_t artifact_weight(std::uint64_t size);
// A profile's weight: its pack plus 65 MiB, or 129 MiB without a pack size.
[[nodiscard]] std::uint64_t profile_weight(std::optional<std::uint64_t> pack_size);

}  // namespace brannix
