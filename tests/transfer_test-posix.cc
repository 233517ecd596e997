// What only Linux can show of the transfer: a name freed as soon as the
// file is deleted, while the worker still holds it open (Windows keeps the
// name until the last handle closes; Cancel ends the process right after,
// which closes it), and a full disk, made with a file size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "platform/files.h"
#include "tests/transfer_test.h"

namespace {

TEST_F(TransferTest, AbortAndFinishOnAStalledConnectionReturnAtOnce) {
  HttpTransferHandle transfer = http_download_start(server_.url("/stall"), "a.zip");
  for (int i = 0; i < 1000 && http_download_progress(transfer) < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(http_download_progress(transfer), 10);
  auto before = std::chrono::steady_clock::now();
  http_download_abort(transfer);
  EXPECT_EQ(http_download_progress(transfer), kTransferAborted);
  http_download_finish(transfer);
  delete_file("a.zip", true);
  // The server stalls for a minute; returning must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(exists("a.zip"));
  // The worker is still inside the transfer; the server's end releases it.
}

TEST_F(TransferTest, CancelAtAnyMomentLeavesNoFile) {
  // An empty archive gives the worker no piece to refuse after an abort.
  const char* paths[] = {"/data", "/slow", "/empty"};
  std::mt19937 random(42);
  const int kTries = 300;
  for (int i = 0; i < kTries; ++i) {
    // A name of its own, so that no other try's worker can tidy up for it.
    std::string name = "a" + std::to_string(i) + ".zip";
    HttpTransferHandle transfer = http_download_start(server_.url(paths[i % 3]), name);
    ASSERT_NE(transfer, nullptr);
    // Often no pause at all: the moment right after the start matters most.
    if (random() % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    http_download_abort(transfer);
    http_download_finish(transfer);
    delete_file(name, true);
    ASSERT_FALSE(exists(name)) << name;
  }
  // Workers still running must not bring a file back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < kTries; ++i) {
    EXPECT_FALSE(exists("a" + std::to_string(i) + ".zip")) << i;
  }
}

// Downloads with writes limited to 64 KiB, as on a full disk, and says how
// the transfer ended.
void download_onto_a_full_disk(const std::string& url) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit = {64 * 1024, 64 * 1024};
  setrlimit(RLIMIT_FSIZE, &limit);
  HttpTransferHandle transfer = http_download_start(url, "a.zip");
  int64_t status = TransferTest::wait_for_end(transfer);
  fprintf(stderr, "status %lld, file %s", static_cast<long long>(status),
          TempDirTest::exists("a.zip") ? "left" : "gone");
  // This child's own temporary directory, empty when all went well.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr && chdir("/") == 0) rmdir(cwd);
  _exit(0);
}

TEST_F(TransferTest, AShortWriteFailsTheTransfer) {
  // The child runs the test afresh, with a server of its own: a forked copy
  // of this threaded process could not start the transfer's thread under
  // ThreadSanitizer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(download_onto_a_full_disk(server_.url("/data")), testing::ExitedWithCode(0),
              "status -3, file gone");
}

TEST_F(TransferTest, AFileCutShortUnderTheObserverFailsTheTransfer) {
  HeldObserver* held = new HeldObserver;
  HttpTransferHandle transfer = http_download_start(server_.url("/data"), "a.zip", hooks_for(held));
  ASSERT_TRUE(wait_until_holding(held));
  for (int i = 0; i < 2000 && http_download_progress(transfer) != 1 << 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(http_download_progress(transfer), 1 << 20);
  // The observer would get less than the worker wrote.
  ASSERT_EQ(truncate("a.zip", 1000), 0);
  release(held);
  EXPECT_EQ(wait_for_end(transfer), kTransferFailed);
  EXPECT_FALSE(exists("a.zip"));
  http_download_finish(transfer);
  ASSERT_TRUE(wait_for_notice(&held->end));
  delete held;
}

}  // namespace
