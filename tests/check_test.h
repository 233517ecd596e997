// The update check's fixture: the program's flows against a server on
// 127.0.0.1 that serves fixed answers.
#ifndef UPDATER_TESTS_CHECK_TEST_H_
#define UPDATER_TESTS_CHECK_TEST_H_

#include <string>
#include <vector>

#include "tests/flow_test.h"
#include "tests/http_server.h"

// Serves fixed raw answers by "METHOD /path"; anything else gets a 404.
class CheckTest : public FlowTest {
 protected:
  CheckTest()
      : server_([this](TestHttpServer& server, const HttpRequest& request, int fd) {
          std::string answer;
          if (!server.find_answer(request, &answer))
            answer = TestHttpServer::response(404, "not here");
          server.send(fd, answer);
        }) {}

  void serve(const std::string& route, const std::string& answer) {
    server_.set_answer(route, answer);
  }
  std::string url(const std::string& path) { return server_.url(path); }

  std::vector<FakeEvent> check(const std::string& installed,
                               const std::vector<bool>& answers = {}) {
    return run({"My Product", installed, url("/v.txt"), url("/a.zip"), "app"}, answers);
  }

  int head_requests() {
    int count = 0;
    for (const HttpRequest& request : server_.requests()) count += request.method == "HEAD";
    return count;
  }

  TestHttpServer server_;
};

#endif  // UPDATER_TESTS_CHECK_TEST_H_
