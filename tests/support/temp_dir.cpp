/*
 * Creates a uniquely named directory under $TMPDIR, or /tmp when that is unset or empty, and
 * removes its whole tree on destruction. The helpers create missing parents.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace brannix::test {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the created path.
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(std::string_view relative, std::string_view bytes) const {
  const auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("write " + target.string());
}

void TempDir::mkdir(std::string_view relative) const {
  std::filesystem::create_directories(path_ / relative);
}

void TempDir::symlink(std::string_view target, std::string_view relative) const {
  const auto link = path_ / relative;
  std::filesystem::create_directories(link.parent_path());
  // The target is stored as given, so a relative one resolves from the link's directory. An
  // existing link makes this throw.
  std::filesystem::create_symlink(target, link);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT: the failure is recorded and the call still returns.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no defined order.
  std::ranges::sort(names);
  return names;
}

}  // namespace brannix::test
