// format_decimal under a locale with a decimal comma, built for the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/text.h"

namespace {

// A user's locale may write a decimal comma; the program's texts never do.
// The locale is built for the test, as a machine need not have it.
TEST(FormatDecimal, IgnoresTheUsersLocale) {
  char dir[] = "/tmp/updater-locale-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr) << "mkdtemp: " << std::strerror(errno);
  std::string build = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8";
  ASSERT_EQ(std::system(build.c_str()), 0) << build << " failed (Debian package: locales)";
  ASSERT_EQ(setenv("LOCPATH", dir, 1), 0);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "LOCPATH=" << dir;
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");  // the test's premise
  EXPECT_EQ(format_decimal(6.0), "6");
  EXPECT_EQ(format_decimal(1.5), "1.5");
  EXPECT_EQ(format_decimal(-2.0 / 3), "-0.6666666667");
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
