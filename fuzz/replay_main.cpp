// The driver of every fuzz target outside a fuzzing engine: runs the
// target once per input file. The arguments are files or directories
// (each regular file inside, in name order); without arguments standard
// input is the one input. AFL++ runs the same program with one file per
// execution (`@@`), so the targets need no engine to build.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Larger than any engine hands a target; a bigger file is a mistake.
constexpr std::size_t max_input_size = 64 << 20;

bool read_input(int fd, std::vector<std::uint8_t>& out) {
  out.clear();
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (n == 0)
      return true;
    if (out.size() + static_cast<std::size_t>(n) > max_input_size)
      return false;
    out.insert(out.end(), chunk, chunk + n);
  }
}

bool run_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<std::uint8_t> input;
  const bool read = read_input(fd, input);
  ::close(fd);
  if (!read) {
    std::fprintf(stderr, "read %s: cannot read it whole (at most %zu bytes)\n", path.c_str(), max_input_size);
    return false;
  }
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return true;
}

// The regular files of a directory, in name order.
bool list_directory(const std::string& path, std::vector<std::string>& files) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat st {};
    if (::stat((path + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names)
    files.push_back(path + "/" + name);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize)
    LLVMFuzzerInitialize(&argc, &argv);
  if (argc < 2) {
    std::vector<std::uint8_t> input;
    if (!read_input(0, input)) {
      std::fprintf(stderr, "read standard input: cannot read it whole\n");
      return 1;
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return 0;
  }
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    struct stat st {};
    if (::stat(argv[i], &st) != 0) {
      std::fprintf(stderr, "open %s: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!list_directory(argv[i], files))
        return 1;
    } else {
      files.push_back(argv[i]);
    }
  }
  // An empty corpus would pass without testing anything.
  if (files.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  for (const auto& file : files)
    if (!run_file(file))
      return 1;
  std::printf("%zu input(s) ran\n", files.size());
  return 0;
}
