// Mount-table lines: each line of the input as /proc/mounts would give it.

#include "core/removable/mount_table.hpp"
#include "fuzz_input.hpp"

// Each line goes through both the entry parser and the path unescaper, whether or not the parse
// succeeds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = brannix::fuzz::as_text(data, size);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (const auto entry = brannix::parse_mount_line(line); entry && !entry->device.starts_with("/dev/"))
      brannix::fuzz::finding("an entry of a device outside /dev/");
    (void)brannix::unescape_mount_path(line);
    // With no newline left the last piece ends the loop; a trailing newline also ends it, with no
    // empty line parsed.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return 0;
}
