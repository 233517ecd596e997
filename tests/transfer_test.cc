// The archive transfer on real libcurl against a server on 127.0.0.1, with
// real files in a temporary directory.
#include "tests/transfer_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/files.h"
#include "platform/http.h"

namespace {

TEST_F(TransferTest, DownloadsTheExactBytesThroughRedirects) {
  HttpTransferHandle transfer = http_download_start(server_.url("/redirect"), "a.zip");
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(wait_for_end(transfer), kTransferSucceeded);
  EXPECT_EQ(read("a.zip"), body_);
  EXPECT_EQ(http_download_finish(transfer), static_cast<int64_t>(body_.size()));
  EXPECT_EQ(transfer, nullptr);

  std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const HttpRequest& request : requests) {
    EXPECT_EQ(request.head.rfind("GET " + request.path + " HTTP/1.1\r\n", 0), 0u) << request.head;
    EXPECT_NE(request.head.find("\r\nUser-Agent: Mozilla/5.0 Gecko/41.0 Firefox/41.0\r\n"),
              std::string::npos)
        << request.head;
  }
}

TEST_F(TransferTest, ReplacesAnExistingFile) {
  write("a.zip", std::string(3 << 20, 'x'));
  HttpTransferHandle transfer = http_download_start(server_.url("/data"), "a.zip");
  EXPECT_EQ(wait_for_end(transfer), kTransferSucceeded);
  EXPECT_EQ(read("a.zip"), body_);
  http_download_finish(transfer);
}

TEST_F(TransferTest, FailuresLeaveNoFile) {
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"error status", server_.url("/missing")},
      {"nobody listening", "http://127.0.0.1:1/a.zip"},
      {"not a URL", "no-scheme:/a.zip"},
  };
  for (const Case& c : cases) {
    HttpTransferHandle transfer = http_download_start(c.url, "a.zip");
    ASSERT_NE(transfer, nullptr) << c.name;
    EXPECT_EQ(wait_for_end(transfer), kTransferFailed) << c.name;
    EXPECT_FALSE(exists("a.zip")) << c.name;
    EXPECT_EQ(http_download_finish(transfer), 0) << c.name;
  }
}

TEST_F(TransferTest, AFileThatCannotBeCreatedFailsAtOnce) {
  write("keep", "k");
  make_directories("dir");
  for (const char* name : {"", "dir", "no-such-dir/a.zip"}) {
    HttpTransferHandle transfer = http_download_start(server_.url("/data"), name);
    ASSERT_NE(transfer, nullptr);
    EXPECT_EQ(http_download_progress(transfer), kTransferFailed) << name;
    http_download_finish(transfer);
  }
  EXPECT_EQ(read("keep"), "k");
  EXPECT_EQ(file_size("dir"), -2);
}

TEST_F(TransferTest, ProgressOnlyGrowsAndAnAbortStopsTheTransfer) {
  HttpTransferHandle transfer = http_download_start(server_.url("/slow"), "a.zip");
  ASSERT_NE(transfer, nullptr);
  int64_t last = 0;
  for (int i = 0; i < 2000 && last < 64 * 1024; ++i) {
    int64_t progress = http_download_progress(transfer);
    ASSERT_GE(progress, last) << "progress went down or the transfer ended";
    last = progress;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(last, 64 * 1024);
  http_download_abort(transfer);
  EXPECT_EQ(http_download_progress(transfer), kTransferAborted);
  // The worker refuses the next piece, then deletes its partial file; the
  // status stays aborted.
  EXPECT_TRUE(gone_soon("a.zip"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(http_download_progress(transfer), kTransferAborted);
  EXPECT_EQ(http_download_finish(transfer), 0);
}

}  // namespace
