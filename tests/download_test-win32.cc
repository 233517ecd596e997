// What the download and install do on Windows alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "tests/download_test.h"

namespace {

// An archive URL's last segment that Win32 reads as more than a plain name
// of a file in the folder fails the download at once, and Cancel deletes
// nothing: the server's bytes land nowhere, neither in one of the
// program's files by another spelling nor outside the folder.
TEST_F(DownloadTest, AnArchiveNameThatWindowsReadsOtherwiseIsNeverWritten) {
  write("My Application.exe", "the application", 0755);
  write("updater2.exe", "the old updater", 0755);
  const std::string outside = "updater-outside-" + std::to_string(GetCurrentProcessId()) + ".zip";
  std::vector<std::string> names = {"x\\..\\unzip.exe",         ".\\unzip.exe", "..\\" + outside,
                                    "unzip.exe::$DATA",         "UNZIP.EXE",    "updater2.exe.",
                                    "x\\..\\My Application.exe"};
  wchar_t short_name[MAX_PATH];
  DWORD length = GetShortPathNameW(L"My Application.exe", short_name, MAX_PATH);
  if (length > 0 && length < MAX_PATH && std::wstring(short_name) != L"My Application.exe") {
    names.push_back(std::filesystem::path(short_name).u8string());
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    serve("GET /" + name, TestHttpServer::response(200, "hostile"));
    for (bool cancel : {false, true}) {
      SCOPED_TRACE(cancel ? "Cancel" : "close");
      std::vector<FakeWindowAction> actions = ticks_then_close(3);
      if (cancel) actions.insert(actions.begin() + 2, {FakeWindowAction::kClick, 1});
      std::vector<FakeEvent> events = update(name, "My Application.exe", actions);
      std::vector<Fields> texts = fields_of(events, "text");
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), (Fields{"11", "Download failed"}));
      EXPECT_TRUE(fields_of(events, "launch").empty());
      EXPECT_EQ(read("updater.exe"), "the running updater");
      EXPECT_EQ(read("updater2.exe"), "the old updater");
      EXPECT_EQ(read("My Application.exe"), "the application");
      for (const auto& entry : std::filesystem::directory_iterator(".")) {
        EXPECT_NE(read(entry.path().u8string()), "hostile") << entry.path().u8string();
      }
      if (exists("../" + outside)) {
        ADD_FAILURE() << "written outside the folder";
        std::filesystem::remove("../" + outside);
      }
    }
  }
}

// UnZip for Windows keeps the trailing blank of an entry's folder name but
// the system drops it when making the folder, so it cannot write what lies
// below: an archive that names the staging folder fails whole, and nothing
// in the folder changes.
TEST_F(WholeOrNothingTest, AnEntryNamedLikeTheStagingFolderFailsWhole) {
  const std::string staging = kStagingFolder;
  publish("release.zip",
          make_zip({{staging + "/x", "x"}, {staging + "/files/app", "y"}, {"app", "new app"}}));
  expect_untouched(update("release.zip"));
}

}  // namespace
