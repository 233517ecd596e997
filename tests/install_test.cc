// What keeps the folder whole around an install: one run per folder, the
// journal that a later run undoes, the check of what UnZip made against the
// archive, the extraction tool and archive that this run wrote, and the
// folder a run works in.
#include "tests/install_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/files.h"
#include "platform/folder_lock.h"
#include "tests/zip_writer.h"

namespace {

// Runs that find a journal put the folder back as it was before that update,
// wherever the killed run had got to, in either mode; then they go on as
// usual.
TEST_F(RecoveryTest, AnInterruptedMovePhaseIsUndoneByTheNextRun) {
  struct Case {
    size_t done;
    bool kept;
  };
  std::vector<Case> cases;
  for (size_t done = 0; done <= 6; ++done) {
    cases.push_back({done, false});
    if (done < 6) cases.push_back({done, true});
  }
  for (bool cleanup : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(cleanup ? "cleanup mode" : "update mode") + ", " +
                   std::to_string(c.done) + " moves made" +
                   (c.kept ? ", one more kept aside" : ""));
      remove_tree(kStagingFolder);
      empty_current_directory();
      lay_out();
      interrupt_after(c.done, c.kept);
      std::vector<FakeEvent> events =
          cleanup ? run({"cln", "app"})
                  : run({"P", "2.0", server_.url("/v.txt"), server_.url("/r.zip"), "app"});
      EXPECT_EQ(snapshot(), old_);
      EXPECT_FALSE(staging_folder_exists());
      EXPECT_FALSE(exists("updater2.exe"));
      // Then as usual: the cleanup starts the application; an update run
      // sees equal versions and ends without a word.
      std::vector<Fields> launched;
      if (cleanup) launched.push_back({"app", "", "", "0"});
      EXPECT_EQ(fields_of(events, "launch"), launched);
      EXPECT_TRUE(fields_of(events, "box").empty());
    }
  }
}

TEST_F(RecoveryTest, AJournalCutShortMeansNothingWasMoved) {
  interrupt_after(0, false, /*whole_journal=*/false);
  run({"cln", "app"});
  EXPECT_EQ(snapshot(), old_);
  EXPECT_FALSE(staging_folder_exists());
}

// The folder's own files are the old release's: a run that found the
// staging folder without a journal (the move phase had not begun, or it had
// finished) removes it and changes nothing else.
TEST_F(RecoveryTest, AStagingFolderWithoutAJournalIsRemoved) {
  run({"cln", "app"});
  EXPECT_EQ(snapshot(), old_);
  EXPECT_FALSE(staging_folder_exists());
}

// A second run of the program in a folder where one is at work changes
// nothing there and says nothing.
TEST_F(DownloadTest, ASecondRunInTheFolderLeavesEverythingToTheFirst) {
  ASSERT_TRUE(lock_current_folder(0));
  ASSERT_TRUE(make_directory(kStaging) && make_directory(kStaging + "/files"));
  ASSERT_TRUE(write_file_durably(staged("a.txt"), "the first run's"));
  publish_zip("release.zip", {{"app", "new app"}});
  std::vector<FakeEvent> events = update("release.zip");
  EXPECT_TRUE(fields_of(events, "box").empty());
  EXPECT_TRUE(fields_of(events, "launch").empty());
  EXPECT_TRUE(fields_of(events, "kill").empty());
  EXPECT_FALSE(exists("unzip.exe"));
  std::string staged_file;
  EXPECT_TRUE(read_file_part(staged("a.txt"), 0, 15, &staged_file));
  EXPECT_EQ(staged_file, "the first run's");
  EXPECT_FALSE(exists("release.zip"));
}

// The folder the program works in is its own, whatever folder it was started
// in: an application opened from a document hands on the document's.
TEST_F(DownloadTest, TheRunWorksInTheProgramsOwnFolder) {
  make_directories("documents");
  make_directories("app-folder");
  write("app-folder/updater2.exe", "left over");
  write("documents/updater2.exe", "the user's file");
  fake_platform_program_file(false, dir_ + "/app-folder");
  std::error_code error;
  std::filesystem::current_path("documents", error);
  ASSERT_FALSE(error) << error.message();
  std::vector<FakeEvent> events = run({"cln", "app"});
  EXPECT_EQ(read(dir_ + "/documents/updater2.exe"), "the user's file");
  EXPECT_FALSE(exists(dir_ + "/app-folder/updater2.exe"));
  EXPECT_EQ(fields_of(events, "launch"), (std::vector<Fields>{{"app", "", "", "0"}}));
}

TEST_F(WholeOrNothingTest, OnlyAnExtractionToolThisRunWroteIsStarted) {
  // Nothing can be written under the name: a folder stands there.
  make_directories("unzip.exe");
  publish("release.zip", make_zip(kRelease));
  std::vector<FakeEvent> events = update("release.zip");
  expect_untouched(events, /*unzip_ran=*/false);
}

TEST_F(WholeOrNothingTest, AnArchiveWithoutEntriesIsNoUpdate) {
  publish("release.zip", make_zip({}));
  expect_untouched(update("release.zip"), /*unzip_ran=*/false);
}

// Names that come out of UnZip as the archive names them, in every
// character set a ZIP writer uses for them.
TEST_F(DownloadTest, NonAsciiNamesLandAsTheArchiveNamesThem) {
  write("app", "old app", 0755);
  ZipEntry flagged_latin = {"\xC3\xBC-utf8.txt", "u"};
  ZipEntry flagged_cjk = {"\xE6\x95\xB0\xE6\x8D\xAE/\xE6\x96\x87\xE4\xBB\xB6.txt", "cjk"};
  ZipEntry flagged_emoji = {"\xF0\x9F\x98\x80.txt", "emoji"};
  for (ZipEntry* entry : {&flagged_latin, &flagged_cjk, &flagged_emoji}) entry->flags = 1 << 11;
  publish("release.zip", make_zip({flagged_latin, flagged_cjk, flagged_emoji, {"app", "new"}}));
  std::vector<FakeEvent> events = update("release.zip");
  EXPECT_EQ(last_box(events)[0], "Done");
  EXPECT_EQ(read(flagged_latin.name), "u");
  EXPECT_EQ(read(flagged_cjk.name), "cjk");
  EXPECT_EQ(read(flagged_emoji.name), "emoji");
  EXPECT_EQ(read("app"), "new");
}

// The files an update replaces are freed of the programs running them
// before the first of them moves.
TEST_F(WholeOrNothingTest, TheProgramsOfTheReplacedFilesAreStopped) {
  make_directories("bin");
  write("bin/real-app", "old real", 0755);
  std::vector<ZipEntry> release = kRelease;
  release.push_back({"bin/real-app", "new real"});
  publish("release.zip", make_zip(release));
  std::vector<FakeEvent> events = update("release.zip");
  std::vector<Fields> stops = fields_of(events, "stop");
  ASSERT_EQ(stops.size(), 1u);
  std::vector<std::string> stopped = stops[0];
  std::sort(stopped.begin(), stopped.end());
  // The program's own files never: the updater and UnZip are this run.
  EXPECT_EQ(stopped, (std::vector<std::string>{"a.txt", "app", "bin/real-app", "data/x.txt"}));
  EXPECT_EQ(read("bin/real-app"), "new real");
}

// The journal holds any name a folder can: blanks, tabs, line ends,
// backslashes, non-ASCII; and only a whole one counts.
TEST(JournalTest, ReadsBackWhatItWroteAndNothingCutShort) {
  std::vector<JournalMove> moves = {
      {".updater\tstaging/files/a b", "a b", ""},
      {"s/\\x\t\n", "x\\\t\n", "s/old/1"},
      {"s/\xC3\xBC", "\xC3\xBC", "updater2.exe"},
  };
  std::string text = journal_text(moves);
  std::vector<JournalMove> read_back;
  ASSERT_TRUE(parse_journal(text, &read_back));
  ASSERT_EQ(read_back.size(), moves.size());
  for (size_t i = 0; i < moves.size(); ++i) {
    EXPECT_EQ(read_back[i].from, moves[i].from);
    EXPECT_EQ(read_back[i].to, moves[i].to);
    EXPECT_EQ(read_back[i].backup, moves[i].backup);
  }
  for (size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_FALSE(parse_journal(text.substr(0, cut), &read_back)) << cut;
  }
  EXPECT_TRUE(parse_journal(journal_text({}), &read_back));
  EXPECT_TRUE(read_back.empty());
}

}  // namespace
