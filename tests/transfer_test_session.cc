// The archive transfer as the download starts it (start_archive_transfer),
// in this process, over real libcurl and the fake window: what it hashes
// into the session, and how its end reaches the window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/window.h"
#include "tests/fake_platform.h"
#include "tests/transfer_test.h"
#include "update/download.h"
#include "update/session.h"

namespace {

class SessionTransferTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    fake_platform_reset(path("journal.txt"));
    g_session = UpdateSession();
    g_session.archive_url = server_.url("/data");
    g_session.archive_file_name = "a.zip";
    g_session.executable_name = "app";
  }
  void TearDown() override {
    http_download_finish(g_session.transfer);
    g_session = UpdateSession();
    TransferTest::TearDown();
  }

  // What the window's wait reports when it waits for a wake alone: the
  // wake, or a close request when none came within a minute.
  static WindowEventKind wait_for_wake() {
    fake_platform_window_script({{FakeWindowAction::kWaitForWake, 0}});
    return window_wait_event().kind;
  }
};

TEST_F(SessionTransferTest, TheArchiveIsHashedOnlyWithAPublicKey) {
  for (bool key : {false, true}) {
    SCOPED_TRACE(key ? "a public key" : "no public key");
    g_session.has_public_key = key;
    // Whatever the transfer does to the hash shows against this pattern.
    std::memset(static_cast<void*>(&g_session.archive_hash), 0xa5, sizeof g_session.archive_hash);
    start_archive_transfer();
    ASSERT_NE(g_session.transfer, nullptr);
    // The end notice wakes the window; the transfer has ended by then.
    ASSERT_EQ(wait_for_wake(), kWindowEventWake);
    ASSERT_EQ(http_download_progress(g_session.transfer), kTransferSucceeded);
    EXPECT_EQ(read("a.zip"), body_);
    if (key) {
      EXPECT_EQ(end_of(&g_session.archive_hash), digest_of(body_));
    } else {
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&g_session.archive_hash);
      size_t untouched = 0;
      while (untouched < sizeof g_session.archive_hash && bytes[untouched] == 0xa5) ++untouched;
      EXPECT_EQ(untouched, sizeof g_session.archive_hash) << "the hash was started or fed";
    }
    http_download_finish(g_session.transfer);
  }
}

TEST_F(SessionTransferTest, TheEndOfEveryTransferWakesTheWindow) {
  make_directories("dir");
  struct Case {
    const char* name;
    std::string url;
    std::string file;
    bool started;  // whether there is a transfer at all
    int64_t end;
  } cases[] = {
      {"success", server_.url("/data"), "a.zip", true, kTransferSucceeded},
      {"error status", server_.url("/missing"), "a.zip", true, kTransferFailed},
      // Longer than any file name may be, on either system.
      {"a file that cannot be created", server_.url("/data"), std::string(300, 'a'), true,
       kTransferFailed},
      {"a name of the program's own", server_.url("/data"), "unzip.exe", false, kTransferFailed},
      {"a folder's name", server_.url("/data"), "dir", false, kTransferFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool key : {false, true}) {
      g_session.has_public_key = key;
      g_session.archive_url = c.url;
      g_session.archive_file_name = c.file;
      start_archive_transfer();
      EXPECT_EQ(g_session.transfer != nullptr, c.started);
      ASSERT_EQ(wait_for_wake(), kWindowEventWake);
      EXPECT_EQ(http_download_progress(g_session.transfer), c.end);
      http_download_finish(g_session.transfer);
    }
  }
  EXPECT_FALSE(exists("unzip.exe"));
}

}  // namespace
