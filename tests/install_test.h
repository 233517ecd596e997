// A folder half way through an update, for the tests of the undo that the
// next run makes.
#ifndef UPDATER_TESTS_INSTALL_TEST_H_
#define UPDATER_TESTS_INSTALL_TEST_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/download_test.h"
#include "update/journal.h"

inline const std::string kStaging = kStagingFolder;

inline std::string staged(const std::string& path) { return kStaging + "/files/" + path; }

// A folder half way through an update: the journal that the install writes,
// and the moves it names made up to a point, by the same file operations.
class RecoveryTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    lay_out();
  }

  // The old release in the folder, the new one extracted beside it.
  void lay_out() {
    write("updater.exe", "the old updater", 0755);
    write("app", "old app", 0755);
    write("a.txt", "old a");
    make_directories("data");
    write("data/x.txt", "old x");
    old_ = snapshot();
    // The staging folder's name is one that only the program's own file
    // functions reach on Windows.
    for (const char* folder : {"", "/files", "/files/data", "/files/newdir", "/old"}) {
      ASSERT_TRUE(make_directory(kStaging + folder)) << kStaging + folder;
    }
    for (const auto& [name, content] :
         std::map<std::string, std::string>{{"updater.exe", "the new updater"},
                                            {"a.txt", "new a"},
                                            {"app", "new app"},
                                            {"data/x.txt", "new x"},
                                            {"new.txt", "new file"},
                                            {"newdir/y.txt", "new y"}}) {
      ASSERT_TRUE(write_file_durably(staged(name), content)) << name;
    }
    moves_ = {
        {staged("updater.exe"), "updater.exe", "updater2.exe"},
        {staged("a.txt"), "a.txt", kStaging + "/old/1"},
        {staged("app"), "app", kStaging + "/old/2"},
        {staged("data/x.txt"), "data/x.txt", kStaging + "/old/3"},
        {staged("new.txt"), "new.txt", ""},
        {staged("newdir"), "newdir", ""},
    };
  }

  // Writes the journal, makes the first `done` moves and, with `kept`,
  // keeps the next one's file aside without moving it in.
  void interrupt_after(size_t done, bool kept, bool whole_journal = true) {
    std::string text = journal_text(moves_);
    if (!whole_journal) text.resize(text.size() - 4);
    ASSERT_TRUE(write_file_durably(kStaging + "/journal", text));
    for (size_t i = 0; i < done + (kept ? 1 : 0) && i < moves_.size(); ++i) {
      const JournalMove& move = moves_[i];
      if (!move.backup.empty()) {
        ASSERT_TRUE(keep_aside(move.to, move.backup)) << move.to;
      }
      if (i < done) {
        ASSERT_TRUE(move_replacing(move.from, move.to)) << move.to;
      }
    }
  }

  // Every file below the current directory but the run's own leftovers.
  static std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(".", error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      std::string name = it->path().lexically_relative(".").generic_u8string();
      if (name.rfind(kStaging, 0) == 0 || name == "journal.txt" || name == "unzip.exe" ||
          name == "updater2.exe") {
        it.disable_recursion_pending();
        continue;
      }
      files[name] = it->is_directory() ? "(folder)" : read(name);
    }
    EXPECT_FALSE(error) << error.message();
    return files;
  }

  std::map<std::string, std::string> old_;
  std::vector<JournalMove> moves_;
};

#endif  // UPDATER_TESTS_INSTALL_TEST_H_
