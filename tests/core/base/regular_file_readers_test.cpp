// What each reader of an outside file says when something else stands
// where the file should be: a directory gets the system's own words, as
// reading one would, while a FIFO, which the system would open and wait
// on, is refused in the installer's.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/bundle/bundle.hpp"
#include "core/fetch/fetch.hpp"
#include "core/provision/scheme.hpp"
#include "options.hpp"
#include "support/blocked_open.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

enum class Standin { Directory, Fifo };

struct ReaderRow {
  std::string name;
  // Where the file is read, below the test's directory.
  std::string file;
  // What the reader says, given the test's directory.
  std::function<std::string(const std::string& root)> read;
  // The text, with {0} the test's directory and {1} the cause.
  std::string text;
};

struct Case {
  ReaderRow reader;
  Standin standin;
};

void PrintTo(const Case& row, std::ostream* out) {
  *out << row.reader.name << (row.standin == Standin::Directory ? "Directory" : "Fifo");
}

std::string error_of(const auto& result) {
  return result ? std::string("no error") : result.error();
}

const ReaderRow readers[] = {
    {"UfsScheme", "scheme.toml",
     [](const std::string& root) {
       Options options;
       options.ufs_scheme = root + "/scheme.toml";
       return load_ufs_scheme(options).source;
     },
     "built-in default (reading {0}/scheme.toml: {1})"},
    {"Manifest", "manifest.json",
     [](const std::string& root) { return error_of(load_manifest(root + "/manifest.json")); },
     "open {0}/manifest.json: {1}"},
    {"BundleManifest", "bundle/manifest.json",
     [](const std::string& root) {
       const LocalDiscovery found = discover_local_bundles({root + "/bundle"}, {}, root + "/cache");
       return found.refused_paths.empty() ? "nothing refused" : found.refused_paths.front();
     },
     "bundle {0}/bundle: open {0}/bundle/manifest.json: {1}"},
    {"BundleArchive", "release.tar.zst",
     [](const std::string& root) {
       const LocalDiscovery found = discover_local_bundles({root + "/release.tar.zst"}, {}, root + "/cache");
       return found.refused_paths.empty() ? "nothing refused" : found.refused_paths.front();
     },
     "bundle {0}/release.tar.zst: open {0}/release.tar.zst: {1}"},
    {"Artifact", "u-boot.bin",
     [](const std::string& root) {
       return error_of(open_artifact(root + "/u-boot.bin", Origin::local(root), nullptr));
     },
     "open {0}/u-boot.bin: {1}"},
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const ReaderRow& reader : readers)
    for (const Standin standin : {Standin::Directory, Standin::Fifo})
      all.push_back({reader, standin});
  return all;
}

class RegularFileReaders : public ::testing::TestWithParam<Case> {};

TEST_P(RegularFileReaders, SayWhatStandsWhereTheFileShouldBe) {
  const Case& row = GetParam();
  test::TempDir dir("brannix-readers");
  const fs::path where = dir / row.reader.file;
  fs::create_directories(where.parent_path());
  if (row.standin == Standin::Directory)
    ASSERT_TRUE(fs::create_directory(where));
  else
    ASSERT_EQ(::mkfifo(where.c_str(), 0600), 0);

  std::string said;
  ASSERT_TRUE(test::ends_within(std::chrono::seconds(20), {where}, [&] { said = row.reader.read(dir.str()); }))
      << "the reader waited on the FIFO";
  const std::string cause = row.standin == Standin::Directory ? "Is a directory (os error 21)" : "not a regular file";
  EXPECT_EQ(said, fmt::format(fmt::runtime(row.reader.text), dir.str(), cause));
}

INSTANTIATE_TEST_SUITE_P(Readers, RegularFileReaders, ::testing::ValuesIn(cases()), [](const auto& info) {
  return info.param.reader.name + (info.param.standin == Standin::Directory ? "Directory" : "Fifo");
});

}  // namespace
}  // namespace brannix
