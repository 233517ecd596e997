// What only Linux can show of the download and install: a full disk (a
// file size limit), a folder that cannot be written (Wine runs as root),
// symlinks (Wine 8 makes none, though it says it does) and Unix modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/download_test.h"

namespace {

// A release archive holding `files` (path, content), deflated by Python's
// zipfile: a full disk needs an archive far smaller than what it holds.
std::string deflated_zip(const std::map<std::string, std::string>& files) {
  std::string list;
  for (const auto& [file, content] : files) {
    std::string path = "release/" + file;
    TempDirTest::make_directories(path.substr(0, path.rfind('/')));
    TempDirTest::write(path, content);
    list += " '" + file + "'";
  }
  std::string zip_command =
      "cd release && /usr/bin/python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
      "  for f in sys.argv[2:]: z.write(f, f, zipfile.ZIP_DEFLATED)' ../deflated.zip" +
      list;
  EXPECT_EQ(system(zip_command.c_str()), 0) << zip_command;
  std::string zip = TempDirTest::read("deflated.zip");
  unlink("deflated.zip");
  EXPECT_EQ(system("rm -rf release"), 0);
  return zip;
}

TEST_F(DownloadTest, ADiskThatFillsDuringExtractionKeepsTheOldUpdater) {
  // A megabyte that compresses to almost nothing: the download fits under
  // the limit, the extracted copy does not.
  publish("release.zip",
          deflated_zip({{"updater.exe", std::string(1 << 20, 'x')}, {"app", "new app"}}));
  signal(SIGXFSZ, SIG_IGN);
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit: a hard limit once lowered comes back only with
  // CAP_SYS_RESOURCE, and the tests after this one write more.
  rlimit limit = {300 * 1024, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::vector<FakeEvent> events = update("release.zip", "app");
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  std::vector<Fields> boxes = fields_of(events, "box");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1][0], "Error");
  EXPECT_EQ(read("updater.exe"), "the running updater");
  EXPECT_FALSE(exists("updater2.exe"));
}

TEST_F(WholeOrNothingTest, AMoveThatFailsHalfwayPutsEverythingBack) {
  publish("release.zip", make_zip(kRelease));
  // "data" takes no new names: its move fails after others have landed.
  make_unwritable(path("data"), true);
  std::vector<FakeEvent> events = update("release.zip");
  make_unwritable(path("data"), false);
  expect_untouched(events);
}

TEST_F(WholeOrNothingTest, AFolderSymlinkOutOfTheFolderIsNeverWrittenThrough) {
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  ASSERT_EQ(mkdir("app-folder", 0755), 0);
  ASSERT_EQ(system("mv app a.txt data updater.exe app-folder/"), 0);
  ASSERT_EQ(chdir("app-folder"), 0);
  // An earlier release left "data" as a link to somewhere else.
  ASSERT_EQ(system("mv data ../elsewhere/data && ln -s ../elsewhere/data data"), 0);
  publish("release.zip", make_zip(kRelease));
  std::vector<FakeEvent> events = update("release.zip");
  EXPECT_EQ(read("../elsewhere/data/x.txt"), "old x");
  expect_untouched(events);
}

TEST_F(WholeOrNothingTest, AFolderSymlinkWithinTheFolderIsFollowed) {
  ASSERT_EQ(system("mv data data.real && ln -s data.real data"), 0);
  publish("release.zip", make_zip(kRelease));
  std::vector<FakeEvent> events = update("release.zip");
  EXPECT_EQ(last_box(events)[0], "Done");
  EXPECT_EQ(read("data.real/x.txt"), "new x");
  EXPECT_EQ(read("app"), "new app");
  EXPECT_EQ(read("updater.exe"), "new updater");
  EXPECT_EQ(read("updater2.exe"), "the running updater");
}

TEST_F(WholeOrNothingTest, NoEntryCollidesWithTheStagingFolder) {
  const std::string staging = kStagingFolder;
  // UnZip drops the control character from such a name, so it cannot land
  // as it is named, and nothing of the archive does.
  publish("release.zip",
          make_zip({{staging + "/x", "x"}, {staging + "/files/app", "y"}, {"app", "new app"}}));
  expect_untouched(update("release.zip"));
  EXPECT_FALSE(exists(".updaterstaging"));
}

// A ZIP made on Windows stores no modes, and UnZip extracts as 0600: the
// programs must be startable as soon as they have their names, even when the
// run is killed before it starts anything.
TEST_F(DownloadTest, ProgramsFromAnArchiveWithoutModesLandExecutable) {
  write("app", "old app", 0755);
  std::vector<ZipEntry> entries;
  for (const char* name : {"updater.exe", "app", "data.txt"}) {
    // What Python's zipfile writes for an entry without a mode of its own.
    entries.push_back({name, std::string("new ") + name, /*create_system=*/0, /*unix_mode=*/0600});
  }
  publish("release.zip", make_zip(entries));
  update("release.zip");
  struct stat info;
  ASSERT_EQ(stat("app", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the application";
  ASSERT_EQ(stat("data.txt", &info), 0);
  EXPECT_EQ(info.st_mode & 0111, 0u) << "data stays data";
  EXPECT_EQ(read("updater.exe"), "new updater.exe");
}

TEST_F(DownloadTest, AStagingFolderLeftByAKilledRunIsRemoved) {
  ASSERT_EQ(
      system("mkdir -p '.updater\tstaging/files/sub' && touch '.updater\tstaging/files/sub/a' "
             "&& ln -s /etc '.updater\tstaging/files/etc'"),
      0);
  run({"cln", "app"});
  EXPECT_FALSE(staging_folder_exists());
  EXPECT_TRUE(exists("/etc/passwd")) << "a symlink inside is removed, never followed";
}

TEST_F(DownloadTest, TheArchiveIsNeverWrittenThroughALink) {
  publish_zip("release.zip", {{"app", "new app"}});
  write("victim", "the user's file", 0644);
  ASSERT_EQ(symlink("victim", "release.zip"), 0);
  ASSERT_EQ(link("victim", "other.zip"), 0);
  std::vector<FakeEvent> events = update("release.zip");
  EXPECT_EQ(last_box(events)[0], "Done");
  EXPECT_EQ(read("app"), "new app");
  EXPECT_EQ(read("victim"), "the user's file");
  serve("GET /other.zip", TestHttpServer::response(404, "none"));
  update("other.zip", "app", ticks_then_close(3));
  EXPECT_EQ(read("victim"), "the user's file");
}

}  // namespace
