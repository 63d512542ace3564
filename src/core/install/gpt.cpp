#include "core/install/gpt.hpp"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/base/invariant.hpp"
#include "core/base/os_error.hpp"
#include "core/install/command.hpp"
#include "core/install/device_waits.hpp"
#include "core/storage/storage.hpp"

namespace brannix {

namespace {

// The GPT writer's partition-entry array on a fresh table: 128 entries of
// 128 bytes.
constexpr std::uint64_t entry_array_bytes = 128 * 128;

bool ends_in_digit(std::string_view text) {
  return !text.empty() && text.back() >= '0' && text.back() <= '9';
}

// libfdisk reports errors as negative errno values.
std::string fdisk_error(int rc) {
  return os_error_text(rc < 0 ? -rc : rc);
}

struct ContextDeleter {
  void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};
struct PartitionDeleter {
  void operator()(fdisk_partition* partition) const { fdisk_unref_partition(partition); }
};
struct TableDeleter {
  void operator()(fdisk_table* table) const { fdisk_unref_table(table); }
};
struct ScriptDeleter {
  void operator()(fdisk_script* script) const { fdisk_unref_script(script); }
};
struct TypeDeleter {
  void operator()(fdisk_parttype* type) const { fdisk_unref_parttype(type); }
};

// Sector 0: zeros (so no old boot code survives) with one protective
// partition of type 0xEE from LBA 1 over the whole device.
std::string protective_mbr(std::uint64_t size, std::uint64_t block_size) {
  std::string sector(block_size, '\0');
  const std::uint64_t blocks = size / block_size;
  const std::uint64_t covered = blocks == 0 ? 0 : std::min<std::uint64_t>(blocks - 1, 0xFFFFFFFFu);
  auto* entry = reinterpret_cast<unsigned char*>(sector.data() + 446);
  entry[0] = 0x00;                                    // not bootable
  entry[1] = 0x00, entry[2] = 0x02, entry[3] = 0x00;  // CHS of LBA 1
  entry[4] = 0xEE;                                    // GPT protective
  entry[5] = 0xFF, entry[6] = 0xFF, entry[7] = 0xFF;  // CHS beyond reach
  const std::uint32_t first = 1;
  const auto count = static_cast<std::uint32_t>(covered);
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<unsigned char>(first >> (8 * i));
    entry[12 + i] = static_cast<unsigned char>(count >> (8 * i));
  }
  sector[510] = static_cast<char>(0x55);
  sector[511] = static_cast<char>(0xAA);
  return sector;
}

// libfdisk's warnings carry its reason; the last one joins the error text.
struct AskLog {
  std::string last;
};

int record_warning(fdisk_context*, fdisk_ask* ask, void* data) {
  auto* log = static_cast<AskLog*>(data);
  const int type = fdisk_ask_get_type(ask);
  if (type == FDISK_ASKTYPE_WARN || type == FDISK_ASKTYPE_WARNX) {
    if (const char* message = fdisk_ask_print_get_mesg(ask))
      log->last = message;
  }
  return 0;
}

std::string reason(int rc, const AskLog& log) {
  if (log.last.empty())
    return fdisk_error(rc);
  return fmt::format("{} ({})", log.last, fdisk_error(rc));
}

Result<void> write_sector_zero(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(os_error_text(errno));
    if (n == 0)
      return fail(os_error_text(EIO));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// The partitions' first LBAs at one block size.
struct PartitionBounds {
  std::uint64_t loader;
  std::uint64_t metadata;
  std::uint64_t root;
};

PartitionBounds partition_bounds(std::uint64_t block_size) {
  return {loader_first_byte / block_size, metadata_first_byte / block_size, root_first_byte / block_size};
}

// The table's partitions in the kernel's 512-byte sectors; the root ends
// at `last` (an LBA).
WrittenTable table_of(std::string_view path, const PartitionBounds& bounds, std::uint64_t last,
                      std::uint64_t block_size) {
  const std::uint64_t per_block = block_size / 512;
  const auto range = [per_block](std::uint64_t first, std::uint64_t end) {
    return SectorRange{first * per_block, (end - first + 1) * per_block};
  };
  return WrittenTable{std::string(path),
                      {range(bounds.loader, bounds.metadata - 1), range(bounds.metadata, bounds.root - 1),
                       range(bounds.root, std::max(last, bounds.root))},
                      std::nullopt};
}

// `partprobe` with its result kept: when the kernel keeps the old
// partitions, the tool's own last words say why.
std::optional<std::string> run_partprobe(const InstallContext& context, const std::string& disk) {
  std::string last;
  const auto keep_last = [&last](std::string line) {
    if (line.find_first_not_of(" \t") != std::string::npos)
      last = std::move(line);
  };
  auto probed = run_command(context, Command{"partprobe", {disk}, {}}, keep_last);
  if (probed)
    return std::nullopt;
  if (last.empty())
    return std::move(probed).error();
  return fmt::format("partprobe: {}", last);
}

// A libfdisk context on the device with a fresh GPT label, and the
// warnings it gave (their reason joins the error text; held apart so
// their address stays while the table is moved).
struct FreshTable {
  std::unique_ptr<AskLog> warnings = std::make_unique<AskLog>();
  std::unique_ptr<fdisk_context, ContextDeleter> context;
};

Result<FreshTable> start_fresh_table(int fd, const std::string& shown, std::uint64_t block_size) {
  FreshTable table;
  table.context.reset(fdisk_new_context());
  if (!table.context)
    return fail(fmt::format("initialise GPT on {}: {}", shown, os_error_text(ENOMEM)));
  fdisk_context* context = table.context.get();
  const AskLog& warnings = *table.warnings;
  auto init_failed = [&](int rc) { return fail(fmt::format("initialise GPT on {}: {}", shown, reason(rc, warnings))); };
  if (int rc = fdisk_set_ask(context, record_warning, table.warnings.get()); rc < 0)
    return init_failed(rc);
  // The block size the storage code read, not what the device claims now.
  if (int rc = fdisk_save_user_sector_size(context, 0, static_cast<unsigned>(block_size)); rc < 0)
    return init_failed(rc);
  if (int rc = fdisk_assign_device_by_fd(context, fd, shown.c_str(), 0); rc < 0)
    return init_failed(rc);
  // The loader partition starts at 32 KiB, below the writer's 1 MiB
  // alignment: the new table keeps the standard first usable LBA (right
  // after the primary partition array), set through the script headers,
  // which (unlike the alignment) survive the reset that creating a label
  // over an old one makes.
  const std::uint64_t first_usable = 2 + entry_array_bytes / block_size;
  fdisk_set_first_lba(context, first_usable);
  std::unique_ptr<fdisk_script, ScriptDeleter> headers(fdisk_new_script(context));
  if (!headers)
    return init_failed(-ENOMEM);
  const std::string first_lba = std::to_string(first_usable);
  if (int rc = fdisk_script_set_header(headers.get(), "label", "gpt"); rc < 0)
    return init_failed(rc);
  if (int rc = fdisk_script_set_header(headers.get(), "first-lba", first_lba.c_str()); rc < 0)
    return init_failed(rc);
  const int applied = fdisk_apply_script_headers(context, headers.get());
  // The context and the script hold each other: drop the context's hold,
  // or neither is ever freed.
  (void)fdisk_set_script(context, nullptr);
  if (applied < 0)
    return init_failed(applied);
  if (!fdisk_is_label(context, GPT))
    return init_failed(-EINVAL);
  return table;
}

// The last LBA of the fresh table's first free range.
Result<std::uint64_t> last_free_lba(const FreshTable& table) {
  fdisk_table* free_ranges = nullptr;
  if (int rc = fdisk_get_freespaces(table.context.get(), &free_ranges); rc < 0 || !free_ranges)
    return fail("no free space for partitions");
  std::unique_ptr<fdisk_table, TableDeleter> ranges(free_ranges);
  fdisk_partition* first_range = fdisk_table_get_partition(ranges.get(), 0);
  if (!first_range || !fdisk_partition_has_start(first_range) || !fdisk_partition_has_size(first_range))
    return fail("no free space for partitions");
  return fdisk_partition_get_start(first_range) + fdisk_partition_get_size(first_range) - 1;
}

Result<void> add_partition(const FreshTable& table, std::string_view path, const GptPartition& spec,
                           std::uint64_t first, std::uint64_t last) {
  fdisk_label* label = fdisk_get_label(table.context.get(), "gpt");
  const std::string guid(spec.type_guid);
  std::unique_ptr<fdisk_parttype, TypeDeleter> type(fdisk_label_parse_parttype(label, guid.c_str()));
  if (!type)
    return fail(fmt::format("{} type guid: {}", spec.name, os_error_text(EINVAL)));
  std::unique_ptr<fdisk_partition, PartitionDeleter> partition(fdisk_new_partition());
  if (!partition)
    return fail(fmt::format("set partitions on {}: {}", path, os_error_text(ENOMEM)));
  const std::string name(spec.name);
  int rc = fdisk_partition_set_partno(partition.get(), spec.number - 1);
  if (rc == 0)
    rc = fdisk_partition_set_start(partition.get(), first);
  if (rc == 0)
    rc = fdisk_partition_set_size(partition.get(), last - first + 1);
  if (rc == 0)
    rc = fdisk_partition_size_explicit(partition.get(), 1);
  if (rc == 0)
    rc = fdisk_partition_set_type(partition.get(), type.get());
  if (rc == 0)
    rc = fdisk_partition_set_name(partition.get(), name.c_str());
  if (rc == 0)
    rc = fdisk_add_partition(table.context.get(), partition.get(), nullptr);
  if (rc < 0)
    return fail(fmt::format("set partitions on {}: {}", path, reason(rc, *table.warnings)));
  return {};
}

// Loader and metadata end where the next one starts; root takes the rest.
Result<void> add_partitions(const FreshTable& table, std::string_view path, const PartitionBounds& bounds,
                            std::uint64_t last) {
  const std::uint64_t firsts[] = {bounds.loader, bounds.metadata, bounds.root};
  const std::uint64_t lasts[] = {bounds.metadata - 1, bounds.root - 1, last};
  for (std::size_t i = 0; i < std::size(gpt_partitions); ++i)
    TRY_VOID(add_partition(table, path, gpt_partitions[i], firsts[i], lasts[i]));
  return {};
}

// The table written and flushed; the descriptor stays ours: libfdisk must
// neither close it nor re-read the table.
Result<void> write_table(const FreshTable& table, int fd, std::string_view path) {
  if (int rc = fdisk_write_disklabel(table.context.get()); rc < 0)
    return fail(fmt::format("write GPT to {}: {}", path, reason(rc, *table.warnings)));
  TRY_VOID(sync_device(fd, path));
  (void)fdisk_deassign_device(table.context.get(), 1);
  return {};
}

}  // namespace

Result<void> sync_device(int fd, std::string_view device) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0)
    return fail(errno_message(fmt::format("sync {}", device)));
  return {};
}

Result<void> flush_device(const InstallContext& context, std::string_view device) {
  if (context.dry_run())
    return {};
  const Fd opened = TRY(open_fd(host_paths().real(device), O_RDONLY, device));
  return sync_device(opened.get(), device);
}

NewPartition WrittenTable::partition(unsigned number) const {
  must(number >= 1 && number <= partitions.size(), "WrittenTable::partition: no such partition");
  return NewPartition{partition_path(disk, number), partitions[number - 1], partprobe_failure};
}

std::string partition_path(std::string_view disk, unsigned number) {
  std::string_view name = disk;
  if (name.starts_with("/dev/"))
    name.remove_prefix(5);
  if (ends_in_digit(name))
    return fmt::format("{}p{}", disk, number);
  return fmt::format("{}{}", disk, number);
}

Result<void> check_logical_block_size(std::string_view path, std::uint64_t block_size) {
  if (block_size != 512 && block_size != 4096)
    return fail(fmt::format("{}: unsupported logical block size {} (must be 512 or 4096)", path, block_size));
  return {};
}

std::optional<std::uint64_t> fresh_gpt_last_usable_lba(std::uint64_t size, std::uint64_t block_size) {
  const std::uint64_t blocks = size / block_size;
  const std::uint64_t entry_blocks = (entry_array_bytes + block_size - 1) / block_size;
  // The protective MBR, the primary header and array, the backup array and header.
  const std::uint64_t overhead = 2 * (1 + entry_blocks) + 1;
  if (blocks < overhead)
    return std::nullopt;
  return blocks - 2 - entry_blocks;
}

Result<void> check_target_geometry(const InstallContext& context, const StorageDevice& target) {
  TRY_VOID(check_logical_block_size(target.path, target.logical_block_size));
  if (context.dry_run())
    return {};
  const auto last = fresh_gpt_last_usable_lba(target.size, target.logical_block_size);
  if (!last || root_first_byte / target.logical_block_size > *last)
    return fail(fmt::format("{} is too small for the BrannixOS layout", target.path));
  return {};
}

Result<WrittenTable> write_gpt(const InstallContext& context, std::string_view path, std::uint64_t size,
                               std::uint64_t logical_block_size) {
  TRY_VOID(check_logical_block_size(path, logical_block_size));
  const PartitionBounds bounds = partition_bounds(logical_block_size);
  if (context.dry_run()) {
    context.log(fmt::format(
        "[dry-run] GPT on {} ({}-byte sectors): loader[LBA {}..{}], metadata[{}..{}], root[{}..end]", path,
        logical_block_size, bounds.loader, bounds.metadata - 1, bounds.metadata, bounds.root - 1, bounds.root));
    return table_of(path, bounds, fresh_gpt_last_usable_lba(size, logical_block_size).value_or(0),
                    logical_block_size);
  }
  context.log(fmt::format("writing GPT to {} (loader / metadata / root)", path));

  const std::string shown(path);
  Fd device = TRY(open_fd(host_paths().real(path), O_RDWR, shown));
  if (auto written = write_sector_zero(device.get(), protective_mbr(size, logical_block_size)); !written)
    return fail(fmt::format("write protective MBR to {}: {}", path, written.error()));

  FreshTable table = TRY(start_fresh_table(device.get(), shown, logical_block_size));
  const std::uint64_t last = TRY(last_free_lba(table));
  if (bounds.root > last)
    return fail(fmt::format("{} is too small for the BrannixOS layout", path));
  TRY_VOID(add_partitions(table, path, bounds, last));
  TRY_VOID(write_table(table, device.get(), path));
  device.reset();

  WrittenTable written = table_of(path, bounds, last, logical_block_size);
  written.partprobe_failure = run_partprobe(context, shown);
  udevadm_settle(context);
  return written;
}

}  // namespace brannix
