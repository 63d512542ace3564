#pragma once

// A locale whose C library messages are translated (de_DE.UTF-8, compiled
// into a folder of its own and named through LOCPATH), set for the whole
// process while the object lives.

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

extern char** environ;

namespace brannix::test {

class TranslatedLocale {
 public:
  TranslatedLocale() {
    if (!std::filesystem::exists("/usr/share/locale/de/LC_MESSAGES/libc.mo")) {
      unavailable_ = "no German messages of the C library (package libc-l10n)";
      return;
    }
    const std::string name = "de_DE.UTF-8";
    if (!compiled(name)) {
      unavailable_ = "localedef cannot compile " + name + " (package locales)";
      return;
    }
    ::setenv("LOCPATH", dir_.str().c_str(), 1);
    if (std::setlocale(LC_ALL, name.c_str()) == nullptr)
      unavailable_ = "the compiled " + name + " does not load";
  }
  ~TranslatedLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  TranslatedLocale(const TranslatedLocale&) = delete;
  TranslatedLocale& operator=(const TranslatedLocale&) = delete;

  // Why the locale could not be set; empty when it is.
  [[nodiscard]] const std::string& unavailable() const { return unavailable_; }

 private:
  // localedef, which the display library's tests run too (they have no
  // process helpers of the installer's).
  bool compiled(const std::string& name) const {
    const std::string target = (dir_ / name).string();
    const char* argv[] = {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
      return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir dir_{"brannix-locale"};
  std::string unavailable_;
};

}  // namespace brannix::test
