// What only Linux can show of the update check: a folder the user cannot
// write (Wine runs as root and writes anywhere) and HTTPS (Schannel under
// Wine checks no certificates).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/updater.h"
#include "platform/http.h"
#include "platform/launch.h"
#include "tests/check_test.h"
#include "text/command_line.h"
#include "update/check.h"

namespace {

TEST_F(CheckTest, AFolderThatCannotBeWrittenIsSaidBeforeAnythingIsStopped) {
  ASSERT_EQ(mkdir("app", 0755), 0) << strerror(errno);
  ASSERT_EQ(chdir("app"), 0) << strerror(errno);
  make_unwritable(path("app"), true);
  serve("GET /v.txt", TestHttpServer::response(200, "1.3"));
  std::vector<FakeEvent> offered = check("1.2", {true});
  serve("GET /v.txt", TestHttpServer::response(200, "1.2"));
  std::vector<FakeEvent> equal = check("1.2", {true});
  make_unwritable(path("app"), false);

  std::vector<FakeEvent> boxes = only(offered, "box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].fields, (std::vector<std::string>{"Error",
                                                       "The update cannot be installed: the "
                                                       "folder " +
                                                           path("app") + " is not writable.",
                                                       "ok"}));
  EXPECT_TRUE(only(offered, "kill").empty()) << "nothing is stopped";
  EXPECT_TRUE(only(offered, "window").empty());
  EXPECT_EQ(head_requests(), 0);
  EXPECT_TRUE(only(equal, "box").empty()) << "no update, nothing to say";
}

// In a folder that only an administrator can write, Yes hands the update
// to this program run elevated, and the application comes back from this
// run, as the user, only when the elevated part asks for it.
TEST_F(CheckTest, YesInAFolderOnlyAnAdministratorCanWriteRunsTheUpdateElevated) {
  const std::vector<std::string> kNotWritable = {
      "Error", "The update cannot be installed: the folder " + path("app") + " is not writable.",
      "ok"};
  struct Case {
    const char* name;
    bool available;
    bool yes;
    int outcome, exit_code;
    bool elevates, says_not_writable, starts_application;
  } cases[] = {
      {"no elevation on this system", false, true, kElevatedUnavailable, 0, false, true, false},
      {"No", true, false, kElevatedEnded, kExitStartApplication, false, false, false},
      {"installed, or not: the application is asked for", true, true, kElevatedEnded,
       kExitStartApplication, true, false, true},
      {"Cancel, a close, equal versions by now", true, true, kElevatedEnded, 0, true, false, false},
      {"a fault or a kill", true, true, kElevatedEnded, 1, true, false, false},
      {"the prompt declined", true, true, kElevatedDeclined, 0, true, true, false},
      {"not started", true, true, kElevatedFailed, 0, true, true, false},
  };
  ASSERT_EQ(mkdir("app", 0755), 0) << strerror(errno);
  ASSERT_EQ(chdir("app"), 0) << strerror(errno);
  make_unwritable(path("app"), true);
  serve("GET /v.txt", TestHttpServer::response(200, "1.3"));
  serve("HEAD /a.zip", "HTTP/1.1 200 OK\r\nContent-Length: 5767168\r\nConnection: close\r\n\r\n");
  std::vector<std::vector<FakeEvent>> runs;
  for (const Case& c : cases) {
    fake_platform_elevation(c.available, c.outcome, c.exit_code);
    runs.push_back(run({"My Product", "1.2", url("/v.txt"), url("/a.zip"), "My App.exe"}, {c.yes}));
  }
  make_unwritable(path("app"), false);

  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    const std::vector<FakeEvent>& events = runs[i];
    SCOPED_TRACE(c.name);
    std::vector<FakeEvent> boxes = only(events, "box");
    std::vector<std::vector<std::string>> shown;
    for (const FakeEvent& box : boxes) shown.push_back({box.fields[0], box.fields[2]});
    std::vector<std::vector<std::string>> expected;
    if (c.available) expected.push_back({"Update available", "yes_no"});
    if (c.says_not_writable) expected.push_back({"Error", "ok"});
    EXPECT_EQ(shown, expected);
    if (c.says_not_writable) {
      EXPECT_EQ(boxes.back().fields, kNotWritable);
    }

    std::vector<FakeEvent> elevations = only(events, "elevate");
    ASSERT_EQ(elevations.size(), c.elevates ? 1u : 0u);
    if (c.elevates) {
      // Every parameter in its place, an empty key too; in the folder, whose
      // lock the elevated part can take.
      EXPECT_EQ(elevations[0].fields,
                (std::vector<std::string>{
                    join_command_line({"elevated", "My Product", "1.2", url("/v.txt"),
                                       url("/a.zip"), "My App.exe", ""}),
                    path("app"), "lock free"}));
      EXPECT_EQ(split_command_line(elevations[0].fields[0]).size(), 7u);
    }
    std::vector<FakeEvent> launches = only(events, "launch");
    ASSERT_EQ(launches.size(), c.starts_application ? 1u : 0u);
    if (c.starts_application) {
      EXPECT_EQ(launches[0].fields, (std::vector<std::string>{"My App.exe", "", "", "0"}));
    }
    // The folder is the elevated part's: this run stops nothing, opens no
    // window and writes nothing there.
    EXPECT_TRUE(only(events, "kill").empty());
    EXPECT_TRUE(only(events, "window").empty());
    EXPECT_EQ(events.back().kind, "release");
  }
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(path("app"))) {
    written.push_back(entry.path().filename().u8string());
  }
  EXPECT_TRUE(written.empty()) << written[0];
}

// The elevated part never asks again, neither the question nor for
// elevation: a folder that it cannot write either is said at once.
TEST_F(CheckTest, TheElevatedPartSaysAFolderItCannotWriteEither) {
  ASSERT_EQ(mkdir("app", 0755), 0) << strerror(errno);
  ASSERT_EQ(chdir("app"), 0) << strerror(errno);
  make_unwritable(path("app"), true);
  serve("GET /v.txt", TestHttpServer::response(200, "1.3"));
  fake_platform_elevation(true, kElevatedEnded, kExitStartApplication);
  std::vector<FakeEvent> events =
      run({"elevated", "My Product", "1.2", url("/v.txt"), url("/a.zip"), "app", ""}, {true});
  make_unwritable(path("app"), false);
  std::vector<FakeEvent> boxes = only(events, "box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].fields,
            (std::vector<std::string>{
                "Error",
                "The update cannot be installed: the folder " + path("app") + " is not writable.",
                "ok"}));
  EXPECT_TRUE(only(events, "elevate").empty());
  EXPECT_TRUE(only(events, "launch").empty());
  EXPECT_TRUE(only(events, "kill").empty());
}

// An "openssl s_server" on a free port of 127.0.0.1 with `cert` and `key`,
// ended with the fixture.
class TlsTest : public CheckTest {
 protected:
  void TearDown() override {
    for (pid_t pid : servers_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    CheckTest::TearDown();
  }

  // The server's https URL; fails the test when it does not come up.
  std::string serve_tls(const std::string& cert, const std::string& key) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    std::string port = std::to_string(ntohs(address.sin_port));
    close(probe);
    pid_t pid = fork();
    if (pid == 0) {
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept", ("127.0.0.1:" + port).c_str(),
             "-cert", cert.c_str(), "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
      _exit(127);
    }
    servers_.push_back(pid);
    std::string url = "https://127.0.0.1:" + port + "/";
    // Up once a client that does not check answers.
    std::string insecure = "curl -sfk -o /dev/null " + url;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = system(insecure.c_str()) == 0;
      if (!up) usleep(100000);
    }
    EXPECT_TRUE(up) << "openssl s_server did not come up on " << url;
    return url;
  }

  std::vector<pid_t> servers_;
};

TEST_F(TlsTest, AnUntrustedCertificateIsANetworkError) {
  ASSERT_EQ(system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-subj /CN=127.0.0.1 -days 1 -keyout key.pem -out cert.pem 2>/dev/null"),
            0);
  std::string https = serve_tls(path("cert.pem"), path("key.pem"));
  std::vector<FakeEvent> boxes =
      only(run({"My Product", "1.0", https + "v.txt", https + "a.zip", "app"}), "box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].fields[1], "Network error");
}

// With the test CA made trusted in a mount namespace of the child's own, a
// request prints what it got: the check's text, then the transfer's end.
void fetch_trusting(const std::string& ca, const std::string& url) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(ca.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "cannot trust the test CA: %s", std::strerror(errno));
    _exit(1);
  }
  // As in a flow run: no proxy resolver, whose thread a fork leaves behind.
  setenv("no_proxy", "*", 1);
  std::string text = fetch_text(url);
  HttpTransferHandle transfer = http_download_start(url, "a.zip");
  int64_t progress;
  while ((progress = http_download_progress(transfer)) >= 0) usleep(10000);
  std::fprintf(stderr, "text %s, transfer %s", text.empty() ? "empty" : "received",
               progress == kTransferSucceeded ? "succeeded" : "failed");
  _exit(0);
}

TEST_F(TlsTest, OnlyAValidCertificateForTheHostIsAccepted) {
  if (geteuid() != 0) GTEST_SKIP() << "trusting a test CA needs a mount namespace";
  ASSERT_EQ(system((std::string(TESTS_DIR) + "/tls/make-certs " + dir_).c_str()), 0);
  struct Case {
    const char* name;
    const char* result;
    bool archive;
  } cases[] = {
      {"good", "text received, transfer succeeded", true},  // the CA is trusted indeed
      {"wrong", "text empty, transfer failed", false},
      {"expired", "text empty, transfer failed", false},
  };
  for (const Case& c : cases) {
    std::string url =
        serve_tls(path(std::string(c.name) + ".pem"), path(std::string(c.name) + ".key"));
    EXPECT_EXIT(fetch_trusting(path("ca.pem"), url), testing::ExitedWithCode(0), c.result)
        << c.name;
    EXPECT_EQ(exists("a.zip"), c.archive) << c.name;
    unlink("a.zip");
  }
}

// A request that starts on https must not be led to plain http, where
// anyone on the way could answer.
TEST_F(TlsTest, HttpsFollowsRedirectsOnlyToHttps) {
  if (geteuid() != 0) GTEST_SKIP() << "trusting a test CA needs a mount namespace";
  ASSERT_EQ(system((std::string(TESTS_DIR) + "/tls/make-certs " + dir_).c_str()), 0);
  serve("GET /v.txt", TestHttpServer::response(200, "2.0"));
  write(
      "redirector.py",
      "import http.server, ssl, sys\n"
      "class Handler(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        if self.path == '/final':\n"
      "            self.send_response(200)\n"
      "            self.send_header('Content-Length', '3')\n"
      "            self.end_headers()\n"
      "            self.wfile.write(b'2.0')\n"
      "            return\n"
      "        self.send_response(302)\n"
      "        self.send_header('Location', sys.argv[3] if self.path == '/to-http' else '/final')\n"
      "        self.send_header('Content-Length', '0')\n"
      "        self.end_headers()\n"
      "    def log_message(self, *args):\n"
      "        pass\n"
      "server = http.server.HTTPServer(('127.0.0.1', 0), Handler)\n"
      "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
      "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
      "server.socket = context.wrap_socket(server.socket, server_side=True)\n"
      "print(server.server_address[1], flush=True)\n"
      "server.serve_forever()\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execlp("python3", "python3", path("redirector.py").c_str(), path("good.pem").c_str(),
           path("good.key").c_str(), url("/v.txt").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  servers_.push_back(pid);
  close(out[1]);
  char port[16] = {};
  ASSERT_GT(::read(out[0], port, sizeof port - 1), 0) << "the redirector did not start";
  close(out[0]);
  std::string https = "https://127.0.0.1:" + std::to_string(std::atoi(port));
  EXPECT_EXIT(fetch_trusting(path("ca.pem"), https + "/to-http"), testing::ExitedWithCode(0),
              "text empty, transfer failed");
  EXPECT_EXIT(fetch_trusting(path("ca.pem"), https + "/to-https"), testing::ExitedWithCode(0),
              "text received, transfer succeeded");
}

}  // namespace
