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

TEST_F(TransferTest, TheObserverGetsEveryByteInOrderBeforeTheSuccess) {
  // Around the reading thread's piece (256 KiB) and the amount it waits
  // for before it reads (1 MiB), sent at once and in uneven pieces a
  // millisecond apart.
  const size_t sizes[] = {0,       1,       262143,  262144,           262145,
                          1048575, 1048576, 1048577, 3 * 1048576 + 17, kLargeBody};
  for (const char* route : {"/bytes/", "/uneven/"}) {
    for (size_t size : sizes) {
      std::string url = server_.url(route + std::to_string(size));
      SCOPED_TRACE(url);
      Observed* seen = new Observed;
      HttpTransferHandle transfer = http_download_start(url, "a.zip", hooks_for(seen));
      ASSERT_NE(transfer, nullptr);
      ASSERT_EQ(wait_for_end(transfer), kTransferSucceeded);
      // At once, before the end notice.
      std::string expected = large_.substr(0, size);
      EXPECT_EQ(seen->bytes, static_cast<int64_t>(size));
      EXPECT_EQ(end_of(&seen->hash), digest_of(expected));
      EXPECT_EQ(read("a.zip"), expected);
      EXPECT_EQ(http_download_finish(transfer), static_cast<int64_t>(size));
      ASSERT_TRUE(wait_for_notice(&seen->end));
      EXPECT_EQ(notices(&seen->end), 1);
      delete seen;
    }
  }
}

TEST_F(TransferTest, TheEndIsNoticedOnceAfterItIsPublished) {
  make_directories("dir");
  struct Case {
    const char* name;
    std::string url;
    const char* file;
    int64_t end;
    bool at_once;  // before http_download_start returns
  } cases[] = {
      {"success", server_.url("/data"), "a.zip", kTransferSucceeded, false},
      {"error status", server_.url("/missing"), "a.zip", kTransferFailed, false},
      {"nobody listening", "http://127.0.0.1:1/a.zip", "a.zip", kTransferFailed, false},
      {"a file that cannot be created", server_.url("/data"), "dir", kTransferFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool observed : {false, true}) {
      Observed* seen = new Observed;
      HttpDownloadHooks hooks = hooks_for(seen);
      if (!observed) hooks.observer = nullptr;
      HttpTransferHandle transfer = http_download_start(c.url, c.file, hooks);
      ASSERT_NE(transfer, nullptr);
      if (c.at_once) {
        EXPECT_EQ(notices(&seen->end), 1);
      }
      ASSERT_TRUE(wait_for_notice(&seen->end));
      EXPECT_EQ(http_download_progress(transfer), c.end);
      EXPECT_EQ(notices(&seen->end), 1);
      EXPECT_EQ(seen->bytes,
                observed && c.end == kTransferSucceeded ? static_cast<int64_t>(body_.size()) : 0);
      http_download_finish(transfer);
      delete seen;
    }
  }
}

TEST_F(TransferTest, AbortAndFinishNeverWaitForTheObserver) {
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort, then finish" : "finish");
    HeldObserver* held = new HeldObserver;
    HttpTransferHandle transfer =
        http_download_start(server_.url("/data"), "a.zip", hooks_for(held));
    ASSERT_TRUE(wait_until_holding(held));
    // Everything has arrived, but the success waits for the observer.
    for (int i = 0; i < 2000 && http_download_progress(transfer) != 1 << 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(http_download_progress(transfer), 1 << 20);
    // Were either to wait for the held observer, they would never return.
    if (abort) http_download_abort(transfer);
    http_download_finish(transfer);
    EXPECT_EQ(transfer, nullptr);
    release(held);
    ASSERT_TRUE(wait_for_notice(&held->end));
    if (abort) {
      EXPECT_EQ(calls(held), 1) << "the reader stops at the next piece";
      EXPECT_FALSE(exists("a.zip"));
    } else {
      // The worker and the reader kept what they needed.
      EXPECT_EQ(end_of(&held->hash), digest_of(body_));
      EXPECT_EQ(read("a.zip"), body_);
    }
    delete held;
  }
}

}  // namespace
