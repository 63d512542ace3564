// The program that ships is one statically linked executable: no program
// interpreter to load it, no dynamic section for one to read, so an
// initramfs that holds only that file can run it.

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/fd.hpp"

namespace brannix {
namespace {

// The segment types of an ELF file of this test's own class and byte
// order (the installer is built for the machine the test runs on, under
// emulation or not), read from its program headers.
Result<std::vector<Elf64_Word>> segment_types(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes)
    return std::unexpected(bytes.error());
  Elf64_Ehdr header;
  if (bytes->size() < sizeof header || std::memcmp(bytes->data(), ELFMAG, SELFMAG) != 0)
    return std::unexpected(fmt::format("{}: not an ELF file", path));
  std::memcpy(&header, bytes->data(), sizeof header);
  constexpr unsigned char native_order = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != native_order)
    return std::unexpected(fmt::format("{}: not a 64-bit ELF file of this byte order", path));
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > bytes->size() ||
      header.e_phnum > (bytes->size() - header.e_phoff) / sizeof(Elf64_Phdr))
    return std::unexpected(fmt::format("{}: program headers outside the file", path));
  std::vector<Elf64_Word> types;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes->data() + header.e_phoff + i * sizeof segment, sizeof segment);
    types.push_back(segment.p_type);
  }
  return types;
}

bool has(const std::vector<Elf64_Word>& types, Elf64_Word type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

TEST(StaticProgram, TheInstallerHasNoInterpreterAndNoDynamicSection) {
  auto types = segment_types(BRANNIX_INSTALLER);
  ASSERT_TRUE(types.has_value()) << types.error();
  EXPECT_TRUE(has(*types, PT_LOAD));
  EXPECT_FALSE(has(*types, PT_INTERP)) << BRANNIX_INSTALLER << " names a program interpreter";
  EXPECT_FALSE(has(*types, PT_DYNAMIC)) << BRANNIX_INSTALLER << " has a dynamic section";
}

// The same reading finds both in a dynamically linked program: this test
// program itself.
TEST(StaticProgram, ADynamicProgramHasBoth) {
  auto types = segment_types(BRANNIX_TEST_PROGRAM);
  ASSERT_TRUE(types.has_value()) << types.error();
  EXPECT_TRUE(has(*types, PT_INTERP));
  EXPECT_TRUE(has(*types, PT_DYNAMIC));
}

}  // namespace
}  // namespace brannix
