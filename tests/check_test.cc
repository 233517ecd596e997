// The update check over real libcurl against a server on 127.0.0.1, with the
// fake desktop answering the boxes.
#include "update/check.h"

#include <gtest/gtest.h>

#include "app/updater.h"
#include "platform/http.h"
#include "platform/launch.h"
#include "tests/check_test.h"
#include "update/session.h"

namespace {

std::string with_length(const std::string& length_line) {
  return "HTTP/1.1 200 OK\r\n" + length_line + "\r\nConnection: close\r\n\r\n";
}

TEST_F(CheckTest, NothingUsableIsANetworkError) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"empty body", TestHttpServer::response(200, "")},
      {"body starting with NUL", TestHttpServer::response(200, std::string("\0"
                                                                           "1.2.4",
                                                                           6))},
      {"error page", TestHttpServer::response(404, "1.2.4")},
      {"server error", TestHttpServer::response(500, "<html>2.0</html>")},
      {"redirect to an error page", TestHttpServer::response(302, "", "Location: /missing\r\n")},
      {"connection cut mid-body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n1.2.4"},
      {"no answer at all", ""},
      // A captive portal's page, or an endless stream: never read whole.
      {"body over 64 KiB", TestHttpServer::response(200, "1.2.4" + std::string(64 * 1024, ' '))},
      {"redirect loop", TestHttpServer::response(302, "", "Location: /v.txt\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve("GET /v.txt", c.answer);
    std::vector<FakeEvent> events = check("1.2.3");
    std::vector<FakeEvent> boxes = only(events, "box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].fields, (std::vector<std::string>{"Error", "Network error", "ok"}));
    EXPECT_EQ(head_requests(), 0);
    EXPECT_FALSE(exists("unzip.exe"));
    EXPECT_EQ(events.back().kind, "release");
  }
}

TEST_F(CheckTest, EqualVersionsEndQuietly) {
  struct Case {
    const char* latest;
    const char* installed;
  } cases[] = {
      {"1.2", "1.2.0"},   {"1.2.0", "1.2"},      {"1.2.3\n", "1.2.3"},  {"1.2.3\r\n", "1.2.3"},
      {"1.2.3.4", "1.2"}, {"01.02.03", "1.2.3"}, {"4294967297.0", "1"}, {"x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.latest) + " vs " + c.installed);
    serve("GET /v.txt", TestHttpServer::response(200, c.latest));
    std::vector<FakeEvent> events = check(c.installed);
    EXPECT_TRUE(only(events, "box").empty());
    EXPECT_EQ(head_requests(), 0) << "no size probe without an update";
    EXPECT_FALSE(exists("unzip.exe"));
  }
}

TEST_F(CheckTest, AsksWithTheVersionsAndTheSize) {
  const std::string redirect_with_own_length =
      "HTTP/1.1 302 Found\r\nLocation: /b.zip\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string latest, installed, head;
    const char* shown;  // from the installed version up to the size
  } cases[] = {
      {"three points", "1.2.3.4", "1.2.3", with_length("Content-Length: 0"),
       "1.2.3. Latest version: 1.2.3.4. Size: 0"},
      {"lower latest", "2.0.0", "2.1.0", with_length("Content-Length: 524287"),
       "2.1.0. Latest version: 2.0.0. Size: 0"},
      {"half a megabyte", "1.3\n", "2.0", with_length("Content-Length: 524288"),
       "2.0.0. Latest version: 1.3\n. Size: 1"},
      {"five and a half", "\n", "1.0", with_length("Content-Length: 5767168"),
       "1.0.0. Latest version: \n. Size: 6"},
      {"beyond 2 GiB", "9", "8", with_length("Content-Length: 5368709120"),
       "8.0.0. Latest version: 9. Size: 5120"},
      {"lower-case name", "9", "8", with_length("content-length: 5767168"),
       "8.0.0. Latest version: 9. Size: 6"},
      {"no blank after colon", "9", "8", with_length("Content-Length:5767168"),
       "8.0.0. Latest version: 9. Size: 6"},
      {"first of two", "9", "8", with_length("Content-Length: 1048576\r\nContent-Length: 9999999"),
       "8.0.0. Latest version: 9. Size: 1"},
      {"no length", "9", "8", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       "8.0.0. Latest version: 9. Size: 0"},
      {"probe fails", "9", "8", "", "8.0.0. Latest version: 9. Size: 0"},
      {"redirect has its own length", "9", "8", redirect_with_own_length,
       "8.0.0. Latest version: 9. Size: 6"},
      // Lengths no file can have are no lengths.
      {"negative length", "9", "8", with_length("Content-Length: -5767168"),
       "8.0.0. Latest version: 9. Size: 0"},
      {"length past 2^63", "9", "8", with_length("Content-Length: 18446744073709551615"),
       "8.0.0. Latest version: 9. Size: 0"},
  };
  serve("HEAD /b.zip", with_length("Content-Length: 5767168"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve("GET /v.txt", TestHttpServer::response(200, c.latest));
    serve("HEAD /a.zip", c.head);
    // Yes opens the download window, closed here at once.
    fake_platform_window_script({{FakeWindowAction::kClose, 0}});
    for (bool answer : {false, true}) {
      std::vector<FakeEvent> events = check(c.installed, {answer});
      std::vector<FakeEvent> boxes = only(events, "box");
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].fields,
                (std::vector<std::string>{
                    "Update available",
                    "There is an update available for My Product. Your version: " +
                        std::string(c.shown) + " MB. Would you like To download this update?",
                    "yes_no"}));
      EXPECT_FALSE(exists("unzip.exe"));
      EXPECT_EQ(only(events, "window").size(), answer ? 1u : 0u);
    }
  }
}

// The elevated part reads its parameters after its mode word and, with
// versions that differ, goes on to the download without asking: the
// user's run asked.
TEST_F(CheckTest, TheElevatedPartGoesOnWithoutAsking) {
  serve("HEAD /a.zip", with_length("Content-Length: 5767168"));
  fake_platform_elevation(true, kElevatedEnded, kExitStartApplication);
  struct Case {
    const char* latest;
    bool downloads;
  } cases[] = {{"1.3", true}, {"1.2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest);
    serve("GET /v.txt", TestHttpServer::response(200, c.latest));
    fake_platform_window_script({{FakeWindowAction::kClose, 0}});
    // No answer is scripted: a question would be answered No.
    std::vector<FakeEvent> events =
        run({"elevated", "My Product", "1.2", url("/v.txt"), url("/a.zip"), "My App.exe", ""});
    EXPECT_TRUE(only(events, "box").empty());
    EXPECT_TRUE(only(events, "elevate").empty());
    std::vector<FakeEvent> windows = only(events, "window");
    ASSERT_EQ(windows.size(), c.downloads ? 1u : 0u);
    if (c.downloads) {
      EXPECT_EQ(windows[0].fields[0],
                "Downloading My Product. Tab for progress fields. - Brinwick 1.8");
      ASSERT_EQ(only(events, "kill").size(), 1u);
      EXPECT_EQ(only(events, "kill")[0].fields[0], "My App.exe");
    }
    EXPECT_TRUE(only(events, "launch").empty());
    EXPECT_FALSE(exists("unzip.exe"));
  }
}

// Only the mode word with all six parameters after it is the elevated
// part: a product of that name, with its usual parameters, is asked.
TEST_F(CheckTest, AProductNamedElevatedIsAskedAsAnyOther) {
  serve("GET /v.txt", TestHttpServer::response(200, "1.3"));
  serve("HEAD /a.zip", with_length("Content-Length: 5767168"));
  for (bool with_key : {false, true}) {
    std::vector<std::string> arguments = {"elevated", "1.2", url("/v.txt"), url("/a.zip"),
                                          "My App.exe"};
    if (with_key) arguments.push_back("");
    std::vector<FakeEvent> boxes = only(run(arguments, {false}), "box");
    ASSERT_EQ(boxes.size(), 1u) << with_key;
    EXPECT_EQ(boxes[0].fields[0], "Update available");
    EXPECT_NE(boxes[0].fields[1].find("for elevated. Your version: 1.2.0."), std::string::npos)
        << boxes[0].fields[1];
  }
}

TEST_F(CheckTest, ProbeKeepsTheExactSizeOfTheFinalResponse) {
  struct Case {
    std::string head;
    double bytes, megabytes;
  } cases[] = {
      {with_length("Content-Length: 5368709121"), 5368709121.0, 5120},
      {"HTTP/1.1 301 Moved\r\nLocation: /b.zip\r\nContent-Length: 17\r\n\r\n", 300000, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18350079\r\nConnection: close\r\n\r\n", 18350079, 17},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0, 0},
  };
  serve("HEAD /b.zip", with_length("Content-Length: 300000"));
  for (const Case& c : cases) {
    serve("HEAD /a.zip", c.head);
    g_session = UpdateSession();
    g_session.archive_url = url("/a.zip");
    probe_archive_size();
    EXPECT_EQ(g_session.archive_size_bytes, c.bytes) << c.head;
    EXPECT_EQ(g_session.archive_size_mb, c.megabytes) << c.head;
  }
}

TEST_F(CheckTest, AVersionTextOfExactly64KiBIsRead) {
  std::string text = "1.2.4" + std::string(64 * 1024 - 5, ' ');
  serve("GET /v.txt", TestHttpServer::response(200, text));
  EXPECT_EQ(fetch_text(url("/v.txt")), text);
}

TEST_F(CheckTest, FetchTextKeepsTheBodyVerbatim) {
  serve("GET /v.txt", TestHttpServer::response(200, "  1.2.3 \r\n\xE9t\xC3\xA9"));
  EXPECT_EQ(fetch_text(url("/v.txt")), "  1.2.3 \r\n\xEF\xBF\xBDt\xC3\xA9");
  serve("GET /v.txt", TestHttpServer::response(302, "", "Location: /w.txt\r\n"));
  serve("GET /w.txt", TestHttpServer::response(200, "2.0"));
  EXPECT_EQ(fetch_text(url("/v.txt")), "2.0");
}

}  // namespace
