// Proxies named by the environment, as libcurl reads them: a test server on
// 127.0.0.1 plays the proxy, which sees requests in absolute form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http.h"
#include "tests/http_server.h"
#include "tests/temp_dir.h"
#include "tests/transfer_test.h"

namespace {

const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

class EnvironmentProxyTest : public TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* name : kProxyVariables) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
    http_set_fetch_limits_for_testing(30, 60, 30);
    TempDirTest::TearDown();
  }
};

bool has_line(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST_F(EnvironmentProxyTest, RequestsGoThroughTheProxyWithTheLoginInItsUrl) {
  // "user:pa@ss", as a proxy that takes only Basic wants it.
  const std::string kLogin = "Proxy-Authorization: Basic dXNlcjpwYUBzcw==";
  TestHttpServer proxy([&](TestHttpServer& server, const HttpRequest& request, int fd) {
    if (!has_line(request.head, kLogin)) {
      server.send(
          fd, TestHttpServer::response(407, "", "Proxy-Authenticate: Basic realm=\"office\"\r\n"));
    } else if (request.path.find("/v.txt") != std::string::npos) {
      server.send(fd, TestHttpServer::response(200, "1.1\n"));
    } else {
      server.send(fd, TestHttpServer::response(200, std::string(70000, 'z')));
    }
  });
  setenv("http_proxy", ("http://user:pa%40ss@127.0.0.1:" + std::to_string(proxy.port())).c_str(),
         1);
  // Nobody listens on port 1: only the proxy can answer.
  EXPECT_EQ(http_fetch_memory("http://127.0.0.1:1/v.txt"), std::optional<std::string>("1.1\n"));
  HttpTransferHandle transfer = http_download_start("http://127.0.0.1:1/app.zip", "app.zip");
  EXPECT_EQ(TransferTest::wait_for_end(transfer), kTransferSucceeded);
  http_download_finish(transfer);
  EXPECT_EQ(read("app.zip"), std::string(70000, 'z'));

  std::vector<HttpRequest> requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  for (const HttpRequest& request : requests) {
    EXPECT_EQ(request.path.rfind("http://127.0.0.1:1/", 0), 0u) << request.head;
  }
}

TEST_F(EnvironmentProxyTest, AProxyThatRefusesEveryLoginIsANetworkErrorNotAHang) {
  http_set_fetch_limits_for_testing(30, 60, 10);
  TestHttpServer proxy([](TestHttpServer& server, const HttpRequest&, int fd) {
    server.send(fd, TestHttpServer::response(407, "denied",
                                             "Proxy-Authenticate: Negotiate\r\n"
                                             "Proxy-Authenticate: NTLM\r\n"
                                             "Proxy-Authenticate: Basic realm=\"office\"\r\n"));
  });
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_fetch_memory("http://127.0.0.1:1/v.txt"));
  EXPECT_TRUE(http_fetch_headers("http://127.0.0.1:1/app.zip").find("407") != std::string::npos)
      << "the size probe sees only the proxy's refusal";
  HttpTransferHandle transfer = http_download_start("http://127.0.0.1:1/app.zip", "app.zip");
  EXPECT_EQ(TransferTest::wait_for_end(transfer), kTransferFailed);
  http_download_finish(transfer);
  EXPECT_FALSE(exists("app.zip"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_LT(proxy.requests().size(), 20u) << "the logins were tried again and again";
}

TEST_F(EnvironmentProxyTest, NoProxyGoesDirect) {
  TestHttpServer proxy([](TestHttpServer& server, const HttpRequest&, int fd) {
    server.send(fd, TestHttpServer::response(502, "proxy"));
  });
  TestHttpServer origin([](TestHttpServer& server, const HttpRequest&, int fd) {
    server.send(fd, TestHttpServer::response(200, "1.1\n"));
  });
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_EQ(http_fetch_memory(origin.url("/v.txt")), std::optional<std::string>("1.1\n"));
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
