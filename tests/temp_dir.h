// A fresh temporary directory that a test works in, removed afterwards.
#ifndef UPDATER_TESTS_TEMP_DIR_H_
#define UPDATER_TESTS_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

// Each test runs inside a new directory under the system temporary directory, which also becomes
// the current directory. TearDown changes back to the old directory before deleting the new one,
// so removal never deletes the directory the process stands in. The static helpers resolve
// relative names against the current directory, while path() prefixes dir_.
class TempDirTest : public testing::Test {
 public:
  // An ASSERT failure returns from SetUp early and leaves dir_ or old_cwd_ empty; TearDown checks
  // both before acting, so it undoes only the steps that succeeded.
  void SetUp() override {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    ASSERT_FALSE(error) << "no temporary directory: " << error.message();
    std::random_device seed;
    std::mt19937 random(seed());
    std::filesystem::path dir;
    // A name nobody holds yet: create_directory fails on an existing one.
    for (int attempt = 0; attempt < 100 && dir.empty(); ++attempt) {
      // Names are 32-bit Mersenne Twister values seeded from random_device, so test processes
      // running at the same time rarely collide.
      std::filesystem::path candidate = base / ("updater-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate, error)) dir = candidate;
    }
    // error holds only the last attempt's failure.
    ASSERT_FALSE(dir.empty()) << "cannot create a directory in " << base.u8string() << ": "
                              << error.message();
    dir_ = dir.u8string();
    // Recorded only after the directory exists, so TearDown can both return here and remove dir_.
    old_cwd_ = std::filesystem::current_path(error).u8string();
    ASSERT_FALSE(error) << "current directory: " << error.message();
    std::filesystem::current_path(dir, error);
    ASSERT_FALSE(error) << dir_ << ": " << error.message();
  }
  void TearDown() override {
    std::error_code error;
    // The process leaves the directory before remove_all deletes it, not after.
    if (!old_cwd_.empty()) {
      std::filesystem::current_path(std::filesystem::u8path(old_cwd_), error);
      if (error) ADD_FAILURE() << old_cwd_ << ": " << error.message();
    }
    if (!dir_.empty()) {
      std::filesystem::remove_all(std::filesystem::u8path(dir_), error);
      if (error) ADD_FAILURE() << "could not remove " << dir_ << ": " << error.message();
    }
  }

  // Joins with '/' on every platform; unlike the static helpers, the result does not depend on the
  // current directory when dir_ is absolute.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // `mode` is a Unix mode; on Windows a mode without write permission makes
  // the file read-only.
  static void write(const std::string& name, const std::string& content, int mode = 0644) {
    std::filesystem::path file = std::filesystem::u8path(name);
    // Truncates any existing file; the temporary stream closes at the end of this statement, so
    // the content is written before the mode can make the file read-only.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::error_code error;
    // The int is cast directly to perms, whose values are the Unix mode bits; for example, 0644 is
    // owner read/write and read for everyone else.
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode), error);
    ASSERT_FALSE(error) << name << ": " << error.message();
  }
  static std::string read(const std::string& name) {
    std::ifstream in(std::filesystem::u8path(name), std::ios::binary);
    // Reads raw bytes; a file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool exists(const std::string& name) {
    std::error_code error;
    // Any error while checking, such as a permission failure, counts as the file not existing.
    return std::filesystem::exists(std::filesystem::u8path(name), error);
  }
  static void make_directories(const std::string& name) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::u8path(name), error);
    ASSERT_FALSE(error) << name << ": " << error.message();
  }
  // Removes everything in the current directory.
  static void empty_current_directory() {
    std::error_code error;
    // If the listing cannot be opened, the loop runs zero times and the check after it reports
    // error; remove_all reuses the same variable, so each removal is checked before the next one.
    for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
      std::filesystem::remove_all(entry.path(), error);
      ASSERT_FALSE(error) << entry.path().u8string() << ": " << error.message();
    }
    ASSERT_FALSE(error) << "listing the current directory: " << error.message();
  }
  // Linux only (tests/temp_dir-posix.cc): root writes anywhere but into an
  // immutable directory; others not into one without write permission.
  static void make_unwritable(const std::string& dir, bool unwritable);

  // UTF-8 path of the created directory; empty means TearDown has nothing to remove.
  std::string dir_;
  // UTF-8 working directory from before SetUp; empty means TearDown has no directory change to
  // undo.
  std::string old_cwd_;
};

#endif  // UPDATER_TESTS_TEMP_DIR_H_
