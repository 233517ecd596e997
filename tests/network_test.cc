// The requests on the networks users have: a transfer that goes on after
// cuts (within a run and from an earlier run's file), fetches that end in
// time whatever the server does, and what every request hop is given. Real
// libcurl against servers on 127.0.0.1, real files.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/archive_file.h"
#include "platform/http.h"
#include "platform/http_setup.h"
#include "tests/http_server.h"
#include "tests/temp_dir.h"
#include "tests/transfer_test.h"

namespace {

// The value of header `name` in a request's head; "" when it has none.
std::string header_value(const std::string& head, const std::string& name) {
  std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// How the server behaves towards the n-th request of the archive (from 0).
struct Answer {
  size_t send = SIZE_MAX;  // body bytes sent before the connection is cut
  int range_status = 0;    // instead of a proper 206, when a range is asked
};

// A server of one archive that validates ranges as a web server does
// (If-Range equal to its ETag or date), answering each request as `answers`
// says, and every later one whole.
class RangeServer {
 public:
  RangeServer(std::string body, std::string etag, std::string date, bool ranges,
              std::vector<Answer> answers)
      : body_(std::move(body)),
        etag_(std::move(etag)),
        date_(std::move(date)),
        ranges_(ranges),
        answers_(std::move(answers)),
        server_([this](TestHttpServer& server, const HttpRequest& request, int fd) {
          serve(server, request, fd);
        }) {}

  std::string url() const { return server_.url("/app.zip"); }
  std::vector<HttpRequest> requests() { return server_.requests(); }

 private:
  void serve(TestHttpServer& server, const HttpRequest& request, int fd) {
    Answer answer;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (count_ < answers_.size()) answer = answers_[count_];
      ++count_;
    }
    std::string validators;
    if (!etag_.empty()) validators += "ETag: " + etag_ + "\r\n";
    if (!date_.empty()) validators += "Last-Modified: " + date_ + "\r\n";
    std::string range = header_value(request.head, "Range");
    std::string if_range = header_value(request.head, "If-Range");
    bool valid = !if_range.empty() && (if_range == etag_ || if_range == date_) &&
                 if_range.rfind("W/", 0) != 0;
    size_t from = 0;
    int status = 200;
    if (ranges_ && range.rfind("bytes=", 0) == 0 && valid) {
      from = std::stoul(range.substr(6));
      status = 206;
      if (answer.range_status != 0) status = answer.range_status;
    }
    if (status >= 400) {
      server.send(fd, TestHttpServer::response(status, "no", validators));
      return;
    }
    // A 206 that names another byte than the one asked for.
    size_t named = status == 299 ? from + 1 : from;
    if (status == 299) status = 206;
    std::string rest = body_.substr(from);
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial" : " OK") +
                       "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n" + validators;
    if (status == 206) {
      head += "Content-Range: bytes " + std::to_string(named) + "-" +
              std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) + "\r\n";
    }
    server.send(fd, head + "Connection: close\r\n\r\n");
    server.send(fd, rest.substr(0, std::min(answer.send, rest.size())));
  }

  std::string body_, etag_, date_;
  bool ranges_;
  std::vector<Answer> answers_;
  std::mutex lock_;
  size_t count_ = 0;
  TestHttpServer server_;
};

std::string random_body(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string body(size, '\0');
  for (char& c : body) c = static_cast<char>(random());
  return body;
}

class NetworkTest : public TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    http_set_first_retry_wait_for_testing(10);
  }
  void TearDown() override {
    http_set_first_retry_wait_for_testing(1000);
    http_set_fetch_limits_for_testing(30, 60, 30);
    TempDirTest::TearDown();
  }

  // Runs a transfer with an observer to its end; its status, and whether
  // the observer saw exactly the file's final bytes.
  static int64_t transfer(const std::string& url, bool* observed_the_file) {
    Observed seen;
    HttpTransferHandle transfer = http_download_start(url, "app.zip", hooks_for(&seen));
    EXPECT_NE(transfer, nullptr);
    int64_t status = TransferTest::wait_for_end(transfer);
    EXPECT_TRUE(wait_for_notice(&seen.end));
    http_download_finish(transfer);
    *observed_the_file = status == kTransferSucceeded &&
                         end_of(&seen.hash) == digest_of(read("app.zip")) &&
                         seen.bytes == static_cast<int64_t>(read("app.zip").size());
    return status;
  }
};

TEST_F(NetworkTest, ACutTransferGoesOnFromWhereItWas) {
  const std::string body = random_body(600000, 3);
  const std::string kEtag = "\"v2\"", kWeak = "W/\"v2\"", kDate = "Sat, 12 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    std::string etag, date;
    bool ranges;
    std::vector<Answer> answers;
    bool succeeds;
    // Per request: the Range asked ("" for the whole) and the If-Range sent.
    std::vector<std::pair<std::string, std::string>> asked;
  } cases[] = {
      {"strong ETag, two cuts",
       kEtag,
       kDate,
       true,
       {{1000, 0}, {250000, 0}},
       true,
       {{"", ""}, {"bytes=1000-", kEtag}, {"bytes=251000-", kEtag}}},
      {"only a date", "", kDate, true, {{70000, 0}}, true, {{"", ""}, {"bytes=70000-", kDate}}},
      {"a weak ETag is no validator for ranges",
       kWeak,
       kDate,
       true,
       {{5, 0}},
       true,
       {{"", ""}, {"bytes=5-", kDate}}},
      {"no validator: the whole again", "", "", true, {{300000, 0}}, true, {{"", ""}, {"", ""}}},
      {"ranges ignored: starts over",
       kEtag,
       "",
       false,
       {{400000, 0}},
       true,
       {{"", ""}, {"bytes=400000-", kEtag}}},
      {"a range it cannot give: starts over",
       kEtag,
       "",
       true,
       {{100, 0}, {SIZE_MAX, 416}},
       true,
       {{"", ""}, {"bytes=100-", kEtag}, {"", ""}}},
      {"a range of other bytes: starts over",
       kEtag,
       "",
       true,
       {{100, 0}, {SIZE_MAX, 299}},
       true,
       {{"", ""}, {"bytes=100-", kEtag}, {"", ""}}},
      {"a server error while going on passes",
       kEtag,
       "",
       true,
       {{100, 0}, {SIZE_MAX, 503}},
       true,
       {{"", ""}, {"bytes=100-", kEtag}, {"bytes=100-", kEtag}}},
      {"a cut before any byte is no reason to retry", kEtag, "", true, {{0, 0}}, false, {{"", ""}}},
      {"five more attempts, then it has failed",
       kEtag,
       "",
       true,
       {{10, 0}, {10, 0}, {10, 0}, {10, 0}, {10, 0}, {10, 0}},
       false,
       {{"", ""},
        {"bytes=10-", kEtag},
        {"bytes=20-", kEtag},
        {"bytes=30-", kEtag},
        {"bytes=40-", kEtag},
        {"bytes=50-", kEtag}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeServer server(body, c.etag, c.date, c.ranges, c.answers);
    bool observed = false;
    int64_t status = transfer(server.url(), &observed);
    if (c.succeeds) {
      EXPECT_EQ(status, kTransferSucceeded);
      EXPECT_TRUE(read("app.zip") == body) << "the file is not the archive";
      EXPECT_TRUE(observed) << "the observer saw other bytes than the file's";
    } else {
      EXPECT_EQ(status, kTransferFailed);
      EXPECT_FALSE(exists("app.zip"));
    }
    std::vector<HttpRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), c.asked.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(header_value(requests[i].head, "Range"), c.asked[i].first) << "request " << i;
      EXPECT_EQ(header_value(requests[i].head, "If-Range"), c.asked[i].second) << "request " << i;
    }
  }
}

TEST_F(NetworkTest, AnAbortEndsTheWaitBeforeTheNextAttempt) {
  http_set_first_retry_wait_for_testing(60000);
  RangeServer server(random_body(1000, 4), "\"a\"", "", true, {{10, 0}});
  HttpTransferHandle transfer = http_download_start(server.url(), "app.zip");
  for (int i = 0; i < 1000 && server.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait
  http_download_abort(transfer);
  EXPECT_TRUE(TransferTest::gone_soon("app.zip")) << "the aborted transfer kept its file";
  http_download_finish(transfer);
  EXPECT_EQ(server.requests().size(), 1u);
}

// What an earlier run left: some of the archive, with the note it wrote.
// False when this file system keeps no notes.
bool leave_partial(const std::string& content, const std::string& note) {
  ArchiveFile file = archive_file_create("app.zip");
  EXPECT_NE(file, kNoArchiveFile);
  EXPECT_EQ(archive_file_write(file, content.data(), content.size()), content.size());
  bool kept = archive_file_set_note(file, "app.zip", note);
  archive_file_close(file);
  return kept;
}

TEST_F(NetworkTest, AnEarlierRunsPartialArchiveIsGoneOnWith) {
  const std::string body = random_body(300000, 5);
  const std::string kEtag = "\"r1\"";
  struct Case {
    const char* name;
    std::string etag;  // the server's now
    bool same_url;
    std::string range;  // the first request's
    bool continued;     // the progress started at the partial file's end
  } cases[] = {
      {"still valid", kEtag, true, "bytes=120000-", true},
      {"changed on the server", "\"r2\"", true, "bytes=120000-", true},
      {"left for another URL", kEtag, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeServer server(body, c.etag, "", true, {});
    std::string note = (c.same_url ? server.url() : server.url() + "?old") + "\n" + kEtag;
    if (!leave_partial(body.substr(0, 120000), note)) {
      GTEST_SKIP() << "this file system keeps no note with a file";
    }
    Observed seen;
    HttpTransferHandle transfer = http_download_start(server.url(), "app.zip", hooks_for(&seen));
    int64_t first = http_download_progress(transfer);
    if (c.continued) {
      EXPECT_TRUE(first >= 120000 || first == kTransferSucceeded) << first;
    }
    EXPECT_EQ(TransferTest::wait_for_end(transfer), kTransferSucceeded);
    ASSERT_TRUE(wait_for_notice(&seen.end));
    http_download_finish(transfer);
    EXPECT_TRUE(read("app.zip") == body) << "the file is not the archive";
    EXPECT_EQ(end_of(&seen.hash), digest_of(body)) << "the hash does not cover the whole file";
    std::vector<HttpRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header_value(requests[0].head, "Range"), c.range);
  }
}

TEST_F(NetworkTest, FetchesEndInTimeWhateverTheServerDoes) {
  http_set_fetch_limits_for_testing(30, 60, 2);
  TestHttpServer server([](TestHttpServer& server, const HttpRequest& request, int fd) {
    if (request.path == "/loop") {
      server.send(fd, TestHttpServer::response(302, "", "Location: /loop\r\n"));
      return;
    }
    if (request.path == "/slow-head") {
      server.send(fd, "HTTP/1.1 200 OK\r\nX-Slow: ");
      while (server.send(fd, "1") && !server.stopping_within(200)) {
      }
      return;
    }
    // A byte at a time, each well inside the stall rule.
    server.send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (server.send(fd, "1") && !server.stopping_within(200)) {
    }
  });
  struct Case {
    const char* name;
    std::function<bool()> fetch;  // whether it failed
  } cases[] = {
      {"a trickled version text", [&] { return !http_fetch_memory(server.url("/v.txt")); }},
      {"a trickled signature", [&] { return !http_fetch_memory(server.url("/a.minisig"), 4096); }},
      {"a redirect loop", [&] { return !http_fetch_memory(server.url("/loop")); }},
      {"a trickled size probe",
       [&] { return http_fetch_headers(server.url("/slow-head")).empty(); }},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.fetch()) << c.name;
    // The limit is 2 s here; far less than the stall rule's minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
  }
}

TEST(RequestSetup, EveryHopGetsTheSameChecksAndLogins) {
  struct Case {
    const char* url;
    bool https_only;
    const char* protocols;
  } cases[] = {
      {"https://example.invalid/a.zip", true, "https"},
      {"http://example.invalid/a.zip", true, "https"},  // a chain that started on https
      {"http://example.invalid/a.zip", false, "http,https"},
  };
  for (const Case& c : cases) {
    HttpRequestSetup setup = http_request_setup(c.url, c.https_only, 1000);
    EXPECT_EQ(setup.protocols, c.protocols) << c.url;
    // Revocation: checked, but an unreachable server is no error.
    EXPECT_EQ(setup.tls_options & CURLSSLOPT_REVOKE_BEST_EFFORT, CURLSSLOPT_REVOKE_BEST_EFFORT);
    EXPECT_EQ(setup.tls_options & CURLSSLOPT_NO_REVOKE, 0);
    EXPECT_EQ(setup.proxy_auth, static_cast<long>(CURLAUTH_ANY));
    EXPECT_EQ(setup.proxy_login, ":");  // the user's own account
  }
}

}  // namespace
