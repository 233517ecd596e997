// What keeps the folder whole around an install, where only Linux can show
// it: a locale without UTF-8, code page 437 names, a folder that cannot be
// written halfway through an undo, and a name replaced under a download.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/updater.h"
#include "platform/launch.h"
#include "tests/install_test.h"
#include "tests/zip_writer.h"

namespace {

// Restores the locale of the tests' own process, which the runs inherit.
class CLocale {
 public:
  CLocale() {
    const char* old = getenv("LC_ALL");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("LC_ALL", "C", 1);
  }
  ~CLocale() {
    if (had_) {
      setenv("LC_ALL", old_.c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A service or a cron job runs with the C locale, where UnZip would write a
// name from the Unicode Path field as "#U6570..."; the program has it write
// UTF-8.
TEST_F(DownloadTest, UnicodePathNamesLandRightUnderTheCLocale) {
  CLocale c_locale;
  write("app", "old app", 0755);
  ZipEntry cjk = {"xx/yy.txt", "cjk"};
  cjk.unicode_path = "\xE6\x95\xB0\xE6\x8D\xAE/\xE6\x96\x87\xE4\xBB\xB6.txt";
  ZipEntry emoji = {"x.txt", "emoji"};
  emoji.unicode_path = "\xF0\x9F\x98\x80.txt";
  publish("release.zip", make_zip({cjk, emoji, {"app", "new app"}}));
  std::vector<FakeEvent> events = update("release.zip");
  EXPECT_EQ(last_box(events)[0], "Done");
  EXPECT_EQ(read(cjk.unicode_path), "cjk");
  EXPECT_EQ(read(emoji.unicode_path), "emoji");
}

// A name in code page 437 (no UTF-8 flag, no Unicode Path field) comes out of
// the system's UnZip as other bytes than the name means: nothing moves.
TEST_F(WholeOrNothingTest, ANameUnZipCannotWriteAsNamedFailsWhole) {
  std::vector<ZipEntry> release = kRelease;
  ZipEntry uber = {
      "\x81"
      "ber.txt",
      "u"};
  uber.create_system = 0;
  release.push_back(uber);
  publish("release.zip", make_zip(release));
  expect_untouched(update("release.zip"));
}

// An undo that cannot be finished keeps the journal and what it names for the
// next run, which finishes it.
TEST_F(RecoveryTest, AnUndoThatCannotFinishIsLeftForTheNextRun) {
  interrupt_after(4, false);
  make_unwritable("data", true);
  std::vector<FakeEvent> events = run({"cln", "app"});
  make_unwritable("data", false);
  EXPECT_TRUE(exists(kStaging + "/journal"));
  EXPECT_EQ(read("data/x.txt"), "new x") << "the one step that could not be taken";
  EXPECT_EQ(read(kStaging + "/old/3"), "old x") << "what it needs is kept";
  EXPECT_EQ(read("a.txt"), "old a");
  EXPECT_EQ(read("updater.exe"), "the old updater");
  EXPECT_EQ(fields_of(events, "launch"), (std::vector<Fields>{{"app", "", "", "0"}}));
  run({"cln", "app"});
  EXPECT_EQ(snapshot(), old_);
  EXPECT_FALSE(staging_folder_exists());
}

// An update killed while it ran elevated leaves a journal that only an
// elevated run can undo: the update is offered again as usual, and its
// elevated part puts the folder back before anything else.
TEST_F(RecoveryTest, AnUpdateKilledWhileElevatedIsPutBackByTheNextElevatedPart) {
  ASSERT_EQ(mkdir("Program Files", 0755), 0) << strerror(errno);
  ASSERT_EQ(chdir("Program Files"), 0) << strerror(errno);
  lay_out();
  interrupt_after(4, false);
  struct Case {
    const char* name;
    bool available;
    std::vector<bool> answers;
    std::vector<std::string> boxes;
    size_t elevations;
  } cases[] = {
      {"no elevation on this system: silence, as before", false, {true}, {}, 0},
      {"No", true, {false}, {"Update available"}, 0},
      {"Yes, the prompt declined", true, {true}, {"Update available", "Error"}, 1},
  };
  make_unwritable(path("Program Files"), true);
  std::vector<std::vector<FakeEvent>> runs;
  for (const Case& c : cases) {
    fake_platform_elevation(c.available, kElevatedDeclined, 0);
    runs.push_back(
        run({"P", "1.0", server_.url("/v.txt"), server_.url("/r.zip"), "app"}, c.answers));
  }
  make_unwritable(path("Program Files"), false);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(only(runs[i], "elevate").size(), cases[i].elevations);
    std::vector<std::string> titles;
    for (const FakeEvent& box : only(runs[i], "box")) titles.push_back(box.fields[0]);
    EXPECT_EQ(titles, cases[i].boxes);
    EXPECT_TRUE(only(runs[i], "launch").empty());
  }
  // What needs the folder itself waits for the elevated part.
  EXPECT_TRUE(exists(kStaging + "/journal"));
  EXPECT_EQ(read("app"), "new app");

  fake_platform_elevation(true, kElevatedEnded, kExitStartApplication);
  std::vector<FakeEvent> events =
      run({"elevated", "P", "2.0", server_.url("/v.txt"), server_.url("/r.zip"), "app", ""});
  EXPECT_EQ(snapshot(), old_);
  EXPECT_FALSE(staging_folder_exists());
  EXPECT_TRUE(only(events, "box").empty()) << "equal versions by now";
}

// What the download wrote is what is extracted: a file that takes the
// archive's name meanwhile (another run, another program) is never read.
TEST_F(WholeOrNothingTest, AFileThatTookTheArchivesNameIsNotExtracted) {
  publish("hooked.zip", make_zip(kRelease));
  std::string planted = make_zip({{"app", "planted app"}, {"evil.txt", "evil"}});
  write("planted.zip", planted);
  before_last_byte_ = [this] {
    if (std::rename(path("planted.zip").c_str(), path("hooked.zip").c_str()) != 0) {
      ADD_FAILURE() << "rename " << path("planted.zip") << ": " << std::strerror(errno);
    }
  };
  expect_untouched(update("hooked.zip"), /*unzip_ran=*/false);
  EXPECT_FALSE(exists("evil.txt"));
}

}  // namespace
