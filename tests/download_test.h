// The fixtures of the download and install flows: a server on 127.0.0.1
// that serves release archives, and a folder to update.
#ifndef UPDATER_TESTS_DOWNLOAD_TEST_H_
#define UPDATER_TESTS_DOWNLOAD_TEST_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/flow_test.h"
#include "tests/http_server.h"
#include "tests/zip_writer.h"

using Fields = std::vector<std::string>;

class DownloadTest : public FlowTest {
 protected:
  DownloadTest()
      : server_([this](TestHttpServer& server, const HttpRequest& request, int fd) {
          if (request.method == "GET" && request.path == "/slow.zip") {
            // Announces a megabyte, then sends a trickle until stopped.
            server.send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n");
            while (server.send(fd, std::string(1024, 'x')) && !server.stopping_within(50)) {
            }
            return;
          }
          if (request.method == "GET" && request.path == "/hooked.zip") {
            // The archive published as hooked.zip, with `before_last_byte_`
            // run while the download waits for its last byte.
            std::string answer;
            server.find_answer({"GET", "/hooked.zip", ""}, &answer);
            if (server.send(fd, answer.substr(0, answer.size() - 1))) {
              if (before_last_byte_) before_last_byte_();
              server.send(fd, answer.substr(answer.size() - 1));
            }
            return;
          }
          std::string answer;
          if (!server.find_answer(request, &answer))
            answer = TestHttpServer::response(404, "not here");
          server.send(fd, answer);
        }) {}

  void SetUp() override {
    FlowTest::SetUp();
    serve("GET /v.txt", TestHttpServer::response(200, "2.0"));
    write("updater.exe", "the running updater", 0755);
  }

  void TearDown() override {
    // A name that Win32 normalisation changes (the staging folder's on
    // Windows) is reached by the program's own functions alone.
    remove_tree(kStagingFolder);
    FlowTest::TearDown();
  }

  void serve(const std::string& route, const std::string& answer) {
    server_.set_answer(route, answer);
  }

  // Serves the archive `zip` as /name, for GET and, with its size, for HEAD.
  void publish(const std::string& name, const std::string& zip) {
    serve("GET /" + name, TestHttpServer::response(200, zip));
    serve("HEAD /" + name, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(zip.size()) +
                               "\r\nConnection: close\r\n\r\n");
  }

  // A release archive holding `files` (path, content), served as /name.
  void publish_zip(const std::string& name, const std::map<std::string, std::string>& files) {
    std::vector<ZipEntry> entries;
    for (const auto& [file, content] : files) entries.push_back({file, content});
    publish(name, make_zip(entries));
  }

  std::vector<FakeEvent> update(const std::string& archive, const std::string& executable = "app",
                                const std::vector<FakeWindowAction>& actions = {}) {
    fake_platform_run_for_real({"unzip.exe"});
    fake_platform_window_script(actions);
    std::vector<FakeEvent> events =
        run({"My Product", "1.0", server_.url("/v.txt"), server_.url("/" + archive), executable},
            {true});
    return events;
  }

  static std::vector<Fields> fields_of(const std::vector<FakeEvent>& events,
                                       const std::string& kind) {
    std::vector<Fields> found;
    for (const FakeEvent& event : events) {
      if (event.kind == kind) found.push_back(event.fields);
    }
    return found;
  }

  // The last box the run showed: title, text, kind; {"(none)"} when none.
  static Fields last_box(const std::vector<FakeEvent>& events) {
    std::vector<Fields> boxes = fields_of(events, "box");
    return boxes.empty() ? Fields{"(none)"} : boxes.back();
  }

  static bool staging_folder_exists() { return file_kind(kStagingFolder) != kFileMissing; }

  std::function<void()> before_last_byte_;
  TestHttpServer server_;
};

inline std::vector<FakeWindowAction> ticks_then_close(int ticks) {
  std::vector<FakeWindowAction> actions(ticks, {FakeWindowAction::kTick, 0});
  actions.push_back({FakeWindowAction::kClose, 0});
  return actions;
}

inline const Fields kNotInstalled = {
    "Error", "The update could not be installed. Press OK to launch the application.", "ok"};

// The folder as it was before a failed update, less the archive itself.
class WholeOrNothingTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    write("app", "old app", 0755);
    write("a.txt", "old a", 0644);
    make_directories("data");
    write("data/x.txt", "old x", 0644);
  }

  // `unzip_ran`: whether UnZip was started at all.
  void expect_untouched(const std::vector<FakeEvent>& events, bool unzip_ran = true) {
    std::vector<Fields> boxes = fields_of(events, "box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], kNotInstalled);
    EXPECT_EQ(read("updater.exe"), "the running updater");
    EXPECT_FALSE(exists("updater2.exe"));
    EXPECT_EQ(read("app"), "old app");
    EXPECT_EQ(read("a.txt"), "old a");
    EXPECT_EQ(read("data/x.txt"), "old x");
    EXPECT_FALSE(exists("new.txt"));
    EXPECT_FALSE(staging_folder_exists()) << "the staging folder is removed";
    // The application comes back, unchanged.
    std::vector<Fields> launches = fields_of(events, "launch");
    ASSERT_EQ(launches.size(), unzip_ran ? 2u : 1u);
    EXPECT_EQ(launches.back(), (Fields{"updater.exe", "cln app", "", "0"}));
  }
};

inline const std::vector<ZipEntry> kRelease = {
    {"updater.exe", "new updater"}, {"a.txt", "new a"},      {"app", "new app"},
    {"new.txt", "new file"},        {"data/x.txt", "new x"},
};

#endif  // UPDATER_TESTS_DOWNLOAD_TEST_H_
