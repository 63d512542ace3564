#include "brannix-ui/error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "support/translated_locale.hpp"

namespace brannix::ui {
namespace {

// The display library's lines reach the kernel log and the installer's
// messages in English, whatever locale the process runs in.
TEST(UiOsErrorText, IsEnglishInATranslatedLocale) {
  const test::TranslatedLocale locale;
  if (!locale.unavailable().empty())
    GTEST_SKIP() << locale.unavailable();
  if (std::string_view(std::strerror(EBUSY)) == "Device or resource busy")
    GTEST_SKIP() << "the C library translates nothing here";

  EXPECT_EQ(os_error_text(EBUSY), "Device or resource busy (os error 16)");
  EXPECT_EQ(os_error(ENOENT).text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brannix::ui
