#pragma once

// Everything an install reads, made available and checked before the
// target is touched: the list of artifacts, the free-space rule of the
// scratch directory, the unpacking of an archive bundle, and verify-first
// staging (each artifact copied into the cache and its digest checked;
// later stages then read the verified copies).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/install/sink.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

class Progress;
struct LocalBundle;
struct SnapshotBuild;
struct SnapshotProfile;
struct UbootBuild;

// One file the install reads.
struct Artifact {
  std::string label;
  std::string location;  // URL or local path
  std::string file_name;  // name of the staged copy in the cache directory
  std::optional<std::string> sha256;
  Origin origin;
  std::uint64_t size = 0;  // published; 0 when not given

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The staged name of the u-boot image, whatever its location says.
inline constexpr std::string_view staged_uboot_name = "u-boot-rockchip.bin";
// What the scratch directory must keep free beyond what is put there.
inline constexpr std::uint64_t free_space_headroom = 64u << 20;
// Staging copies through one buffer of this size per artifact.
inline constexpr std::size_t staging_chunk = 256u << 10;

// The u-boot image, the boot-menu and recovery images when given, the
// /home seed, Minimal's full pack and each extra profile's incremental
// pack, in that order; absent packs are left out.
[[nodiscard]] std::vector<Artifact> build_artifact_list(const UbootBuild& uboot,
                                                        const std::optional<ImageRef>& boot_menu,
                                                        const std::optional<ImageRef>& recovery,
                                                        const SnapshotBuild& snapshot,
                                                        const std::vector<SnapshotProfile>& extras);

// check_download_trust of each artifact, in list order: the first one
// refused is the error.
[[nodiscard]] Result<void> check_artifacts_trust(const std::vector<Artifact>& artifacts);

// The published sizes summed, saturating.
[[nodiscard]] std::uint64_t artifact_bytes(const std::vector<Artifact>& artifacts);

// Success when the file system holding `directory` (or its nearest
// existing parent) has `needed` bytes plus the headroom available.
// "bad path {}: {}", "statvfs {}: {}", "not enough space in {} to {}: ...".
[[nodiscard]] Result<void> ensure_free_space(std::string_view directory, std::uint64_t needed,
                                             std::string_view purpose);

// The size of the bundle's archive file; 0 without one or when unreadable.
[[nodiscard]] std::uint64_t archive_size(const LocalBundle& bundle);

// The unpack of an archive bundle, staging of the install that made it.
// Dropping it removes the unpack directory with all it holds, then each
// directory the unpack made above it while it is empty, unless `keep`.
class UnpackedBundle {
 public:
  UnpackedBundle() = default;
  UnpackedBundle(std::filesystem::path dir, std::vector<std::filesystem::path> made, bool keep)
      : dir(std::move(dir)), made(std::move(made)), keep(keep) {}
  UnpackedBundle(UnpackedBundle&& other) noexcept;
  UnpackedBundle& operator=(UnpackedBundle&& other) noexcept;
  UnpackedBundle(const UnpackedBundle&) = delete;
  UnpackedBundle& operator=(const UnpackedBundle&) = delete;
  ~UnpackedBundle();

  std::filesystem::path dir;                // empty: nothing unpacked
  std::vector<std::filesystem::path> made;  // above `dir`, the deepest first
  bool keep = false;

 private:
  void drop();
};

// Unpacks an archive bundle into its directory. Every unpack directory
// the installer left in the cache (by its marker), of whatever archive,
// goes first, so that nothing of an earlier run is mistaken for this
// bundle's or takes the room this unpack needs. Nothing for a directory
// bundle, nothing removed or made in a dry run. Opens the phase
// "unpacking {}" with the archive's size. The result is dropped when the
// install ends; a failed unpack takes back all it made at once.
[[nodiscard]] Result<UnpackedBundle> unpack_bundle_step(const InstallContext& context, const LocalBundle& bundle,
                                                        Progress& progress);

// The verified copies of one install. Dropping it removes every file that
// staging created, then the directory if it is empty, unless `keep`.
class StagedArtifacts {
 public:
  StagedArtifacts() = default;
  StagedArtifacts(std::filesystem::path dir, bool keep) : dir(std::move(dir)), keep(keep) {}
  StagedArtifacts(StagedArtifacts&& other) noexcept;
  StagedArtifacts& operator=(StagedArtifacts&& other) noexcept;
  StagedArtifacts(const StagedArtifacts&) = delete;
  StagedArtifacts& operator=(const StagedArtifacts&) = delete;
  ~StagedArtifacts();

  // The staged path of the first entry for exactly this location.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view location) const;

  std::filesystem::path dir;
  std::vector<std::pair<std::string, std::string>> entries;  // (location, staged path)
  std::vector<std::filesystem::path> files;                  // created by staging, in order
  bool keep = false;

 private:
  void drop();
};

// Removes the staged copies an earlier run left in the cache under the
// names this install stages (a killed run drops nothing), so that no
// free-space check counts them as taken. Only regular files go, and never
// a local artifact that is itself at its staged path. The archive unpacks
// an earlier run left go too, but one that this install's artifacts are
// read from. Nothing in a dry run. Nothing either while another installer
// lives (refuse_while_another_installer_lives, whose refusal is the
// error): what it staged is its own.
[[nodiscard]] Result<void> clear_staged_leftovers(const InstallContext& context,
                                                  const std::vector<Artifact>& artifacts);

// Fetch mode Stream, which reads each artifact only as it writes it, after
// the discard: every local artifact is opened once now, so that one that
// cannot be read as a file (missing, a FIFO, a device) refuses the install
// while the target is untouched, with open_artifact's error. Nothing in a
// dry run.
[[nodiscard]] Result<void> check_streamed_artifacts(const InstallContext& context,
                                                    const std::vector<Artifact>& artifacts);

// Copies every artifact into `cache_dir`, hashing it on the way, and
// checks each digest before the next one starts. Fetch mode VerifyFirst
// only. In dry-run nothing is read or created.
[[nodiscard]] Result<StagedArtifacts> stage_artifacts(const InstallContext& context,
                                                      const std::vector<Artifact>& artifacts, Progress& progress);

// Points a reference at its staged copy (origin Local, the staging
// directory), keeping its digest and size; unchanged without an entry.
void use_staged_copy(const StagedArtifacts& staged, ImageRef& image);
void use_staged_copy(const StagedArtifacts& staged, std::optional<ImageRef>& image);
void use_staged_copy(const StagedArtifacts& staged, UbootBuild& uboot);

// use_staged_copy for the u-boot image, the boot-menu and recovery images,
// the /home seed and both packs of every profile of the build.
void use_staged_copies(const StagedArtifacts& staged, UbootBuild& uboot, std::optional<ImageRef>& boot_menu,
                       std::optional<ImageRef>& recovery, SnapshotBuild& snapshot);

}  // namespace brannix
