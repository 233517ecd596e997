// The proxy choice on Windows (platform/proxy.h) against WinHTTP itself:
// the user's Internet Settings as the registry record that WinHTTP reads,
// and PAC files served from 127.0.0.1.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/proxy.h"
#include "tests/http_server.h"

namespace {

// The flags of the record: go direct, the manual proxy, the PAC URL,
// automatic detection (the check boxes of the LAN settings dialog).
const DWORD kDirect = 0x1;
const DWORD kManual = 0x2;
const DWORD kPacUrl = 0x4;

const wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

struct Expected {
  ProxyChoiceKind kind;
  std::string server;
};

void expect_choice(const ProxyChoice& choice, const Expected& expected) {
  EXPECT_EQ(choice.kind, expected.kind);
  EXPECT_EQ(choice.server, expected.server);
}

const Expected kGoDirect = {kProxyDirect, ""};

class ProxyTest : public testing::Test {
 protected:
  // The settings live in a key of this process's own, which stands in for
  // HKEY_CURRENT_USER in this process alone (RegOverridePredefKey): the
  // test programs that run at once in the same Wine prefix never see them.
  void SetUp() override {
    own_key_ = L"Software\\updater-tests\\proxy-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, own_key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &own_root_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, own_root_), ERROR_SUCCESS);
    // Wine hands the Unix environment on: a proxy set there would decide.
    for (const wchar_t* name : {L"http_proxy", L"https_proxy", L"all_proxy", L"no_proxy"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
  }

  void TearDown() override {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(own_root_);
    RegDeleteTreeW(HKEY_CURRENT_USER, own_key_.c_str());
  }

  // Writes DefaultConnectionSettings as Internet Options does, the record
  // WinHTTP reads the user's settings from: a version (0x46), a counter of
  // changes, the flags, then three texts each after its length (the proxy,
  // the bypass list, the PAC URL), then fields WinHTTP does not read. The
  // flags never ask for automatic detection, which would look for a PAC
  // file beyond 127.0.0.1.
  void set_settings(DWORD flags, const std::string& proxy, const std::string& bypass,
                    const std::string& pac_url = "") {
    std::vector<BYTE> record;
    auto add_number = [&](uint32_t value) {
      for (int shift = 0; shift < 32; shift += 8) record.push_back((value >> shift) & 0xFF);
    };
    auto add_text = [&](const std::string& text) {
      add_number(static_cast<uint32_t>(text.size()));
      record.insert(record.end(), text.begin(), text.end());
    };
    add_number(0x46);
    add_number(++changes_);
    add_number(flags);
    add_text(proxy);
    add_text(bypass);
    add_text(pac_url);
    record.resize(record.size() + 32, 0);
    HKEY connections;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &connections, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(connections, L"DefaultConnectionSettings", 0, REG_BINARY,
                             record.data(), static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
    RegCloseKey(connections);
  }

  std::wstring own_key_;
  HKEY own_root_ = nullptr;
  uint32_t changes_ = 0;
};

TEST_F(ProxyTest, ManualProxyIsAnHttpProxyOnPort80UnlessItSaysOtherwise) {
  struct Case {
    const char* proxy;
    const char* url;
    Expected expected;
  } cases[] = {
      {"proxy.corp:8080",
       "http://updates.example.com/v.txt",
       {kProxyServer, "http://proxy.corp:8080"}},
      {"proxy.corp:8080",
       "https://updates.example.com/a.zip",
       {kProxyServer, "http://proxy.corp:8080"}},
      {"proxy.corp", "https://updates.example.com/a.zip", {kProxyServer, "http://proxy.corp:80"}},
      {"http://proxy.corp:3128", "http://u.example.com/", {kProxyServer, "http://proxy.corp:3128"}},
      {"https://proxy.corp", "http://u.example.com/", {kProxyServer, "https://proxy.corp:443"}},
      {"[fd00::1]:8080", "http://u.example.com/", {kProxyServer, "http://[fd00::1]:8080"}},
      {"[fd00::1]", "http://u.example.com/", {kProxyServer, "http://[fd00::1]:80"}},
      // What libcurl cannot use is no proxy.
      {"ftp://proxy.corp:21", "http://u.example.com/", kGoDirect},
      {"proxy.corp:http", "http://u.example.com/", kGoDirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proxy) + " for " + c.url);
    set_settings(kManual, c.proxy, "");
    expect_choice(proxy_for_url(c.url, 5000), c.expected);
  }
}

TEST_F(ProxyTest, PerSchemeListGivesTheEntryForTheUrlsScheme) {
  struct Case {
    const char* proxy;
    const char* url;
    Expected expected;
  } cases[] = {
      {"http=h1:81;https=h2:82", "http://u.example.com/", {kProxyServer, "http://h1:81"}},
      {"http=h1:81;https=h2:82", "https://u.example.com/", {kProxyServer, "http://h2:82"}},
      {"HTTPS=h2:82", "https://u.example.com/", {kProxyServer, "http://h2:82"}},
      // No entry for the scheme: direct, or SOCKS (version 4) when there is one.
      {"http=h1:81", "https://u.example.com/", kGoDirect},
      {"http=h1:81 socks=s1:1081", "https://u.example.com/", {kProxyServer, "socks4://s1:1081"}},
      {"socks=s1", "http://u.example.com/", {kProxyServer, "socks4://s1:1080"}},
      // An entry without a scheme serves every scheme that has none.
      {"ftp=f:21;h0:8080", "https://u.example.com/", {kProxyServer, "http://h0:8080"}},
      {"h0:8080;https=h2:82", "https://u.example.com/", {kProxyServer, "http://h2:82"}},
      {"https=https://h3;http=h1", "https://u.example.com/", {kProxyServer, "https://h3:443"}},
      {"https=https://h3;http=h1", "http://u.example.com/", {kProxyServer, "http://h1:80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proxy) + " for " + c.url);
    set_settings(kManual, c.proxy, "");
    expect_choice(proxy_for_url(c.url, 5000), c.expected);
  }
}

TEST_F(ProxyTest, BypassListIsReadAsWindowsReadsIt) {
  struct Case {
    const char* bypass;
    const char* host;
    bool direct;
  } cases[] = {
      {"*.example.com", "updates.example.com", true},
      {"*.example.com", "UPDATES.Example.COM", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "updates.example.com.evil.test", false},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", false},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"a.test; *.example.com\tb.test", "x.example.com", true},
      {"<local>", "intranet", true},
      {"<LOCAL>", "intranet", true},
      {"<local>", "intranet.corp", false},
      {"", "intranet", false},
      // The loopback names go direct unless the list says <-loopback>.
      {"", "localhost", true},
      {"", "127.0.0.1", true},
      {"", "[::1]", true},
      {"", "loopback", true},
      {"", "127.0.0.2", false},
      {"<-loopback>", "localhost", false},
      {"<-loopback>", "127.0.0.1", false},
      {"<-loopback>;<local>", "localhost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.bypass + "\" for " + c.host);
    set_settings(kManual, "proxy.corp:8080", c.bypass);
    Expected expected = c.direct ? kGoDirect : Expected{kProxyServer, "http://proxy.corp:8080"};
    expect_choice(proxy_for_url(std::string("http://") + c.host + ":8000/v.txt", 5000), expected);
  }
}

TEST_F(ProxyTest, SettingsThatNameNoProxyGoDirect) {
  struct Case {
    const char* name;
    DWORD flags;
    const char* proxy;
  } cases[] = {
      {"direct only, a proxy written but not chosen", kDirect, "proxy.corp:8080"},
      {"no flags", 0, "proxy.corp:8080"},
      {"manual proxy chosen but empty", kDirect | kManual, ""},
      {"PAC URL chosen but empty", kDirect | kPacUrl, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_settings(c.flags, c.proxy, "");
    expect_choice(proxy_for_url("http://updates.example.com/v.txt", 5000), kGoDirect);
  }
}

TEST_F(ProxyTest, ProxyVariableLeavesTheChoiceToLibcurl) {
  set_settings(kManual, "proxy.corp:8080", "");
  // Windows reads these names without regard to case, as libcurl does there.
  for (const wchar_t* name : {L"http_proxy", L"HTTP_PROXY", L"https_proxy", L"HTTPS_PROXY",
                              L"all_proxy", L"ALL_PROXY", L"no_proxy", L"NO_PROXY"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    ASSERT_TRUE(SetEnvironmentVariableW(name, L"http://127.0.0.1:9"));
    expect_choice(proxy_for_url("https://updates.example.com/a.zip", 5000),
                  {kProxyFromEnvironment, ""});
    SetEnvironmentVariableW(name, nullptr);
  }
  // Set but empty: the settings decide.
  ASSERT_TRUE(SetEnvironmentVariableW(L"https_proxy", L""));
  expect_choice(proxy_for_url("https://updates.example.com/a.zip", 5000),
                {kProxyServer, "http://proxy.corp:8080"});
}

const char kPacFile[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (dnsDomainIs(host, '.example.com')) return 'PROXY pac-proxy.test:3128; DIRECT';\n"
    "  if (host == 'two.example.net') return 'PROXY first.test:1; PROXY second.test:2';\n"
    "  return 'DIRECT';\n"
    "}\n";

TEST_F(ProxyTest, PacFileChoosesPerHostAndWinsOverTheManualProxy) {
  TestHttpServer server([](TestHttpServer& self, const HttpRequest& request, int fd) {
    std::string answer;
    if (self.find_answer(request, &answer)) self.send(fd, answer);
  });
  server.set_answer("GET /proxy.pac",
                    TestHttpServer::response(
                        200, kPacFile, "Content-Type: application/x-ns-proxy-autoconfig\r\n"));
  set_settings(kManual | kPacUrl, "manual.corp:8080", "", server.url("/proxy.pac"));
  struct Case {
    const char* url;
    Expected expected;
  } cases[] = {
      {"http://updates.example.com/v.txt", {kProxyServer, "http://pac-proxy.test:3128"}},
      {"https://downloads.example.com/a.zip", {kProxyServer, "http://pac-proxy.test:3128"}},
      {"http://two.example.net/", {kProxyServer, "http://first.test:1"}},
      {"https://downloads.example.org/a.zip", kGoDirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    expect_choice(proxy_for_url(c.url, 20000), c.expected);
  }
  EXPECT_FALSE(server.requests().empty()) << "the PAC file was never fetched";
}

TEST_F(ProxyTest, UnreachablePacFileGivesTheManualProxyOrDirectWithinTheLimit) {
  TestHttpServer server([](TestHttpServer& self, const HttpRequest& request, int fd) {
    std::string answer;
    if (self.find_answer(request, &answer)) {
      self.send(fd, answer);
    } else {
      self.stopping_within(60 * 1000);  // a PAC server that never answers
    }
  });
  server.set_answer("GET /missing.pac", TestHttpServer::response(404, "no such file"));
  // WinHTTP keeps a PAC file's fate for its URL a while: a URL per case.
  struct Case {
    const char* name;
    std::string pac_url;
    const char* manual;
    int limit_ms;
    Expected expected;
  } cases[] = {
      {"refused, no manual proxy", "http://127.0.0.1:1/a.pac", "", 5000, kGoDirect},
      {"refused",
       "http://127.0.0.1:1/b.pac",
       "manual.corp:8080",
       5000,
       {kProxyServer, "http://manual.corp:8080"}},
      {"not found",
       server.url("/missing.pac"),
       "manual.corp:8080",
       5000,
       {kProxyServer, "http://manual.corp:8080"}},
      {"never answered, no manual proxy", server.url("/stall-a.pac"), "", 1500, kGoDirect},
      {"never answered",
       server.url("/stall-b.pac"),
       "manual.corp:8080",
       1500,
       {kProxyServer, "http://manual.corp:8080"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_settings(kManual | kPacUrl, c.manual, "", c.pac_url);
    auto start = std::chrono::steady_clock::now();
    expect_choice(proxy_for_url("http://updates.example.com/v.txt", c.limit_ms), c.expected);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    EXPECT_LT(took, c.limit_ms + 500);
  }
}

}  // namespace
