#pragma once

// Small data files of tests/fixtures/, among them every input that once
// made a fuzz target fail (tests/fixtures/fuzz/<target>/).

#include <filesystem>
#include <string_view>

namespace brannix::test {

inline std::filesystem::path fixture_path(std::string_view relative) {
  return std::filesystem::path(BRANNIX_FIXTURE_DIR) / relative;
}

}  // namespace brannix::test
