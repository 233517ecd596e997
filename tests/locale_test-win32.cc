// format_decimal under a locale with a decimal comma.
#include <gtest/gtest.h>

#include <clocale>

#include "text/text.h"

namespace {

// A user's locale may write a decimal comma; the program's texts never do.
TEST(FormatDecimal, IgnoresTheUsersLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "German_Germany.1252"), nullptr);
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");  // the test's premise
  EXPECT_EQ(format_decimal(6.0), "6");
  EXPECT_EQ(format_decimal(1.5), "1.5");
  EXPECT_EQ(format_decimal(-2.0 / 3), "-0.6666666667");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
