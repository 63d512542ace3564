// bench/list_archive [SIZE_MIB [ROUNDS]]: the listing and the opening of
// an archive bundle whose manifest comes first, with one incompressible
// artifact of SIZE_MIB behind it (default 1024), made as a person would:
//   tar -C DIR -cf - manifest.json PACK | zstd -1 -T0 > bundle.tar.zst
// against reading the archive whole through the same reader (what a
// listing cost when it read every archive to its end), against what
// reading it whole costs at least, its bytes read (`cat > /dev/null`) and
// decompressed (`zstd -dc > /dev/null`), and against a person's own look
// at the manifest, `tar --zstd -xOf bundle.tar.zst manifest.json` (which
// reads to the end too). Prints every round with the load, the
// medians and the medians of the per-round ratios. The archive goes to
// $BENCH_DIR (default /var/tmp; reading it is from the page cache after
// the first round, as a second listing of a medium is).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/archive/archive.hpp"
#include "core/bundle/bundle.hpp"
#include "core/bundle/open.hpp"
#include "paired_rounds.hpp"

namespace {

using namespace brannix;
namespace fs = std::filesystem;

bool shell(const std::string& script) {
  return std::system(fmt::format("/bin/bash -c '{}' >/dev/null", script).c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (size_mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [SIZE_MIB [ROUNDS]]\n", argv[0]);
    return 2;
  }
  const char* bench_dir = std::getenv("BENCH_DIR");
  const fs::path work = fs::path(bench_dir ? bench_dir : "/var/tmp") / fmt::format("brannix-bench-list-{}", getpid());
  fs::create_directories(work / "tree");
  const fs::path archive = work / "brannixos-2025.01.tar.zst";
  // Enough for the opening: a u-boot image for the board and a Minimal pack
  // (the artifact behind the manifest).
  const std::string pack = "profile-packs/minimal_42_stock_pack.zst";
  const std::string manifest =
      fmt::format(R"({{"schema":1,"bundle":{{"name":"brannixos","version":"2025.01","channel":"stable"}},"files":[)"
                  R"({{"path":"u-boot/generic/u-boot-rockchip.bin","size":1}},{{"path":"{}","size":{}}}]}})",
                  pack, size_mib << 20);
  fs::create_directories(work / "tree" / "profile-packs");
  {
    std::FILE* out = std::fopen((work / "tree" / "manifest.json").c_str(), "w");
    if (out == nullptr || std::fputs(manifest.c_str(), out) < 0 || std::fclose(out) != 0)
      return 1;
  }
  const std::string tree = (work / "tree").string();
  if (!shell(fmt::format("head -c {}M /dev/urandom > {}/{} && tar -C {} -cf - manifest.json {} | zstd -q -1 -T0 > {}",
                         size_mib, tree, pack, tree, pack, archive.string())))
    return 1;
  fs::remove_all(work / "tree");
  const std::string path = archive.string();
  const std::string cache = (work / "cache").string();

  const std::vector<bench::Side> sides = {
      {"listing", [&] { return LocalBundle::from_archive(path, cache).has_value(); }},
      {"opening",
       [&] {
         const auto bundle = LocalBundle::from_archive(path, cache);
         return bundle && open_bundle(*bundle, "generic").has_value();
       }},
      // No entry of that name: the reader goes through to the end.
      {"whole read", [&] { return read_archive_text(path, "not-in-the-archive").has_value(); }},
      {"cat", [&] { return shell(fmt::format("cat {} > /dev/null", path)); }},
      {"zstd -dc", [&] { return shell(fmt::format("zstd -q -dc {} > /dev/null", path)); }},
      {"tar -xO", [&] { return shell(fmt::format("tar --zstd -xOf {} manifest.json > /dev/null", path)); }},
  };
  std::printf("listing a %llu MiB archive whose manifest comes first, %d rounds: %s\n",
              static_cast<unsigned long long>(size_mib), rounds, bench::machine_state().c_str());
  const auto times = bench::run_rounds(rounds, sides, [] {});
  fs::remove_all(work);
  if (!times)
    return 1;

  using bench::median;
  using bench::paired_ratio;
  const auto& t = times->seconds;
  std::printf("medians of %d rounds (ratios: medians of the per-round ratios):\n", rounds);
  std::printf("  listing %.4f s, opening %.4f s\n", median(t[0]), median(t[1]));
  std::printf("  whole read %.3f s (listing / whole read %.5f)\n", median(t[2]), paired_ratio(t[0], t[2]));
  std::printf("  reading it whole at least: cat %.3f s, zstd -dc %.3f s (whole read / cat %.2f, / zstd -dc %.2f)\n",
              median(t[3]), median(t[4]), paired_ratio(t[2], t[3]), paired_ratio(t[2], t[4]));
  std::printf("  by hand, tar --zstd -xO manifest.json %.3f s (listing / by hand %.5f)\n", median(t[5]),
              paired_ratio(t[0], t[5]));
  std::printf("  %s\n", bench::machine_state().c_str());
  return 0;
}
