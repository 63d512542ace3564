// Unpacking any bytes as a .tar.zst bundle. An unpack writes no more than
// the archive holds, one that fails leaves nothing behind, and the
// manifest that a dry run reads from the archive is the one the unpack
// left on disk.

#include <stdlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/archive.hpp"
#include "core/base/reader.hpp"
#include "fuzz_input.hpp"

namespace {

namespace fs = std::filesystem;

// Archives that hold more than this are skipped: writing them is not a
// fault, only slow.
constexpr std::uint64_t max_unpacked = 64 << 20;

fs::path work_dir;

// The bytes the zstd stream decodes to, up to where it breaks; nothing
// when that is more than max_unpacked.
std::optional<std::uint64_t> decoded_size(const std::uint8_t* data, std::size_t size) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  std::vector<char> out(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{data, size, 0};
  std::uint64_t total = 0;
  for (;;) {
    ZSTD_outBuffer buffer{out.data(), out.size(), 0};
    const std::size_t before = in.pos;
    const std::size_t hint = ZSTD_decompressStream(stream, &buffer, &in);
    total += buffer.pos;
    if (ZSTD_isError(hint) || total > max_unpacked || (buffer.pos == 0 && in.pos == before))
      break;
  }
  ZSTD_freeDStream(stream);
  if (total > max_unpacked)
    return std::nullopt;
  return total;
}

// The regular file at `path`, or nothing.
std::optional<std::string> file_text(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::regular)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The archive's manifest as a lookup reads it against the one unpacked.
void compare_manifests(const std::string& archive, const fs::path& unpacked) {
  const auto looked_up = brannix::read_archive_text(archive, "manifest.json");
  const auto on_disk = file_text(unpacked / "manifest.json");
  // A text cut at the document bound or refused as UTF-8 says nothing.
  if (on_disk && on_disk->size() >= brannix::max_document_size)
    return;
  if (!looked_up) {
    if (looked_up.error().find("invalid UTF-8") == std::string::npos)
      brannix::fuzz::finding("the unpack read an archive that the lookup could not: " + looked_up.error());
    return;
  }
  if (*looked_up != on_disk)
    brannix::fuzz::finding("the lookup and the unpack took different entries for manifest.json");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  work_dir = brannix::fuzz::scratch_directory("unpack");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannix;
  const auto holds = decoded_size(data, size);
  if (!holds)
    return 0;
  const fuzz::MemoryFile file(data, size);
  const fs::path destination = work_dir / "bundle";
  const auto total = unpack_archive(file.path(), destination.string(), {});
  if (total && *total > *holds)
    fuzz::finding("the unpack wrote more than the archive holds");
  if (!total && fs::exists(destination))
    fuzz::finding("a failed unpack left files behind: " + total.error());
  if (total)
    compare_manifests(file.path(), destination);
  std::error_code ignored;
  fs::remove_all(destination, ignored);
  return 0;
}
