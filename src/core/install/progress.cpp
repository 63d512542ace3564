/*
 * Turns weighted install phases into one overall fraction and throttles the byte-level updates
 * within a transfer. Progress adds the finished phases' weights and holds the running phase's
 * weight, both measured against the run total. ByteProgress takes the running phase's start, span
 * and end from a Progress and maps a byte count into that slice. RunWeights::total adds up fixed
 * steps, artifacts and profiles with saturating additions to give the total a Progress is built
 * with.
 */
#include "core/install/progress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/saturating.hpp"
#include "core/menu/texts.hpp"

namespace brannix {

namespace {

constexpr std::uint64_t log_step = 10 * mebibyte;
// moved / log_step is at most 2^44, so it never reaches this value, and a finished transfer always
// logs once more even when it ends inside an already logged 10 MiB step.
constexpr std::uint64_t final_step = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

float fraction(std::uint64_t part, std::uint64_t whole) {
  // A zero total, or a zero-sized transfer, gives 0 instead of a division by zero.
  if (whole == 0)
    return 0.0f;
  return static_cast<float>(static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

void Progress::phase(InstallSink& sink, std::string label, std::uint64_t weight) {
  // The running phase's weight joins done only when the next phase starts, so the first call adds
  // 0.
  done_ = saturating_add(done_, current_);
  current_ = weight;
  sink.set_progress(fraction(done_, total_));
  sink.log(std::move(label));
}

float Progress::start() const {
  return fraction(done_, total_);
}

float Progress::span() const {
  return fraction(current_, total_);
}

float Progress::end() const {
  return fraction(saturating_add(done_, current_), total_);
}

ByteProgress::ByteProgress(std::string label, InstallSink& sink, std::uint64_t total_bytes, float start, float span)
    : label_(std::move(label)),
      sink_(sink),
      total_bytes_(total_bytes),
      start_(start),
      span_(span),
      end_(start + span) {}

ByteProgress::ByteProgress(std::string label, InstallSink& sink, std::uint64_t total_bytes, const Progress& progress)
    : ByteProgress(std::move(label), sink, total_bytes, progress.start(), progress.span()) {
  end_ = progress.end();
}

void ByteProgress::update(std::uint64_t moved) {
  // Unknown size: there is no percentage, only a log line each time the count enters a new 10 MiB
  // step; the first call always logs, since last_step_ starts at the maximum.
  if (total_bytes_ == 0) {
    const std::uint64_t step = moved / log_step;
    if (step != last_step_) {
      last_step_ = step;
      sink_.log(fmt::format("{}: {} received", label_, format_size(moved)));
    }
    return;
  }
  // Clamped so that a transfer longer than announced never reports past 100%.
  moved = std::min(moved, total_bytes_);
  // In 128 bits: a size near the 64-bit limit times 100 must not wrap.
  const auto percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(moved) * 100 / total_bytes_);
  if (percent != last_percent_) {
    last_percent_ = percent;
    // For example, start 0.2, span 0.1 and half the bytes moved gives 0.25, never past end_.
    sink_.set_progress(std::min(start_ + fraction(moved, total_bytes_) * span_, end_));
  }
  const std::uint64_t step = moved == total_bytes_ ? final_step : moved / log_step;
  if (step != last_step_) {
    last_step_ = step;
    sink_.log(fmt::format("{}: {}% ({} / {})", label_, percent, format_size(moved), format_size(total_bytes_)));
  }
}

std::uint64_t artifact_weight(std::uint64_t size) {
  return size == 0 ? unknown_size_weight : size;
}

std::uint64_t profile_weight(std::optional<std::uint64_t> pack_size) {
  // For example, a 100 MiB pack weighs 165 MiB, and a missing or zero size weighs 129 MiB.
  if (!pack_size || *pack_size == 0)
    return saturating_add(unknown_size_weight, profile_follow_up_weight);
  return saturating_add(*pack_size, profile_follow_up_weight);
}

std::uint64_t RunWeights::total() const {
  std::uint64_t sum = discard_weight + gpt_weight + mkfs_weight + metadata_weight;
  if (archive_size)
    sum = saturating_add(sum, *archive_size);
  for (const std::uint64_t size : verified_sizes)
    sum = saturating_add(sum, artifact_weight(size));
  sum = saturating_add(sum, artifact_weight(uboot_size));
  for (const auto& image : {boot_menu_size, recovery_size, home_seed_size})
    if (image)
      sum = saturating_add(sum, artifact_weight(*image));
  sum = saturating_add(sum, profile_weight(minimal_pack_size));
  for (const auto& pack : extra_pack_sizes)
    sum = saturating_add(sum, profile_weight(pack));
  return sum;
}

}  // namespace brannix
