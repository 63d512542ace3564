// The button reader on any bytes from an input device node.

#include <filesystem>
#include <fstream>
#include <string>

#include "brannix-ui/evdev.hpp"
#include "fuzz_input.hpp"

namespace {

namespace fs = std::filesystem;

// Scratch tree that stands in for the host root; it lives for the whole run.
fs::path root;

}  // namespace

// Only the device name is fixed once; the node's bytes change with each input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = brannix::fuzz::scratch_directory("buttons");
  fs::create_directories(root / "sys/class/input/event0/device");
  fs::create_directories(root / "dev/input");
  std::ofstream(root / "sys/class/input/event0/device/name") << "Brannix One Buttons\n";
  return 0;
}

// Each input becomes the whole content of the event node before the reader opens it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  {
    // Truncated so no bytes of an earlier, longer input remain.
    std::ofstream node(root / "dev/input/event0", std::ios::binary | std::ios::trunc);
    node.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The stream has closed at the end of the block above, so the bytes are on disk before this
  // open.
  auto reader = ui::open_buttons(root.string());
  if (!reader)
    fuzz::finding("the fixture device does not open");
  // Every event comes from a whole 24-byte record.
  std::size_t events = 0;
  // finding never returns, so the reader is present here.
  while (ui::read_button_events(*reader)) {
    // For example, 50 bytes hold two whole records, so a third event is a finding.
    if (++events > size / 24)
      fuzz::finding("more events than records");
  }
  return 0;
}
