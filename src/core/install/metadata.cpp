#include "core/install/metadata.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/base/os_error.hpp"
#include "core/base/spawn.hpp"
#include "core/install/command.hpp"
#include "core/install/device_waits.hpp"
#include "core/install/filesystem.hpp"
#include "core/install/profiles.hpp"

namespace brannix {

namespace {

struct ChrootMount {
  std::string_view target;  // below the chroot root
  std::vector<std::string> arguments;
};

std::string below_root(std::string_view inside) {
  return fmt::format("{}{}", install_chroot_root, inside);
}

Result<void> mount_chroot_filesystems(const InstallContext& context) {
  const std::string root(install_chroot_root);
  const ChrootMount mounts[] = {
      {"dev", {"--bind", "/dev", root + "/dev"}},
      {"proc", {"-t", "proc", "proc", root + "/proc"}},
      {"run", {"-t", "tmpfs", "tmpfs", root + "/run"}},
  };
  for (const auto& mount : mounts) {
    TRY_VOID(make_directories(fmt::format("{}/{}", root, mount.target)));
    TRY_VOID(run_command(context, Command{"mount", mount.arguments, {}}));
  }
  return {};
}

Result<void> create_image(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0)
    return fail(errno_message(fmt::format("create {}", path)));
  const Fd image(raw);
  if (::ftruncate(image.get(), static_cast<off_t>(metadata_partition_size)) < 0)
    return fail(errno_message(fmt::format("create {}", path)));
  return {};
}

// The tool runs as root inside a system we did not build: what it left at
// the image's path is read only if it is a plain file that fits the
// partition. Not following a link (which would resolve on the host) keeps
// that check from reaching anything else.
Result<std::string> read_image(const std::string& path) {
  const Fd image = TRY(open_regular_file(path, path, "read", FinalLink::Refuse));
  auto bytes = read_whole_file(image.get(), path, metadata_partition_size);
  if (!bytes)
    return fail(std::move(bytes.error().message));
  return std::move(*bytes);
}

Result<void> write_partition(const std::string& partition, std::string_view bytes) {
  Fd device = TRY(open_fd(host_paths().real(partition), O_WRONLY, partition));
  TRY_VOID(write_all(device.get(), bytes, partition));
  if (::fsync(device.get()) < 0)
    return fail(errno_message(fmt::format("write {}", partition)));
  return {};
}

// Everything between the profile mount and the write: the image the tool
// left, or nothing when the profile ships no tool. The first failure ends
// it.
Result<std::optional<std::string>> make_record_image(const InstallContext& context, const BuildMetadataInputs& inputs,
                                                     const std::string& json) {
  const std::string root(install_chroot_root);
  TRY_VOID(mount_profile_root(context, inputs.minimal_name, inputs.root_partition));
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(below_root(metadata_tool), error))) {
    context.log(
        fmt::format("{} ships no {}; leaving the metadata partition empty", inputs.minimal_name, metadata_tool));
    return std::nullopt;
  }
  TRY_VOID(mount_chroot_filesystems(context));
  const std::string image = below_root(metadata_image);
  TRY_VOID(create_image(image));
  // The profile's own tool: whatever it starts ends with it, and it finds
  // the profile's programs, not the installer's (chroot itself is looked
  // up in the installer's PATH).
  TRY_VOID(run_command(context, Command{.program = "chroot",
                                        .arguments = {root, std::string(metadata_tool), "-d",
                                                      std::string(metadata_image), "set", "--json", "install", json},
                                        .environment = {{"TMPDIR", "/run"}, {"PATH", std::string(standard_search_path)}},
                                        .starts_programs = true}));
  std::string bytes = TRY(read_image(image));
  // After the tool's run: what holds the disk now is not written under.
  TRY_VOID(refuse_unless_released(context, inputs.table.disk, install_own_mounts(inputs.root_partition)));
  return bytes;
}

}  // namespace

Result<void> record_build_metadata(const InstallContext& context, const BuildMetadataInputs& inputs,
                                   Progress& progress) {
  progress.phase(context.sink, "recording build metadata", metadata_weight);
  const auto warn = [&context](std::string_view error) {
    context.log(fmt::format("warning: metadata partition not written: {}", error));
  };
  if (!inputs.install_record) {
    warn(inputs.install_record.error());
    return {};
  }
  const std::string& json = *inputs.install_record;
  const NewPartition metadata = inputs.table.partition(2);
  const std::string& partition = metadata.path;
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] mount -o subvol=@{} {}; chroot: {} -d {} set --json {} {}; {} -> {}",
                            inputs.minimal_name, inputs.root_partition, metadata_tool, metadata_image, "install", json,
                            metadata_image, partition));
    return {};
  }
  auto image = make_record_image(context, inputs, json);
  // The tool's part only warns; a disk that refuses the write is a
  // failing target, which fails the install, and so is a node that is not
  // the new table's metadata partition.
  Result<void> written;
  if (image && *image) {
    written = wait_for_partition(context, metadata);
    if (written) {
      context.log(fmt::format("writing build metadata to {}", partition));
      written = write_partition(partition, **image);
    }
  }
  auto unmounted = unmount_tree(context, install_chroot_root);
  if (!image)
    warn(image.error());
  else if (!unmounted)
    warn(unmounted.error());
  return written;
}

}  // namespace brannix
