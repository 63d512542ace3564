#pragma once

// The command line of a helper program whose arguments are no options (a
// folder, a device, a program to run): "-h" and "--help" print its usage
// on standard output, and any other argument that begins with "-" is
// refused with its usage on standard error, so that a mistyped option
// never becomes a folder or a device of that name.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace brannix::test {

// The status the helper ends with at once, or nothing when it goes on: 0
// after the usage it was asked for, `refused` after an unknown option or
// more than `most` arguments.
inline std::optional<int> answer_arguments(std::span<char* const> arguments, std::size_t most, std::string_view name,
                                           std::string_view usage, int refused) {
  const auto refuse = [&](const char* why, const char* argument) {
    std::fprintf(stderr, "%.*s: %s %s\n", static_cast<int>(name.size()), name.data(), why, argument);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return refused;
  };
  for (const char* argument : arguments) {
    const std::string_view text = argument;
    if (text == "-h" || text == "--help") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
    if (text.starts_with("-"))
      return refuse("unknown option", argument);
  }
  if (arguments.size() > most)
    return refuse("unexpected argument", arguments[most]);
  return std::nullopt;
}

}  // namespace brannix::test
