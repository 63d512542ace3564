#include "core/stage/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "core/archive/archive.hpp"
#include "core/base/fd.hpp"
#include "core/base/os_error.hpp"
#include "core/base/saturating.hpp"
#include "core/bundle/bundle.hpp"
#include "core/catalog/catalog.hpp"
#include "core/fetch/fetch.hpp"
#include "core/install/command.hpp"
#include "core/install/progress.hpp"
#include "core/menu/texts.hpp"
#include "core/removable/mount_table.hpp"
#include "core/removable/process_scan.hpp"
#include "options.hpp"

namespace brannix {

namespace {

namespace fs = std::filesystem;

// Left in an unpack directory as soon as it is made, so that a later run
// knows the directory is its own to clear (and never clears a directory
// it did not make).
constexpr std::string_view unpack_marker = ".brannixos-unpacked";

std::string file_name_of(std::string_view location) {
  const auto slash = location.rfind('/');
  return std::string(slash == std::string_view::npos ? location : location.substr(slash + 1));
}

Artifact artifact_of(std::string label, const ImageRef& image) {
  return Artifact{std::move(label), image.location, file_name_of(image.location),
                  image.sha256,     image.origin,   image.size};
}

std::string error_text(const std::error_code& error) {
  return os_error_text(error.value());
}

// The artifact is at its staged path already: the path itself (no link
// in its place) is a regular file, and the very file the location names.
// Anything else there is replaced by the copy, so that what the install
// later reads at the path is what staging verified.
bool staged_in_place(int cache, const std::string& name, const fs::path& location) {
  struct stat staged {};
  struct stat source {};
  return ::fstatat(cache, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(staged.st_mode) &&
         ::stat(location.c_str(), &source) == 0 && same_inode(staged, source);
}

// The installer's own cache under /run, as against a --cache-dir the
// person named (with or without a trailing "/").
bool own_cache_dir(const fs::path& directory) {
  fs::path normal = directory.lexically_normal();
  if (!normal.has_filename())
    normal = normal.parent_path();
  return normal == fs::path(default_cache_dir);
}

// A cache directory opened: the installer's own one is a folder of its own
// (whatever else stands at its path is removed, never followed); one the
// person named is theirs and taken as given, its links followed, made with
// its parents when missing. With Leave, a missing one is an empty Fd.
Result<Fd> open_cache(const fs::path& directory, MissingFolder missing) {
  const std::string shown = directory.string();
  if (own_cache_dir(directory)) {
    const fs::path own(default_cache_dir);
    // The folders above it are the system's.
    std::error_code ignored;
    if (missing == MissingFolder::Make)
      fs::create_directories(own.parent_path(), ignored);
    return open_own_directory(AT_FDCWD, own.string(), shown, 0777, missing);
  }
  if (missing == MissingFolder::Make) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error)
      return fail(fmt::format("create {}: {}", shown, error_text(error)));
  }
  int raw;
  do {
    raw = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && missing == MissingFolder::Leave && errno == ENOENT)
    return Fd();
  if (raw < 0)
    return fail(errno_message(fmt::format("create {}", shown)));
  return Fd(raw);
}

// Whether this install reads an artifact from `place`: the file itself,
// or a directory it lies in. By canonical paths, so that a link or another
// spelling of a place is that place; one that cannot be resolved counts
// as read from, and stays.
bool reads_from(const std::vector<Artifact>& artifacts, const fs::path& place) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(place, error);
  if (error)
    return true;
  return std::ranges::any_of(artifacts, [&](const Artifact& artifact) {
    if (!artifact.origin.is_local())
      return false;
    std::error_code unresolved;
    const fs::path location = fs::weakly_canonical(artifact.location, unresolved);
    return unresolved || path_at_or_below(location.string(), resolved.string());
  });
}

// Reads the artifact through to its end in staging chunks, writing each
// to `out` when there is one; a failure's reason comes back without the
// caller's prefix. A stop of the run ends it before the next chunk.
Result<std::uint64_t> copy_artifact(const InstallContext& context, ByteReader& source, int out, ByteProgress& bytes) {
  std::vector<char> buffer(staging_chunk);
  std::uint64_t moved = 0;
  for (;;) {
    TRY_VOID(context.end_work_if_stopped());
    // A reader repeats an interrupted read itself.
    const std::size_t got = TRY(source.read(buffer.data(), buffer.size()));
    if (got == 0)
      return moved;
    moved = saturating_add(moved, got);
    if (out >= 0)
      TRY_VOID(write_all(out, std::string_view(buffer.data(), got)));
    bytes.update(moved);
  }
}

}  // namespace

std::vector<Artifact> build_artifact_list(const UbootBuild& uboot, const std::optional<ImageRef>& boot_menu,
                                          const std::optional<ImageRef>& recovery, const SnapshotBuild& snapshot,
                                          const std::vector<SnapshotProfile>& extras) {
  std::vector<Artifact> list;
  list.push_back(Artifact{"u-boot image", uboot.image_url, std::string(staged_uboot_name), uboot.sha256, uboot.origin,
                          uboot.size});
  if (boot_menu)
    list.push_back(artifact_of("boot menu image", *boot_menu));
  if (recovery)
    list.push_back(artifact_of("recovery image", *recovery));
  if (snapshot.home_seed)
    list.push_back(artifact_of("/home seed", *snapshot.home_seed));
  for (const SnapshotProfile& profile : snapshot.profiles) {
    if (!is_minimal_profile(profile.name))
      continue;
    if (profile.full_pack)
      list.push_back(artifact_of("Minimal (full)", *profile.full_pack));
    break;
  }
  for (const SnapshotProfile& profile : extras)
    if (profile.incremental_pack)
      list.push_back(artifact_of(fmt::format("{} (incremental)", profile.name), *profile.incremental_pack));
  return list;
}

Result<void> check_artifacts_trust(const std::vector<Artifact>& artifacts) {
  for (const Artifact& artifact : artifacts)
    TRY_VOID(check_download_trust(ImageRef{artifact.location, artifact.sha256, artifact.origin, artifact.size},
                                  artifact.label));
  return {};
}

std::uint64_t artifact_bytes(const std::vector<Artifact>& artifacts) {
  std::uint64_t sum = 0;
  for (const Artifact& artifact : artifacts)
    sum = saturating_add(sum, artifact.size);
  return sum;
}

Result<void> ensure_free_space(std::string_view directory, std::uint64_t needed, std::string_view purpose) {
  if (directory.find('\0') != std::string_view::npos)
    return fail(fmt::format("bad path {}: the path holds a NUL byte", directory));
  // The directory may not exist yet: measure the file system it will be on.
  fs::path queried(directory);
  std::error_code ignored;
  while (!fs::exists(queried, ignored)) {
    const fs::path parent = queried.parent_path();
    if (parent.empty() || parent == queried)
      break;
    queried = parent;
  }
  struct statvfs info {};
  if (::statvfs(queried.c_str(), &info) != 0)
    return fail(fmt::format("statvfs {}: {}", queried.string(), os_error_text(errno)));
  const std::uint64_t available = saturating_mul(info.f_bavail, info.f_frsize);
  if (available >= saturating_add(needed, free_space_headroom))
    return {};
  return fail(fmt::format(
      "not enough space in {} to {}: need {} plus {} headroom, {} available — free up space, pass --cache-dir "
      "elsewhere, or switch Fetch to 'stream'",
      directory, purpose, format_size(needed), format_size(free_space_headroom), format_size(available)));
}

std::uint64_t archive_size(const LocalBundle& bundle) {
  if (!bundle.archive)
    return 0;
  std::error_code error;
  const auto size = fs::file_size(*bundle.archive, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

namespace {

// An unpack directory the installer made (its marker is there), looked at
// without following a link in its place.
bool is_unpack_dir(const fs::path& dir) {
  std::error_code error;
  return fs::symlink_status(dir, error).type() == fs::file_type::directory &&
         fs::symlink_status(dir / unpack_marker, error).type() == fs::file_type::regular;
}

// The installer's own unpack directories in the cache, whatever archive
// they came from, and the bundle's own directory when it is one; never one
// that `in_use` says this install reads from.
std::vector<fs::path> earlier_unpacks(const fs::path& cache, const fs::path& own,
                                      const std::function<bool(const fs::path&)>& in_use = {}) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator entry(cache, error), end; !error && entry != end; entry.increment(error))
    if (is_unpack_dir(entry->path()) && !(in_use && in_use(entry->path())))
      found.push_back(entry->path());
  if (!own.empty() && is_unpack_dir(own) && std::ranges::find(found, own) == found.end())
    found.push_back(own);
  return found;
}

// Those of earlier_unpacks removed; an unpack of an installer that lives
// is its own, so none goes while another lives.
Result<void> clear_earlier_unpacks(const InstallContext& context, const fs::path& cache, const fs::path& own,
                                   const std::function<bool(const fs::path&)>& in_use = {}) {
  const std::vector<fs::path> found = earlier_unpacks(cache, own, in_use);
  if (!found.empty())
    TRY_VOID(refuse_while_another_installer_lives());
  std::error_code error;
  for (const fs::path& dir : found) {
    context.log(fmt::format("removing {} unpacked by an earlier run", dir.string()));
    fs::remove_all(dir, error);
    if (error)
      return fail(fmt::format("clear {}: {}", dir.string(), error_text(error)));
  }
  return {};
}

}  // namespace

UnpackedBundle::UnpackedBundle(UnpackedBundle&& other) noexcept
    : dir(std::move(other.dir)), made(std::move(other.made)), keep(other.keep) {
  other.dir.clear();
  other.made.clear();
}

UnpackedBundle& UnpackedBundle::operator=(UnpackedBundle&& other) noexcept {
  if (this != &other) {
    drop();
    dir = std::move(other.dir);
    made = std::move(other.made);
    keep = other.keep;
    other.dir.clear();
    other.made.clear();
  }
  return *this;
}

UnpackedBundle::~UnpackedBundle() {
  drop();
}

void UnpackedBundle::drop() {
  if (!keep && !dir.empty()) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    // Only while empty: remove() refuses any other.
    for (const fs::path& above : made)
      fs::remove(above, ignored);
  }
  dir.clear();
  made.clear();
}

Result<UnpackedBundle> unpack_bundle_step(const InstallContext& context, const LocalBundle& bundle,
                                          Progress& progress) {
  if (!bundle.archive)
    return UnpackedBundle();
  const std::string& archive = *bundle.archive;
  const std::uint64_t size = archive_size(bundle);
  const std::string label = fmt::format("unpacking {}", archive);
  progress.phase(context.sink, label, size);
  const std::string shown_dir = bundle.join("");
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] would unpack {} (~{}) into {}", archive, format_size(size), shown_dir));
    return UnpackedBundle();
  }
  // Unpack into a fresh directory: files an earlier run left there (a
  // layout override above all) must not pass for this archive's, nor take
  // the room this unpack needs.
  const fs::path dir = bundle.location.is_dir() ? fs::path(bundle.location.path) : fs::path();
  // The cache looked at (a link in place of the installer's own removed)
  // before anything in it is.
  if (!dir.empty())
    (void)open_cache(dir.parent_path(), MissingFolder::Leave);
  TRY_VOID(clear_earlier_unpacks(context, context.options.cache_dir, dir));
  if (!dir.empty()) {
    // A link there is no folder of the installer's: it is replaced below,
    // never followed.
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(dir, error)) && !fs::is_empty(dir, error))
      return fail(
          fmt::format("{} already holds files the installer did not unpack; remove them or pass --cache-dir "
                      "elsewhere",
                      dir.string()));
  }
  TRY_VOID(ensure_free_space(context.options.cache_dir, size, "unpack the bundle archive"));

  // Taken back at once if the unpack fails, kept with the cache once it
  // succeeded.
  UnpackedBundle unpacked;
  Fd unpack_dir;
  if (!dir.empty()) {
    std::vector<fs::path> made = missing_directories(dir);
    if (!made.empty())
      made.erase(made.begin());  // the directory itself goes whole
    unpacked = UnpackedBundle(dir, std::move(made), false);
    // The unpack folder is the installer's own, in any cache: whatever
    // stands at its path is replaced, and everything is written from its
    // descriptor, never through a link that takes its place.
    const Fd cache = TRY(open_cache(dir.parent_path(), MissingFolder::Make));
    unpack_dir = TRY(open_own_directory(cache.get(), dir.filename().string(), dir.string(), 0777));
    const std::string marker = (dir / unpack_marker).string();
    TRY_VOID(create_new_file(unpack_dir.get(), std::string(unpack_marker), marker, 0644));
  }

  ByteProgress bytes(label, context.sink, size, progress);
  // The stop ends a long unpack between two chunks.
  const std::uint64_t written = TRY(bundle.unpack(
      [&](std::uint64_t total) {
        bytes.update(total);
        return context.end_work_if_stopped();
      },
      std::move(unpack_dir)));
  context.log(fmt::format("unpacked {} into {}", format_size(written), shown_dir));
  unpacked.keep = context.options.keep_cache;
  return unpacked;
}

StagedArtifacts::StagedArtifacts(StagedArtifacts&& other) noexcept
    : dir(std::move(other.dir)), entries(std::move(other.entries)), files(std::move(other.files)), keep(other.keep) {
  other.dir.clear();
  other.entries.clear();
  other.files.clear();
}

StagedArtifacts& StagedArtifacts::operator=(StagedArtifacts&& other) noexcept {
  if (this != &other) {
    drop();
    dir = std::move(other.dir);
    entries = std::move(other.entries);
    files = std::move(other.files);
    keep = other.keep;
    other.dir.clear();
    other.entries.clear();
    other.files.clear();
  }
  return *this;
}

StagedArtifacts::~StagedArtifacts() {
  drop();
}

void StagedArtifacts::drop() {
  if (!keep) {
    std::error_code ignored;
    for (const fs::path& file : files)
      fs::remove(file, ignored);
    // Only an empty directory goes: remove() refuses any other.
    if (!dir.empty())
      fs::remove(dir, ignored);
  }
  dir.clear();
  entries.clear();
  files.clear();
}

std::optional<std::string> StagedArtifacts::lookup(std::string_view location) const {
  for (const auto& [staged_location, path] : entries)
    if (staged_location == location)
      return path;
  return std::nullopt;
}

Result<void> clear_staged_leftovers(const InstallContext& context, const std::vector<Artifact>& artifacts) {
  if (context.dry_run())
    return {};
  // Only what lies in the cache itself: a link in place of the
  // installer's own cache leads to someone else's folder, and is removed
  // with nothing in that folder touched.
  const auto cache = open_cache(context.options.cache_dir, MissingFolder::Leave);
  if (!cache || !*cache)
    return {};
  std::vector<std::string> leftovers;
  for (const Artifact& artifact : artifacts) {
    const fs::path destination = fs::path(context.options.cache_dir) / artifact.file_name;
    struct stat status {};
    if (::fstatat(cache->get(), artifact.file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
      continue;
    if (!reads_from(artifacts, destination))
      leftovers.push_back(artifact.file_name);
  }
  // An unpack is staging of the install that made it, whatever this one
  // installs from: a killed run's must not hold the room (the cache is
  // RAM). One this install's own artifacts are read from stays.
  const auto read_from = [&](const fs::path& dir) { return reads_from(artifacts, dir); };
  // What another installer that lives has staged is its own.
  if (!leftovers.empty() || !earlier_unpacks(context.options.cache_dir, {}, read_from).empty())
    TRY_VOID(refuse_while_another_installer_lives());
  for (const std::string& name : leftovers) {
    const std::string shown = (fs::path(context.options.cache_dir) / name).string();
    context.log(fmt::format("removing {} left by an earlier attempt", shown));
    if (::unlinkat(cache->get(), name.c_str(), 0) != 0 && errno != ENOENT)
      context.log(fmt::format("warning: could not remove {}: {}", shown, os_error_text(errno)));
  }
  if (auto cleared = clear_earlier_unpacks(context, context.options.cache_dir, {}, read_from); !cleared)
    context.log(fmt::format("warning: {}", cleared.error()));
  return {};
}

Result<void> check_streamed_artifacts(const InstallContext& context, const std::vector<Artifact>& artifacts) {
  if (context.dry_run())
    return {};
  for (const Artifact& artifact : artifacts)
    if (artifact.origin.is_local())
      TRY_VOID(open_artifact(artifact.location, artifact.origin, context.stop));
  return {};
}

Result<StagedArtifacts> stage_artifacts(const InstallContext& context, const std::vector<Artifact>& artifacts,
                                        Progress& progress) {
  const std::string& directory = context.options.cache_dir;
  const std::uint64_t needed = artifact_bytes(artifacts);
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] would verify {} artifact(s), {} total, into {}", artifacts.size(),
                            format_size(needed), directory));
    for (const Artifact& artifact : artifacts)
      progress.phase(context.sink, fmt::format("[dry-run] verifying {}", artifact.label),
                     artifact_weight(artifact.size));
    return StagedArtifacts(directory, true);
  }

  TRY_VOID(ensure_free_space(directory, needed, "verify before installing"));
  // Every copy is made from the cache's descriptor: never into a folder
  // that a link in its place leads to.
  const Fd cache = TRY(open_cache(directory, MissingFolder::Make));
  context.log(
      fmt::format("verifying {} artifact(s), {} total, in {}", artifacts.size(), format_size(needed), directory));

  // Dropped on any failure below, which removes what was staged so far.
  StagedArtifacts staged(directory, context.options.keep_cache);
  for (const Artifact& artifact : artifacts) {
    const std::string label = fmt::format("verifying {}", artifact.label);
    progress.phase(context.sink, label, artifact_weight(artifact.size));
    ByteProgress bytes(label, context.sink, artifact.size, progress);
    const fs::path destination = fs::path(directory) / artifact.file_name;
    const std::string shown = destination.string();
    const bool in_place = artifact.origin.is_local() && staged_in_place(cache.get(), artifact.file_name, artifact.location);
    // Two artifacts of one name would overwrite each other's verified copy.
    if (!in_place && std::ranges::any_of(staged.entries, [&](const auto& entry) {
          return entry.second == shown && entry.first != artifact.location;
        }))
      return fail(fmt::format("stage {} to {}: another artifact is staged under that name", artifact.location, shown));

    ReaderBox opened = TRY(open_artifact(artifact.location, artifact.origin, context.stop));
    // A body longer than published stops before the excess is written, a
    // shorter one fails, whatever its digest says.
    HashingReader source(std::make_unique<PublishedSizeReader>(std::move(opened), artifact.size));
    if (in_place) {
      auto read = copy_artifact(context, source, -1, bytes);
      if (!read)
        return fail(fmt::format("read {}: {}", artifact.location, read.error()));
    } else {
      // An empty name is the cache itself, as its path says: refused there.
      const Fd out = TRY(create_new_file(cache.get(), artifact.file_name.empty() ? "." : artifact.file_name, shown));
      staged.files.push_back(destination);
      auto copied = copy_artifact(context, source, out.get(), bytes);
      if (!copied)
        return fail(fmt::format("stage {} to {}: {}", artifact.location, shown, copied.error()));
      if (::fsync(out.get()) != 0)
        return fail(fmt::format("sync {}: {}", shown, os_error_text(errno)));
    }
    const DigestCheck check = check_digest(source.take_context(), artifact.sha256);
    TRY_VOID(report_digest(context.sink, artifact.label, check, false));
    staged.entries.emplace_back(artifact.location, shown);
  }
  context.log("all artifacts verified; starting the install");
  return staged;
}

void use_staged_copy(const StagedArtifacts& staged, ImageRef& image) {
  if (auto path = staged.lookup(image.location)) {
    image.location = std::move(*path);
    image.origin = Origin::local(staged.dir.string());
  }
}

void use_staged_copy(const StagedArtifacts& staged, std::optional<ImageRef>& image) {
  if (image)
    use_staged_copy(staged, *image);
}

void use_staged_copy(const StagedArtifacts& staged, UbootBuild& uboot) {
  if (auto path = staged.lookup(uboot.image_url)) {
    uboot.image_url = std::move(*path);
    uboot.origin = Origin::local(staged.dir.string());
  }
}

void use_staged_copies(const StagedArtifacts& staged, UbootBuild& uboot, std::optional<ImageRef>& boot_menu,
                       std::optional<ImageRef>& recovery, SnapshotBuild& snapshot) {
  use_staged_copy(staged, uboot);
  use_staged_copy(staged, boot_menu);
  use_staged_copy(staged, recovery);
  use_staged_copy(staged, snapshot.home_seed);
  for (SnapshotProfile& profile : snapshot.profiles) {
    use_staged_copy(staged, profile.full_pack);
    use_staged_copy(staged, profile.incremental_pack);
  }
}

}  // namespace brannix
