// The proxy the desktop's settings choose, read through GIO's GNOME
// resolver from settings that each test writes into a keyfile of its own
// temporary folder, never the user's. GIO picks its resolver and its
// settings backend once per process, so each case runs this program once
// more (--probe ...) with that folder as its settings; the PAC cases run it
// on a private session bus, where GIO's PAC helper is started.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy.h"
#include "tests/http_server.h"
#include "tests/temp_dir.h"
#include "tests/test_socket.h"

extern char** environ;

namespace {

std::string g_self;  // this program, for the probes

using Clock = std::chrono::steady_clock;

// ---- The probe: the second run of this program, in the test's settings.

std::string describe(const ProxyChoice& choice) {
  switch (choice.kind) {
    case kProxyFromEnvironment:
      return "environment";
    case kProxyDirect:
      return "direct";
    case kProxyServer:
      return "server " + choice.server;
  }
  return "?";
}

long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// --probe LIMIT_MS URL...: one line per URL, "CHOICE\tMILLISECONDS".
int probe(int argc, char** argv) {
  int limit = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    Clock::time_point start = Clock::now();
    ProxyChoice choice = proxy_for_url(argv[i], limit);
    std::printf("%s\t%ld\n", describe(choice).c_str(), ms_since(start));
  }
  return 0;
}

// --probe-threads URL...: one thread per URL, all asking at once; their
// lines in the order of the URLs.
int probe_threads(int argc, char** argv) {
  std::vector<std::string> answers(static_cast<size_t>(argc - 2));
  std::vector<std::thread> threads;
  for (int i = 2; i < argc; ++i) {
    threads.emplace_back([&answers, argv, i] {
      answers[static_cast<size_t>(i - 2)] = describe(proxy_for_url(argv[i], 5000));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& answer : answers) std::printf("%s\n", answer.c_str());
  return 0;
}

// --probe-change KEYFILE NEW_KEYFILE URL: the choice, then the one after
// NEW_KEYFILE has replaced KEYFILE (waiting up to 5 s for the change to be
// seen), then whether anything waits on the main thread's default context.
int probe_change(char** argv) {
  std::string before = describe(proxy_for_url(argv[4], 5000));
  std::printf("%s\n", before.c_str());
  if (std::rename(argv[3], argv[2]) != 0) return 1;
  std::string after = before;
  for (Clock::time_point start = Clock::now(); after == before && ms_since(start) < 5000;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = describe(proxy_for_url(argv[4], 5000));
  }
  std::printf("%s\n", after.c_str());
  std::printf("%s\n", g_main_context_pending(nullptr) ? "main context busy" : "main context idle");
  return 0;
}

// A resolver of the probe's own that answers every URL with the list in
// UPDATER_TEST_PROXY_LIST (entries one a line), for the lists GNOME's
// settings cannot produce. GIO takes it when GIO_USE_PROXY_RESOLVER names it.
struct ListResolver {
  GObject parent;
};
struct ListResolverClass {
  GObjectClass parent_class;
};

gchar** listed_proxies() {
  const char* list = std::getenv("UPDATER_TEST_PROXY_LIST");
  return g_strsplit(list == nullptr ? "" : list, "\n", -1);
}

gboolean list_is_supported(GProxyResolver*) { return TRUE; }

gchar** list_lookup(GProxyResolver*, const gchar*, GCancellable*, GError**) {
  return listed_proxies();
}

void list_lookup_async(GProxyResolver* resolver, const gchar*, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  g_task_return_pointer(task, listed_proxies(), reinterpret_cast<GDestroyNotify>(g_strfreev));
  g_object_unref(task);
}

gchar** list_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void list_resolver_iface_init(GProxyResolverInterface* iface) {
  iface->is_supported = list_is_supported;
  iface->lookup = list_lookup;
  iface->lookup_async = list_lookup_async;
  iface->lookup_finish = list_lookup_finish;
}

G_DEFINE_TYPE_WITH_CODE(ListResolver, list_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, list_resolver_iface_init))

void list_resolver_class_init(ListResolverClass*) {}
void list_resolver_init(ListResolver*) {}

// ---- The tests.

const char kHttpOnly[] =
    "[system/proxy]\nmode='manual'\n\n"
    "[system/proxy/http]\nhost='proxy.example'\nport=3128\n";

// A free port of 127.0.0.1 that nothing listens on.
int closed_port() {
  int port = 0;
  socket_close(socket_listen_loopback(&port));
  return port;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The choice part of a probe's line.
std::string choice_of(const std::string& line) { return line.substr(0, line.find('\t')); }

long ms_of(const std::string& line) {
  size_t tab = line.find('\t');
  return tab == std::string::npos ? -1 : std::atol(line.c_str() + tab + 1);
}

const char* const kProxyVariables[] = {
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
    "no_proxy",   "NO_PROXY",    "HTTP_PROXY",  "ftp_proxy", "FTP_PROXY",
};

class ProxyTest : public TempDirTest {
 protected:
  void write_settings(const std::string& keyfile) {
    make_directories(path("config/glib-2.0/settings"));
    write(keyfile_path(), keyfile);
  }
  std::string keyfile_path() const { return path("config/glib-2.0/settings/keyfile"); }

  // Runs this program with `arguments` in the test's settings, with the
  // variables of `extra` set too; on a private session bus with
  // `session_bus`. Its standard output, or "" when it failed (a test
  // failure then says why).
  std::string run_probe(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& extra = {},
                        bool session_bus = false) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      size_t equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Nothing of this machine's desktop: no proxy variables, no session
    // bus but the private one, no display to start a bus on.
    for (const char* name : kProxyVariables) variables.erase(name);
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                             "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "GSETTINGS_SCHEMA_DIR"}) {
      variables.erase(name);
    }
    variables["HOME"] = path("home");
    variables["XDG_CONFIG_HOME"] = path("config");
    variables["XDG_CACHE_HOME"] = path("cache");
    variables["GSETTINGS_BACKEND"] = "keyfile";
    variables["XDG_CURRENT_DESKTOP"] = "GNOME";
    variables["GIO_USE_VFS"] = "local";
    for (const auto& [name, value] : extra) variables[name] = value;
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);

    std::vector<std::string> command;
    if (session_bus) command = {"/usr/bin/dbus-run-session", "--"};
    command.push_back(g_self);
    command.insert(command.end(), arguments.begin(), arguments.end());

    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string out = path("probe.out");
    std::string err = path("probe.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A group of its own, so that whatever it leaves (a bus, the PAC
    // helper) can be ended with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
      return "";
    }
    // Waits without reaping, so that the group's number stays ours while
    // the rest of the group is ended.
    bool exited = false;
    for (Clock::time_point start = Clock::now(); !exited && ms_since(start) < 60000;) {
      siginfo_t info = {};
      exited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
               info.si_pid == pid;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string output = read(out);
    if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the probe " << (exited ? "failed" : "did not end in 60 s")
                    << "; it wrote:\n"
                    << output << read(err);
      return "";
    }
    return output;
  }

  // The choice for each of `urls`, within `limit_ms` each.
  std::vector<std::string> choices(const std::vector<std::string>& urls, int limit_ms = 5000,
                                   const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> arguments = {"--probe", std::to_string(limit_ms)};
    arguments.insert(arguments.end(), urls.begin(), urls.end());
    std::vector<std::string> result;
    for (const std::string& line : lines_of(run_probe(arguments, extra))) {
      result.push_back(choice_of(line));
    }
    return result;
  }
};

// The probes' settings must reach GIO's GNOME resolver, or every case
// would pass on "direct" alone.
TEST_F(ProxyTest, TheGnomeResolverReadsTheTestsSettings) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source == nullptr ? nullptr
                                              : g_settings_schema_source_lookup(
                                                    source, "org.gnome.system.proxy.http", TRUE);
  ASSERT_NE(schema, nullptr) << "the schema org.gnome.system.proxy is not installed "
                                "(gsettings-desktop-schemas)";
  g_settings_schema_unref(schema);
  write_settings(kHttpOnly);
  EXPECT_EQ(choices({"http://example.org/"}),
            std::vector<std::string>{"server http://proxy.example:3128"});
}

struct SettingsCase {
  const char* name;
  const char* keyfile;
  // URL, then the choice for it.
  std::vector<std::pair<std::string, std::string>> expected;
};

TEST_F(ProxyTest, ManualSettingsNoneAndBypassEntries) {
  const SettingsCase cases[] = {
      {"http proxy for both schemes",
       kHttpOnly,
       {{"http://example.org/v.txt", "server http://proxy.example:3128"},
        {"https://example.org/v.txt", "server http://proxy.example:3128"}}},
      {"https proxy of its own",
       "[system/proxy]\nmode='manual'\n\n"
       "[system/proxy/http]\nhost='proxy.example'\nport=3128\n\n"
       "[system/proxy/https]\nhost='secure.example'\nport=3129\n",
       {{"http://example.org/", "server http://proxy.example:3128"},
        {"https://example.org/", "server http://secure.example:3129"}}},
      {"login, percent-encoded",
       "[system/proxy]\nmode='manual'\n\n"
       "[system/proxy/http]\nhost='proxy.example'\nport=3128\nuse-authentication=true\n"
       "authentication-user='us er@x'\nauthentication-password='p:ss/w%rd'\n",
       {{"http://example.org/", "server http://us%20er%40x:p%3Ass%2Fw%25rd@proxy.example:3128"}}},
      {"login beyond ASCII",
       "[system/proxy]\nmode='manual'\n\n"
       "[system/proxy/http]\nhost='proxy.example'\nport=3128\nuse-authentication=true\n"
       "authentication-user='j\xc3\xb6rg'\nauthentication-password='\xc3\xa4'\n",
       {{"http://example.org/", "server http://j%C3%B6rg:%C3%A4@proxy.example:3128"}}},
      {"login not used",
       "[system/proxy]\nmode='manual'\n\n"
       "[system/proxy/http]\nhost='proxy.example'\nport=3128\nuse-authentication=false\n"
       "authentication-user='user'\nauthentication-password='secret'\n",
       {{"http://example.org/", "server http://proxy.example:3128"}}},
      // GIO's SOCKS tries version 5 first and hands the proxy the host name;
      // libcurl would read "socks://" as version 4.
      {"socks only",
       "[system/proxy]\nmode='manual'\n\n"
       "[system/proxy/socks]\nhost='socks.example'\nport=1080\n",
       {{"http://example.org/", "server socks5h://socks.example:1080"},
        {"https://example.org/", "server socks5h://socks.example:1080"}}},
      {"bypass entries",
       "[system/proxy]\nmode='manual'\n"
       "ignore-hosts=['example.org', '*.wild.example', '10.0.0.0/8', '127.0.0.1']\n\n"
       "[system/proxy/http]\nhost='proxy.example'\nport=3128\n",
       {{"http://example.org/v.txt", "direct"},
        {"https://example.org:8443/v.txt", "direct"},
        {"http://a.wild.example/", "direct"},
        {"http://10.1.2.3/", "direct"},
        {"http://127.0.0.1:8080/", "direct"},
        {"http://127.0.0.2:8080/", "server http://proxy.example:3128"},
        {"http://other.example/", "server http://proxy.example:3128"},
        {"http://11.1.2.3/", "server http://proxy.example:3128"}}},
      // GNOME's own list: localhost and 127.0.0.0/8 go direct.
      {"default bypass entries",
       kHttpOnly,
       {{"http://127.0.0.1:8080/", "direct"},
        {"http://localhost/", "direct"},
        {"http://example.org/", "server http://proxy.example:3128"}}},
      {"mode none",
       "[system/proxy]\nmode='none'\n\n"
       "[system/proxy/http]\nhost='proxy.example'\nport=3128\n",
       {{"http://example.org/", "direct"}, {"https://example.org/", "direct"}}},
      {"manual without a proxy",
       "[system/proxy]\nmode='manual'\n",
       {{"http://example.org/", "direct"}}},
      {"no settings at all", "", {{"http://example.org/", "direct"}}},
  };
  for (const SettingsCase& each : cases) {
    SCOPED_TRACE(each.name);
    write_settings(each.keyfile);
    std::vector<std::string> urls;
    std::vector<std::string> expected;
    for (const auto& [url, choice] : each.expected) {
      urls.push_back(url);
      expected.push_back(choice);
    }
    EXPECT_EQ(choices(urls), expected);
  }
}

// Each variable libcurl reads hands it the choice, whatever the settings
// say; HTTP_PROXY, which libcurl ignores, and an empty one do not.
TEST_F(ProxyTest, AProxyVariableLeavesTheChoiceToLibcurl) {
  const struct {
    const char* name;
    const char* value;
    const char* expected;
  } cases[] = {
      {"http_proxy", "http://127.0.0.1:9", "environment"},
      {"https_proxy", "http://127.0.0.1:9", "environment"},
      {"HTTPS_PROXY", "http://127.0.0.1:9", "environment"},
      {"all_proxy", "socks5://127.0.0.1:9", "environment"},
      {"ALL_PROXY", "socks5://127.0.0.1:9", "environment"},
      {"no_proxy", "example.org", "environment"},
      {"NO_PROXY", "*", "environment"},
      {"HTTP_PROXY", "http://127.0.0.1:9", "server http://proxy.example:3128"},
      {"http_proxy", "", "server http://proxy.example:3128"},
  };
  write_settings(kHttpOnly);
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.name) + "=" + each.value);
    EXPECT_EQ(choices({"http://example.org/"}, 5000, {{each.name, each.value}}),
              std::vector<std::string>{each.expected});
  }
}

TEST_F(ProxyTest, SeveralThreadsAtOnce) {
  write_settings(
      "[system/proxy]\nmode='manual'\nignore-hosts=['direct.example']\n\n"
      "[system/proxy/http]\nhost='proxy.example'\nport=3128\n\n"
      "[system/proxy/https]\nhost='secure.example'\nport=3129\n");
  std::vector<std::string> arguments = {"--probe-threads"};
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    arguments.insert(arguments.end(),
                     {"http://a.example/", "https://a.example/", "http://direct.example/"});
    expected.insert(expected.end(), {"server http://proxy.example:3128",
                                     "server http://secure.example:3129", "direct"});
  }
  EXPECT_EQ(lines_of(run_probe(arguments)), expected);
}

// The settings are read where the resolver runs, never on the main
// thread's context: a change made while the program runs is seen, and
// nothing is left waiting for a main loop.
TEST_F(ProxyTest, AChangeOfTheSettingsIsSeenWithoutTheMainLoop) {
  write_settings(kHttpOnly);
  write(path("config/glib-2.0/settings/new"),
        "[system/proxy]\nmode='none'\n\n[system/proxy/http]\nhost='proxy.example'\nport=3128\n");
  EXPECT_EQ(lines_of(run_probe({"--probe-change", keyfile_path(),
                                path("config/glib-2.0/settings/new"), "http://example.org/"})),
            (std::vector<std::string>{"server http://proxy.example:3128", "direct",
                                      "main context idle"}));
}

// How each entry of GIO's list becomes libcurl's proxy: the first entry
// that says direct or that libcurl can use decides.
TEST_F(ProxyTest, GiosListBecomesLibcurlsProxy) {
  const struct {
    const char* list;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:3128", "server http://127.0.0.1:3128"},
      {"HTTP://Proxy.Example:3128", "server http://Proxy.Example:3128"},
      {"https://127.0.0.1:3129", "server https://127.0.0.1:3129"},
      // GIO tries "socks" as SOCKS 5 first; libcurl would take it as SOCKS 4.
      {"socks://127.0.0.1:1080", "server socks5h://127.0.0.1:1080"},
      {"socks5://127.0.0.1:1080", "server socks5h://127.0.0.1:1080"},
      {"socks4a://127.0.0.1:1080", "server socks4a://127.0.0.1:1080"},
      {"socks4://127.0.0.1:1080", "server socks4://127.0.0.1:1080"},
      {"http://[::1]:3128", "server http://[::1]:3128"},
      {"http://127.0.0.1", "server http://127.0.0.1"},
      {"http://u%20s:p%40ss@127.0.0.1:3128", "server http://u%20s:p%40ss@127.0.0.1:3128"},
      {"http://us er:pa ss@127.0.0.1:3128", "server http://us%20er:pa%20ss@127.0.0.1:3128"},
      {"http://a\"b:c<d@127.0.0.1:3128", "server http://a%22b:c%3Cd@127.0.0.1:3128"},
      {"http://user@127.0.0.1:3128", "server http://user@127.0.0.1:3128"},
      {"ftp://127.0.0.1:21\nhttp://127.0.0.1:3128", "server http://127.0.0.1:3128"},
      {"unknown://127.0.0.1:1\ndirect://\nhttp://127.0.0.1:3128", "direct"},
      {"direct://\nhttp://127.0.0.1:3128", "direct"},
      {"http://:3128\nsocks4://127.0.0.1:1080", "server socks4://127.0.0.1:1080"},
      {"not a proxy", "direct"},
      {"ftp://127.0.0.1:21", "direct"},
      {"", "direct"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.list);
    EXPECT_EQ(choices({"http://example.org/"}, 5000,
                      {{"GIO_USE_PROXY_RESOLVER", "updater-test-list"},
                       {"UPDATER_TEST_PROXY_LIST", each.list}}),
              std::vector<std::string>{each.expected});
  }
}

// ---- PAC files, which GIO's GNOME resolver has its D-Bus helper
// (glib-pacrunner, through libproxy) fetch and evaluate.

const char kPac[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == \"direct.example\") return \"DIRECT\";\n"
    "  if (host == \"socks.example\") return \"SOCKS 127.0.0.1:1080\";\n"
    "  if (host == \"socks5.example\") return \"SOCKS5 127.0.0.1:1081\";\n"
    "  return \"PROXY 127.0.0.1:3199; DIRECT\";\n"
    "}\n";

std::string auto_settings(const std::string& pac_url) {
  return "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac_url + "'\n";
}

TEST_F(ProxyTest, APacFileChoosesPerUrl) {
  TestHttpServer server([](TestHttpServer& server, const HttpRequest& request, int fd) {
    if (request.path == "/proxy.pac") {
      server.send(fd, TestHttpServer::response(
                          200, kPac, "Content-Type: application/x-ns-proxy-autoconfig\r\n"));
    } else {
      server.send(fd, TestHttpServer::response(404, ""));
    }
  });
  write_settings(auto_settings(server.url("/proxy.pac")));
  std::vector<std::string> lines = lines_of(
      run_probe({"--probe", "10000", "http://a.example/v.txt", "https://a.example/v.zip",
                 "http://direct.example/", "http://socks.example/", "http://socks5.example/"},
                {}, true));
  std::vector<std::string> got;
  for (const std::string& line : lines) got.push_back(choice_of(line));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "server http://127.0.0.1:3199", "server http://127.0.0.1:3199", "direct",
                     "server socks5h://127.0.0.1:1080", "server socks5h://127.0.0.1:1081"}));
  std::vector<HttpRequest> requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/proxy.pac");
}

TEST_F(ProxyTest, APacFileThatCannotBeFetchedIsDirect) {
  write_settings(auto_settings("http://127.0.0.1:" + std::to_string(closed_port()) + "/proxy.pac"));
  std::vector<std::string> lines =
      lines_of(run_probe({"--probe", "3000", "http://a.example/"}, {}, true));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(choice_of(lines[0]), "direct");
  EXPECT_LE(ms_of(lines[0]), 3500);
}

// A server that takes the request for the PAC file and never answers: the
// choice is direct once the limit has passed, not when the server gives up.
TEST_F(ProxyTest, APacFileThatNeverArrivesIsDirectWithinTheLimit) {
  TestHttpServer server(
      [](TestHttpServer& server, const HttpRequest&, int) { server.stopping_within(60000); });
  write_settings(auto_settings(server.url("/proxy.pac")));
  const int kLimit = 1500;
  std::vector<std::string> lines = lines_of(run_probe(
      {"--probe", std::to_string(kLimit), "http://a.example/", "http://b.example/"}, {}, true));
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(choice_of(line), "direct");
    EXPECT_GE(ms_of(line), kLimit - 50);
    EXPECT_LE(ms_of(line), kLimit + 500);
  }
  EXPECT_FALSE(server.requests().empty()) << "the PAC file was never asked for";
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = size > 0 ? std::string(self, static_cast<size_t>(size)) : argv[0];
  if (std::getenv("UPDATER_TEST_PROXY_LIST") != nullptr) {
    // GIO registers its extension points only when it first needs one.
    g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
    g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, list_resolver_get_type(),
                                   "updater-test-list", 0);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--probe") == 0) return probe(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "--probe-threads") == 0) return probe_threads(argc, argv);
  if (argc == 5 && std::strcmp(argv[1], "--probe-change") == 0) return probe_change(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
