#pragma once

// A temporary directory removed with everything below it when the object
// goes out of scope, and small helpers to lay out fixture trees in it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brannix::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "brannix-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.string(); }
  [[nodiscard]] std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Writes `bytes` to the relative path, creating parent directories.
  void write(std::string_view relative, std::string_view bytes) const;
  void mkdir(std::string_view relative) const;
  void symlink(std::string_view target, std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Whole file as bytes; fails the test when it cannot be read.
[[nodiscard]] std::string slurp(const std::filesystem::path& path);

// The names of what stands in a folder, sorted.
[[nodiscard]] std::vector<std::string> entries_of(const std::filesystem::path& dir);

}  // namespace brannix::test
