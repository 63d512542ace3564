// Board identity from any device-tree properties. The input is the
// compatible property (NUL-separated, as the kernel gives it), then
// after the first "\n--\n" the model property.

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/host_paths.hpp"
#include "core/board/board.hpp"
#include "fuzz_input.hpp"

namespace {

namespace fs = std::filesystem;

fs::path root;

void write_property(const char* name, std::string_view bytes) {
  std::ofstream out(root / "proc/device-tree" / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    brannix::fuzz::finding("cannot write the device-tree fixture");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = brannix::fuzz::scratch_directory("board");
  fs::create_directories(root / "proc/device-tree");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  const std::string_view input = fuzz::as_text(data, size);
  const auto cut = input.find("\n--\n");
  write_property("compatible", input.substr(0, cut));
  write_property("model", cut == std::string_view::npos ? std::string_view() : input.substr(cut + 4));
  const BoardInfo board = BoardInfo::detect(HostPaths(root.string()));
  if (board.id.empty() || board.model.empty() || board.soc.empty())
    fuzz::finding("a board identity with an empty field");
  return 0;
}
