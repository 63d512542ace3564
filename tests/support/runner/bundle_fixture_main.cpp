// brannix-bundle-fixture: writes a sample bundle (a directory, or a
// *.tar.zst when OUTPUT ends so) with a manifest whose sizes and digests
// match its files. Used for demos and shell-level tests. With --real-packs
// the profile packs are real Btrfs send streams (needs root); with
// --catalog it writes an image server's tree of custom builds instead.

#include <charconv>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "support/bundle_fixture.hpp"
#include "support/profile_packs.hpp"
#include "support/temp_dir.hpp"

namespace {

// Printed for --help on standard output, and after every usage error on standard error.
constexpr const char* usage =
    "usage: brannix-bundle-fixture [--name NAME] [--version VERSION] [--channel CHANNEL]\n"
    "         [--build-number N] [--board BOARD]... [--profile PROFILE]... [--no-home]\n"
    "         [--real-packs | --catalog] OUTPUT\n"
    "  each --board ships u-boot, boot-menu and recovery images (default: generic);\n"
    "  the first --profile ships a full pack, every other one an incremental pack\n"
    "  (default: minimal); OUTPUT ending in .tar.zst\n"
    "  is written as an archive, any other OUTPUT as a bundle directory;\n"
    "  --real-packs: Btrfs send streams of bootable profile roots instead (root only):\n"
    "  the first profile full, every other one incremental against it;\n"
    "  --catalog: OUTPUT is an image server's tree of custom builds instead: a u-boot\n"
    "  build with its boot-menu image, a boot-menu and a recovery build, each with an\n"
    "  image per --board, and a rootfs build with the profiles' packs\n";

// Usage errors exit with status 2, apart from status 1 for a build or write that failed.
[[noreturn]] void bad(std::string_view message) {
  std::cerr << "brannix-bundle-fixture: " << message << "\n" << usage;
  std::exit(2);
}

// One build of each kind, as the bundle would ship them: images for its
// boards, its packs and /home seed, its build number and time.
brannix::test::CatalogSpec catalog_of(const brannix::test::BundleSpec& spec) {
  const std::optional<std::string> mtime = spec.timestamp;
  brannix::test::CatalogSpec catalog;
  // Every build shares the bundle's timestamp and build number. The fourth field is true only for
  // the u-boot build, and only the rootfs build carries the pack names.
  catalog.uboot = {{"u=0a1b2c3d4e5f", mtime, spec.uboot_boards, true, spec.build_number, {}}};
  catalog.bootmenu = {{"bootmenu=5e6f7a8b9c0d", mtime, spec.bootmenu_boards, false, spec.build_number, {}}};
  catalog.recovery = {{"recovery=1c2d3e4f5a6b", mtime, spec.recovery_boards, false, spec.build_number, {}}};
  catalog.rootfs = {{"rootfs__linux-mainline=6.12.3", mtime, {}, false, spec.build_number, spec.packs}};
  return catalog;
}

}  // namespace

int main(int argc, char** argv) {
  brannix::test::BundleSpec spec;
  std::vector<std::string> boards;
  std::vector<std::string> profiles;
  bool home = true;
  bool real_packs = false;
  bool catalog = false;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as this option's value and advances i past it; a missing value exits
    // through bad.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        bad(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--name") {
      spec.name = value();
    } else if (arg == "--version") {
      spec.version = value();
    } else if (arg == "--channel") {
      spec.channel = value();
    } else if (arg == "--build-number") {
      const std::string text = value();
      std::uint64_t number = 0;
      // from_chars must consume the whole text, so "7x", an empty value or a number beyond 64 bits
      // is refused.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size())
        bad("--build-number needs a number");
      spec.build_number = number;
    } else if (arg == "--board") {
      boards.push_back(value());
    } else if (arg == "--profile") {
      profiles.push_back(value());
    } else if (arg == "--no-home") {
      home = false;
    } else if (arg == "--real-packs") {
      real_packs = true;
    } else if (arg == "--catalog") {
      catalog = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      return 0;
    } else if (arg.starts_with("-") || !output.empty()) {
      bad("unexpected argument " + std::string(arg));
    } else {
      output = arg;
    }
  }
  if (output.empty())
    bad("no OUTPUT given");
  if (real_packs && catalog)
    bad("--real-packs makes bundles only");
  if (boards.empty())
    boards = {"generic"};
  if (profiles.empty())
    profiles = {"minimal"};
  // Without --build-number, packs are named as build 1.
  const std::string build = std::to_string(spec.build_number.value_or(1));
  spec.uboot_boards = spec.bootmenu_boards = spec.recovery_boards = boards;
  // The pack names are taken from standard_packs, the same spec that --real-packs builds from
  // below.
  spec.packs.clear();
  // The installer takes the first profile's full pack and every other
  // one's incremental pack.
  for (const auto& root : brannix::test::standard_packs(profiles, build).roots)
    spec.packs.push_back(brannix::test::pack_file_name(root));
  if (home)
    spec.packs.push_back("home_" + build + "_pack.zst");
  try {
    if (real_packs) {
      // Missing root or a missing tool ends the program with status 1 before any scratch space is
      // made.
      if (const auto reason = brannix::test::profile_packs_unavailable(); !reason.empty()) {
        std::cerr << "brannix-bundle-fixture: " << reason << "\n";
        return 1;
      }
      // The packs go to a scratch directory that lives only until the end of this block, and
      // add_packs_to_bundle is called within it.
      brannix::test::TempDir scratch("brannix-fixture-packs");
      auto packs_spec = brannix::test::standard_packs(profiles, build);
      // --no-home drops the seed from the built packs as well as from the listed names.
      if (!home)
        packs_spec.home.reset();
      brannix::test::add_packs_to_bundle(spec, brannix::test::build_profile_packs(scratch.path(), packs_spec));
    }
    // --catalog takes precedence over the OUTPUT suffix, so a .tar.zst name still gets a catalog
    // tree.
    if (catalog)
      brannix::test::write_catalog_tree(output, catalog_of(spec));
    else if (std::string_view(output).ends_with(".tar.zst"))
      brannix::test::write_bundle_archive(output, spec);
    else
      brannix::test::write_bundle_dir(output, spec);
  } catch (const std::exception& error) {
    // Any exception from building or writing exits with status 1, after printing its message.
    std::cerr << "brannix-bundle-fixture: " << error.what() << "\n";
    return 1;
  }
  // On success, the output path is printed on standard output for the caller to pick up.
  std::cout << output << "\n";
  return 0;
}
