// The download window's logic and the install, over real libcurl and the real
// UnZip, with the fake desktop standing in for the window, the boxes and the
// launches of the second run.
#include "tests/download_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/updater.h"
#include "platform/files.h"
#include "platform/launch.h"
#include "tests/zip_writer.h"
#include "text/command_line.h"

namespace {

TEST_F(DownloadTest, TheWindowHoldsTheControlsInFocusOrder) {
  serve("HEAD /slow.zip", "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n");
  std::vector<FakeEvent> events = update("slow.zip", "app", {{FakeWindowAction::kClose, 0}});
  EXPECT_EQ(fields_of(events, "kill"), (std::vector<Fields>{{"app"}}));
  EXPECT_EQ(
      fields_of(events, "window"),
      (std::vector<Fields>{{"Downloading My Product. Tab for progress fields. - Brinwick 1.8"}}));
  EXPECT_EQ(fields_of(events, "control"),
            (std::vector<Fields>{
                {"0", "bar", "0", "15", "200", "20", "100"},
                {"1", "button", "20", "35", "200", "20", "Cancel"},
                {"2", "label", "40", "65", "200", "20", "Percent"},
                {"3", "field", "40", "65", "200", "20", ""},
                {"4", "label", "60", "85", "200", "20", "Total transfered"},
                {"5", "field", "60", "85", "200", "20", ""},
                {"6", "label", "80", "105", "200", "20", "Size"},
                {"7", "field", "80", "105", "200", "20", "10 MB"},
                {"8", "label", "110", "135", "200", "20", "Remaining"},
                {"9", "field", "110", "135", "200", "20", "10 MB"},
                {"10", "label", "130", "155", "200", "20", "Transfer Rate"},
                {"11", "field", "130", "155", "200", "20", "No data yet."},
            }));
  EXPECT_EQ(fields_of(events, "focus"), (std::vector<Fields>{{"1"}}));
  EXPECT_EQ(fields_of(events, "timer"), (std::vector<Fields>{{"123", "1000"}}));
  // A close request ends the run; the partial archive stays.
  EXPECT_TRUE(exists("slow.zip"));
  EXPECT_FALSE(exists("unzip.exe"));
  EXPECT_TRUE(fields_of(events, "launch").empty());
}

TEST_F(DownloadTest, CancelDiscardsTheDownload) {
  std::vector<FakeEvent> events = update(
      "slow.zip", "app",
      {{FakeWindowAction::kTick, 0}, {FakeWindowAction::kTick, 0}, {FakeWindowAction::kClick, 1}});
  EXPECT_FALSE(exists("slow.zip"));
  EXPECT_FALSE(exists("unzip.exe"));
  EXPECT_EQ(read("updater.exe"), "the running updater");
  EXPECT_TRUE(fields_of(events, "launch").empty());
  EXPECT_EQ(events.back().kind, "release");
}

TEST_F(DownloadTest, AFailedDownloadSaysSoAndWaits) {
  std::vector<FakeEvent> events = update("missing.zip", "app", ticks_then_close(20));
  std::vector<Fields> texts = fields_of(events, "text");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), (Fields{"11", "Download failed"}));
  EXPECT_TRUE(fields_of(events, "launch").empty());
  EXPECT_FALSE(exists("missing.zip"));
  EXPECT_EQ(fields_of(events, "box").size(), 1u);  // only the question
}

TEST_F(DownloadTest, AnUnknownSizePulsesTheBar) {
  serve("HEAD /slow.zip", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  std::vector<FakeEvent> events = update("slow.zip", "app", ticks_then_close(5));
  EXPECT_EQ(fields_of(events, "pulse").size(), 5u);
  EXPECT_TRUE(fields_of(events, "bar").empty());
  for (const Fields& text : fields_of(events, "text")) {
    EXPECT_NE(text[0], "3") << "no percent for an unknown size";
  }
}

TEST_F(DownloadTest, InstallsAndHandsOverToTheSecondRun) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool leftover;         // an "updater2.exe" from an earlier run
    const char* updater;   // "updater.exe" afterwards
    const char* updater2;  // "updater2.exe" afterwards, or nullptr
  } cases[] = {
      {"brings a new updater",
       {{"updater.exe", "new updater"}, {"app", "new app"}},
       false,
       "new updater",
       "the running updater"},
      {"brings no updater", {{"app", "new app"}}, false, "the running updater", nullptr},
      {"an earlier updater2.exe",
       {{"updater.exe", "new updater"}, {"app", "new app"}},
       true,
       "new updater",
       "left over"},
      {"everything under a folder",
       {{"v2/updater.exe", "new updater"}, {"v2/app", "new app"}},
       false,
       "the running updater",
       nullptr},
      // Only a real program takes the updater's name.
      {"brings an empty updater",
       {{"updater.exe", ""}, {"app", "new app"}},
       false,
       "the running updater",
       nullptr},
  };
  const std::string staged_files = std::string(kStagingFolder) + "/files";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty_current_directory();
    write("updater.exe", "the running updater", 0755);
    write("app", "old app", 0755);
    if (c.leftover) write("updater2.exe", "left over");
    publish_zip("release.zip", c.files);
    std::vector<FakeEvent> events = update("release.zip", "app");

    EXPECT_EQ(fields_of(events, "launch"),
              (std::vector<Fields>{
                  {"unzip.exe", "-o -qq release.zip -d " + quote_if_blank(staged_files), "", "7"},
                  {"updater.exe", "cln app", "", "0"}}));
    std::vector<Fields> boxes = fields_of(events, "box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1],
              (Fields{"Done", "Update complete! Press OK to launch the updated application!",
                      "information"}));
    EXPECT_EQ(read("updater.exe"), c.updater);
    if (c.updater2) {
      EXPECT_EQ(read("updater2.exe"), c.updater2);
    } else {
      EXPECT_FALSE(exists("updater2.exe"));
    }
    bool in_folder = c.files.count("app") == 0;
    EXPECT_EQ(read("app"), in_folder ? "old app" : "new app");
    EXPECT_TRUE(exists("release.zip")) << "the archive is kept";
    EXPECT_TRUE(exists("unzip.exe")) << "the second run removes it";
    std::vector<Fields> texts = fields_of(events, "text");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), (Fields{"3", "100%"}));
  }
}

TEST_F(DownloadTest, ADamagedArchiveIsReportedAndTheApplicationStillStarts) {
  std::string damaged = make_zip({{"app", "new app"}});
  damaged.resize(damaged.size() - 30);  // its directory cut short
  serve("GET /release.zip", TestHttpServer::response(200, damaged));
  std::vector<FakeEvent> events = update("release.zip", "My App");
  std::vector<Fields> boxes = fields_of(events, "box");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(
      boxes[1],
      (Fields{"Error", "The update could not be installed. Press OK to launch the application.",
              "ok"}));
  EXPECT_EQ(read("updater.exe"), "the running updater");
  EXPECT_FALSE(exists("updater2.exe"));
  // A name with a blank stays one name, for the stop and for the second run.
  EXPECT_EQ(fields_of(events, "kill"), (std::vector<Fields>{{"My App"}}));
  // UnZip never sees an archive whose directory cannot be read whole.
  EXPECT_EQ(fields_of(events, "launch"),
            (std::vector<Fields>{{"updater.exe", "cln \"My App\"", "", "0"}}));
}

// The elevated part does all that needs the folder and then leaves the
// application to the user's run that waits for it: its second run only
// cleans up, and its exit code says whether the application is to start.
TEST_F(DownloadTest, TheElevatedPartLeavesTheApplicationToTheUserRun) {
  std::string damaged = make_zip({{"app", "new app"}});
  damaged.resize(damaged.size() - 30);  // its directory cut short
  struct Case {
    const char* name;
    std::string archive;
    std::vector<FakeWindowAction> actions;
    Fields last_box;
    bool cleans_up;  // starts its second run and asks for the application
  } cases[] = {
      {"installed",
       make_zip({{"updater.exe", "new updater"}, {"app", "new app"}}),
       {},
       {"Done", "Update complete! Press OK to launch the updated application!", "information"},
       true},
      {"not installed", damaged, {}, kNotInstalled, true},
      {"Cancel",
       "",
       {{FakeWindowAction::kTick, 0}, {FakeWindowAction::kClick, 1}},
       {"(none)"},
       false},
      {"a close request", "", {{FakeWindowAction::kClose, 0}}, {"(none)"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty_current_directory();
    write("updater.exe", "the running updater", 0755);
    write("app", "old app", 0755);
    // A download that goes on until the window ends it, or the archive.
    std::string archive = c.archive.empty() ? "slow.zip" : "release.zip";
    if (!c.archive.empty()) publish(archive, c.archive);
    fake_platform_run_for_real({"unzip.exe"});
    fake_platform_window_script(c.actions);
    fake_platform_elevation(true, kElevatedEnded, kExitStartApplication);
    // No answer is scripted: a question would be answered No.
    std::vector<FakeEvent> events = run({"elevated", "My Product", "1.0", server_.url("/v.txt"),
                                         server_.url("/" + archive), "app", ""},
                                        {}, c.cleans_up ? kExitStartApplication : 0);
    std::vector<Fields> boxes = fields_of(events, "box");
    EXPECT_LE(boxes.size(), 1u) << "nothing is asked";
    EXPECT_EQ(last_box(events), c.last_box);
    EXPECT_TRUE(fields_of(events, "elevate").empty());
    EXPECT_EQ(fields_of(events, "kill"), (std::vector<Fields>{{"app"}}));
    std::vector<Fields> launches = fields_of(events, "launch");
    if (!launches.empty() && launches[0][0] == "unzip.exe") launches.erase(launches.begin());
    std::vector<Fields> second_run;
    if (c.cleans_up) second_run.push_back({"updater.exe", "cln", "", "0"});
    EXPECT_EQ(launches, second_run) << "never the application";
  }
}

TEST_F(DownloadTest, AnEntryThatWouldClimbOutFailsTheUpdateWhole) {
  make_directories("app");
  std::error_code error;
  std::filesystem::current_path("app", error);
  ASSERT_FALSE(error) << "app: " << error.message();
  std::string outside = dir_ + "/outside.txt";
  std::string absolute = dir_ + "/absolute.txt";
  // UnZip would extract each under another name inside; such an entry
  // cannot land as it is named, so nothing of the archive does.
  for (const std::string& hostile :
       {std::string("../outside.txt"), std::string("sub/../../outside.txt"),
        std::filesystem::u8path(absolute).generic_u8string()}) {
    SCOPED_TRACE(hostile);
    empty_current_directory();
    write("updater.exe", "the running updater", 0755);
    publish("evil.zip", make_zip({{hostile, "x"}, {"inside.txt", "fine"}}));
    std::vector<FakeEvent> events = update("evil.zip", "app");
    EXPECT_EQ(last_box(events), kNotInstalled);
    EXPECT_FALSE(exists(outside));
    EXPECT_FALSE(exists(absolute));
    EXPECT_FALSE(exists("inside.txt"));
    EXPECT_FALSE(exists("outside.txt"));
    EXPECT_FALSE(staging_folder_exists());
  }
}

TEST_F(DownloadTest, ArchiveFileNameIsTheLastSegment) {
  serve("GET /get", TestHttpServer::response(404, ""));
  struct Case {
    std::string path, file;
  } cases[] = {{"/files/pkg.zip", "pkg.zip"}, {"/get?id=7", "get?id=7"}};
  std::error_code error;
  for (const Case& c : cases) {
    // Windows names cannot hold "?": there that download cannot even start.
    std::ofstream(std::filesystem::u8path(c.file)).close();
    bool possible = exists(c.file);
    std::filesystem::remove(std::filesystem::u8path(c.file), error);
    if (!possible) continue;
    serve("GET " + c.path, TestHttpServer::response(200, "partial"));
    // The close comes before the first tick: the file stays as it is.
    fake_platform_window_script({{FakeWindowAction::kClose, 0}});
    run({"P", "1.0", server_.url("/v.txt"), server_.url(c.path), "app"}, {true});
    EXPECT_TRUE(exists(c.file)) << c.path;
  }
}

TEST_F(WholeOrNothingTest, AnEntryThatFailsHalfwayChangesNothing) {
  // One stored entry's bytes damaged: UnZip writes the others, reports a
  // CRC error for that one, and ends with 2 or more.
  std::string zip = make_zip(kRelease);
  zip[zip.find("new a")] = 'N';
  publish("release.zip", zip);
  expect_untouched(update("release.zip"));
  EXPECT_TRUE(exists("release.zip")) << "only the archive stays";
}

TEST_F(WholeOrNothingTest, AnEncryptedEntryIsRefusedBeforeUnZipRuns) {
  // UnZip would ask for its password, where nobody may be there to answer.
  std::vector<ZipEntry> release = kRelease;
  release[2].flags = 1;
  publish("release.zip", make_zip(release));
  expect_untouched(update("release.zip"), false);
  EXPECT_TRUE(exists("release.zip"));
}

TEST_F(WholeOrNothingTest, AFileNeverReplacesAFolderNorTheOtherWayRound) {
  publish("release.zip", make_zip({{"a.txt", "new a"}, {"data", "a file"}}));
  expect_untouched(update("release.zip"));
  publish("release.zip", make_zip({{"a.txt/inside", "x"}, {"app", "new app"}}));
  expect_untouched(update("release.zip"));
}

// The archive file name never makes the download or Cancel touch the
// program's own files or the application's.
TEST_F(DownloadTest, AnArchiveNamedLikeOneOfOurFilesIsNeverWritten) {
  write("app", "the application", 0755);
  write("updater2.exe", "the old updater", 0755);
  for (const char* name : {"updater.exe", "updater2.exe", "unzip.exe", "app"}) {
    SCOPED_TRACE(name);
    serve(std::string("GET /") + name, TestHttpServer::response(200, "hostile"));
    for (bool cancel : {false, true}) {
      std::vector<FakeWindowAction> actions = ticks_then_close(3);
      if (cancel) actions.insert(actions.begin() + 2, {FakeWindowAction::kClick, 1});
      std::vector<FakeEvent> events = update(name, "app", actions);
      std::vector<Fields> texts = fields_of(events, "text");
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), (Fields{"11", "Download failed"}));
      EXPECT_EQ(read("updater.exe"), "the running updater");
      EXPECT_EQ(read("updater2.exe"), "the old updater");
      EXPECT_EQ(read("app"), "the application");
      EXPECT_TRUE(fields_of(events, "launch").empty());
    }
  }
}

// The end of the transfer wakes the window, which handles it at once: the
// window here gives no tick at all, only that wake and then a close
// request, so whatever follows the end comes on the wake.
TEST_F(DownloadTest, TheEndOfTheTransferIsHandledOnItsWake) {
  publish_zip("release.zip", {{"app", "new app"}});
  struct Case {
    const char* archive;
    bool installed;
  } cases[] = {{"release.zip", true}, {"missing.zip", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    empty_current_directory();
    write("updater.exe", "the running updater", 0755);
    write("app", "old app", 0755);
    std::vector<FakeEvent> events = update(
        c.archive, "app", {{FakeWindowAction::kWaitForWake, 0}, {FakeWindowAction::kClose, 0}});
    // Nothing after the window opened but the wake, then what it started.
    std::vector<std::string> kinds;
    for (const FakeEvent& event : events) {
      if (event.kind == "woken" || event.kind == "launch" || event.kind == "box") {
        kinds.push_back(event.kind);
      }
    }
    std::vector<Fields> texts = fields_of(events, "text");
    ASSERT_FALSE(texts.empty());
    if (c.installed) {
      // The question, the wake, UnZip, "Done", the second run.
      EXPECT_EQ(kinds, (std::vector<std::string>{"box", "woken", "launch", "box", "launch"}));
      EXPECT_EQ(last_box(events)[0], "Done");
      EXPECT_EQ(read("app"), "new app");
      EXPECT_EQ(texts.back(), (Fields{"3", "100%"}));
    } else {
      EXPECT_EQ(kinds, (std::vector<std::string>{"box", "woken"}));
      EXPECT_EQ(texts.back(), (Fields{"11", "Download failed"}));
      EXPECT_EQ(read("app"), "old app");
    }
  }
}

}  // namespace
