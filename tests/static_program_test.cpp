// The program that ships is one statically linked executable laid out
// anew at each start: a static PIE (type DYN), with no program interpreter
// to load it and no shared library (or search path for one) to find, so
// that an initramfs that holds only that file can run it. Its link is rebuilt whenever a file it
// reads changes: every such file is a dependency of it in the build.

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/fd.hpp"
#include "support/emulation.hpp"
#include "support/program_run.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

// What tells a static PIE from the other kinds of program.
struct ElfKind {
  Elf64_Half type = ET_NONE;
  bool interpreter = false;           // PT_INTERP
  std::vector<std::string> needed;    // DT_NEEDED
  bool search_path = false;           // DT_RPATH or DT_RUNPATH
};

// The kind of an ELF file of this test's own class and byte order (the
// installer is built for the machine the test runs on, under emulation or
// not), read from its header, program headers and dynamic section.
Result<ElfKind> elf_kind(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes)
    return std::unexpected(bytes.error());
  const auto within = [&](std::uint64_t offset, std::uint64_t size) {
    return offset <= bytes->size() && size <= bytes->size() - offset;
  };
  Elf64_Ehdr header;
  if (bytes->size() < sizeof header || std::memcmp(bytes->data(), ELFMAG, SELFMAG) != 0)
    return std::unexpected(fmt::format("{}: not an ELF file", path));
  std::memcpy(&header, bytes->data(), sizeof header);
  constexpr unsigned char native_order = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != native_order)
    return std::unexpected(fmt::format("{}: not a 64-bit ELF file of this byte order", path));
  if (header.e_phentsize != sizeof(Elf64_Phdr) ||
      !within(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)))
    return std::unexpected(fmt::format("{}: program headers outside the file", path));
  ElfKind kind{.type = header.e_type};
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  std::memcpy(segments.data(), bytes->data() + header.e_phoff, segments.size() * sizeof(Elf64_Phdr));
  // DT_NEEDED names are offsets into the string table, which DT_STRTAB
  // gives as an address: the file offset is found through the segments.
  const auto file_offset = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
    for (const auto& segment : segments)
      if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz)
        return segment.p_offset + (address - segment.p_vaddr);
    return std::nullopt;
  };
  for (const auto& segment : segments) {
    if (segment.p_type == PT_INTERP)
      kind.interpreter = true;
    if (segment.p_type != PT_DYNAMIC)
      continue;
    if (!within(segment.p_offset, segment.p_filesz))
      return std::unexpected(fmt::format("{}: dynamic section outside the file", path));
    std::vector<Elf64_Dyn> entries(segment.p_filesz / sizeof(Elf64_Dyn));
    std::memcpy(entries.data(), bytes->data() + segment.p_offset, entries.size() * sizeof(Elf64_Dyn));
    std::uint64_t strings = 0;
    for (const auto& entry : entries)
      if (entry.d_tag == DT_STRTAB)
        strings = entry.d_un.d_ptr;
    for (const auto& entry : entries) {
      if (entry.d_tag == DT_NULL)
        break;
      if (entry.d_tag == DT_RPATH || entry.d_tag == DT_RUNPATH)
        kind.search_path = true;
      if (entry.d_tag != DT_NEEDED)
        continue;
      const auto table = file_offset(strings);
      if (!table || !within(*table, 0) || entry.d_un.d_val >= bytes->size() - *table)
        return std::unexpected(fmt::format("{}: a needed library's name outside the file", path));
      kind.needed.emplace_back(bytes->c_str() + *table + entry.d_un.d_val);
    }
  }
  return kind;
}

TEST(StaticProgram, TheInstallerIsAStaticPie) {
  auto kind = elf_kind(BRANNIX_INSTALLER);
  ASSERT_TRUE(kind.has_value()) << kind.error();
  EXPECT_EQ(kind->type, ET_DYN) << BRANNIX_INSTALLER << " is not position-independent";
  EXPECT_FALSE(kind->interpreter) << BRANNIX_INSTALLER << " names a program interpreter";
  EXPECT_EQ(kind->needed, std::vector<std::string>{}) << BRANNIX_INSTALLER << " needs shared libraries";
  // The C library's start of a static PIE stops at one (an assertion).
  EXPECT_FALSE(kind->search_path) << BRANNIX_INSTALLER << " has a library search path";
}

// The same reading tells the other kinds apart: this test program itself
// (dynamically linked, position-independent) and a static program at
// fixed addresses.
TEST(StaticProgram, TheReadingTellsADynamicAndAFixedAddressProgramApart) {
  auto dynamic = elf_kind(BRANNIX_TEST_PROGRAM);
  ASSERT_TRUE(dynamic.has_value()) << dynamic.error();
  EXPECT_EQ(dynamic->type, ET_DYN);
  EXPECT_TRUE(dynamic->interpreter);
  EXPECT_TRUE(std::find_if(dynamic->needed.begin(), dynamic->needed.end(), [](const std::string& name) {
                return name.starts_with("libc.so");
              }) != dynamic->needed.end());

  auto fixed = elf_kind(BRANNIX_FIXED_ADDRESS_PROGRAM);
  ASSERT_TRUE(fixed.has_value()) << fixed.error();
  EXPECT_EQ(fixed->type, ET_EXEC);
  EXPECT_FALSE(fixed->interpreter);
  EXPECT_EQ(fixed->needed, std::vector<std::string>{});
}

// The paths a make-style dependency file (as the linkers write it) names
// after its target, each as written.
std::vector<std::string> dependency_file_paths(const std::string& text) {
  std::vector<std::string> paths;
  std::size_t at = text.find(": ");
  if (at == std::string::npos)
    at = text.find(":\n");
  if (at == std::string::npos)
    return paths;
  std::string path;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\n')) {
      if (text[i + 1] == ' ')
        path += ' ';
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (!path.empty())
        paths.push_back(path);
      path.clear();
      // The first rule ends at a line that does not continue it.
      if (c == '\n')
        break;
    } else {
      path += c;
    }
  }
  if (!path.empty())
    paths.push_back(path);
  return paths;
}

fs::path real(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(fs::path(BRANNIX_BUILD_DIR) / path, error);
  return error ? path : resolved;
}

// The files Ninja rebuilds the installer for (explicit and implicit
// inputs; order-only ones rebuild nothing).
Result<std::set<fs::path>> link_dependencies() {
  auto query = test::run_program(
      SpawnRequest{.argv = {BRANNIX_NINJA, "-C", BRANNIX_BUILD_DIR, "-t", "query",
                            fs::relative(BRANNIX_INSTALLER, BRANNIX_BUILD_DIR).string()}});
  if (!query)
    return std::unexpected(query.error());
  if (!query->status || !query->status->success())
    return std::unexpected("ninja -t query: " + query->errors);
  std::set<fs::path> inputs;
  bool listing = false;
  std::size_t start = 0;
  const std::string& output = query->output;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos)
      end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    const std::size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos)
      continue;
    line.erase(0, text);
    if (text == 2) {
      listing = line.starts_with("input:");
      continue;
    }
    if (!listing || line.starts_with("||"))
      continue;
    if (line.starts_with("| "))
      line.erase(0, 2);
    inputs.insert(real(line));
  }
  return inputs;
}

TEST(StaticProgram, EveryFileItsLinkReadsIsADependencyOfIt) {
  const std::string listed = std::string(BRANNIX_INSTALLER) + ".link-inputs";
  auto text = read_file(listed);
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto read = dependency_file_paths(*text);
  // The C library, libstdc++, the system's archives and the project's own.
  ASSERT_GT(read.size(), 10u) << *text;
  auto dependencies = link_dependencies();
  ASSERT_TRUE(dependencies.has_value()) << dependencies.error();
  std::vector<std::string> missing;
  for (const auto& path : read)
    if (!dependencies->contains(real(path)))
      missing.push_back(path);
  EXPECT_EQ(missing, std::vector<std::string>{}) << "read by the link of " << BRANNIX_INSTALLER
                                                 << " but no dependency of it";
  // The stamp that changes when any of them does, whatever its file time.
  EXPECT_TRUE(dependencies->contains(real(std::string(BRANNIX_INSTALLER) + ".link-stamp")));
}

}  // namespace
}  // namespace brannix
