#include "core/base/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "support/translated_locale.hpp"

namespace brannix {
namespace {

// The board's terminal keeps the locale it is given; the system's error
// texts inside the installer's messages stay the English ones all the same.
TEST(OsErrorText, IsEnglishInATranslatedLocale) {
  const test::TranslatedLocale locale;
  if (!locale.unavailable().empty())
    GTEST_SKIP() << locale.unavailable();
  // The locale really translates: what the text would be through strerror.
  if (std::string_view(std::strerror(EACCES)) == "Permission denied")
    GTEST_SKIP() << "the C library translates nothing here";

  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(errno_message("open /x", ENOENT), "open /x: No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(4242), "Unknown error 4242 (os error 4242)");
}

}  // namespace
}  // namespace brannix
