#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proxy.h"
#include "platform/wide_text.h"

namespace {

// Windows reads environment names without regard to case, and so does
// libcurl there: these four cover HTTPS_PROXY, ALL_PROXY and NO_PROXY, and
// HTTP_PROXY counts as well.
const wchar_t* const kProxyVariables[] = {L"http_proxy", L"https_proxy", L"all_proxy", L"no_proxy"};

bool proxy_variable_set() {
  for (const wchar_t* name : kProxyVariables) {
    wchar_t first[2];
    // 0 when unset or empty; otherwise its length, or the room it needs.
    if (GetEnvironmentVariableW(name, first, 2) > 0) return true;
  }
  return false;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The URL's scheme and host, both in lower case; an IPv6 host keeps its
// brackets, as Windows writes it in a bypass list.
bool split_url(const std::string& url, std::string* scheme, std::string* host) {
  size_t separator = url.find("://");
  if (separator == std::string::npos || separator == 0) return false;
  *scheme = lower(url.substr(0, separator));
  std::string authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;
  size_t end = authority[0] == '[' ? authority.find(']') : authority.find(':');
  if (authority[0] == '[' && end != std::string::npos) ++end;
  *host = lower(authority.substr(0, end));
  return !host->empty();
}

// Entries of a proxy or bypass list: WinHTTP separates them by semicolons
// or white space.
std::vector<std::string> list_entries(const std::string& list) {
  std::vector<std::string> entries;
  std::string entry;
  for (char c : list + ";") {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  return entries;
}

// `*` stands for any run of characters, dots included; the rest is
// compared as is. Both are in lower case.
bool wildcard_match(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Windows' reading of the manual proxy's bypass list (WinINet's and
// WinHTTP's): an entry is a host pattern compared with the whole host name,
// without regard to case, `*` matching anything, so "example.com" is that
// host alone and "*.example.com" every host below it but not the domain
// itself; an address is compared as text ("10.*"). "<local>" is every host
// name without a dot (not an IPv6 address). localhost, loopback, 127.0.0.1
// and [::1] always go direct unless the list holds "<-loopback>". A scheme
// or port in an entry is not read: such an entry matches nothing.
bool bypassed(const std::string& host, const std::string& list) {
  bool implicit = true;
  bool matched = false;
  std::string bare = host[0] == '[' ? host.substr(1, host.size() - 2) : host;
  for (const std::string& entry : list_entries(list)) {
    std::string pattern = lower(entry);
    if (pattern == "<-loopback>") {
      implicit = false;
    } else if (pattern == "<local>") {
      matched = matched || (host.find('.') == std::string::npos && host[0] != '[');
    } else {
      matched = matched || wildcard_match(pattern, host) || wildcard_match(pattern, bare);
    }
  }
  return matched || (implicit && (host == "localhost" || host == "loopback" ||
                                  host == "127.0.0.1" || host == "[::1]"));
}

// One proxy as libcurl's proxy URL. Windows takes "host" and "host:port" as
// an HTTP proxy on port 80 when none is given (libcurl's default would be
// 1080), and a "socks=" entry as SOCKS version 4. A "scheme://" that
// libcurl cannot use gives "".
std::string curl_proxy(std::string proxy, bool socks) {
  std::string scheme = socks ? "socks4" : "http";
  size_t separator = proxy.find("://");
  if (separator != std::string::npos) {
    scheme = lower(proxy.substr(0, separator));
    proxy.erase(0, separator + 3);
  }
  const char* port =
      scheme == "http"    ? "80"
      : scheme == "https" ? "443"
      : (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h")
          ? "1080"
          : nullptr;
  proxy = proxy.substr(0, proxy.find('/'));
  size_t at = proxy.rfind('@');
  std::string address = proxy.substr(at == std::string::npos ? 0 : at + 1);
  if (port == nullptr || address.empty() || address[0] == ':') return "";
  size_t colon = address[0] == '[' ? address.find("]:") : address.find(':');
  if (address[0] == '[' && colon != std::string::npos) ++colon;
  if (colon == std::string::npos) {
    proxy += ':';
    proxy += port;
  } else if (colon + 1 == address.size() ||
             address.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    return "";
  }
  return scheme + "://" + proxy;
}

ProxyChoice server(const std::string& proxy) {
  ProxyChoice choice;
  choice.kind = kProxyServer;
  choice.server = proxy;
  return choice;
}

// The proxy that a list chooses for `scheme`, read as Windows reads the
// manual setting: "scheme=proxy" entries for the URL's scheme first, then
// entries without a scheme (which stand for every scheme, and where
// "DIRECT", as WinHTTP may answer from a PAC file, goes direct), then a
// "socks=" entry. Within each, the first that libcurl can use.
ProxyChoice choose_from_list(const std::string& list, const std::string& scheme) {
  std::vector<std::string> entries = list_entries(list);
  for (const char* wanted : {scheme.c_str(), "", "socks"}) {
    for (const std::string& entry : entries) {
      size_t equals = entry.find('=');
      if (equals != std::string::npos && entry.find("://") < equals) equals = std::string::npos;
      std::string key = equals == std::string::npos ? "" : lower(entry.substr(0, equals));
      if (key != wanted) continue;
      std::string proxy = equals == std::string::npos ? entry : entry.substr(equals + 1);
      if (key.empty() && lower(proxy) == "direct") return ProxyChoice();
      std::string url = curl_proxy(proxy, key == "socks");
      if (!url.empty()) return server(url);
    }
  }
  return ProxyChoice();
}

// One automatic proxy question, shared by the caller and the thread that
// asks WinHTTP: the caller waits for it at most its limit and then goes its
// way, and whichever of the two lets go last frees it.
struct AutoProxyQuestion {
  std::wstring url;
  std::wstring pac_url;
  bool auto_detect = false;
  int limit_ms = 0;
  std::mutex lock;
  std::condition_variable answered_signal;
  bool answered = false;  // under `lock`, as are the two below
  bool found = false;     // WinHTTP evaluated a PAC file
  std::string proxies;    // its list; "" to go direct
};

void ask_winhttp(AutoProxyQuestion* question) {
  bool found = false;
  std::string proxies;
  HINTERNET session = WinHttpOpen(L"updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session != nullptr) {
    // Bounds the PAC file's download where WinHTTP honours the session's
    // limits (Windows); Wine's own download does not, and no limit reaches
    // the DHCP and DNS queries of automatic detection. The caller's wait
    // bounds the answer in every case.
    int limit = question->limit_ms;
    WinHttpSetTimeouts(session, limit, limit, limit, limit);
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (question->auto_detect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!question->pac_url.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = question->pac_url.c_str();
    }
    WINHTTP_PROXY_INFO info = {};
    BOOL ok = WinHttpGetProxyForUrl(session, question->url.c_str(), &options, &info);
    // As Microsoft advises: the user's login only when the PAC server asks.
    if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
      options.fAutoLogonIfChallenged = TRUE;
      ok = WinHttpGetProxyForUrl(session, question->url.c_str(), &options, &info);
    }
    if (ok) {
      found = true;
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
        proxies = from_wide(info.lpszProxy);
      }
    }
    if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
    WinHttpCloseHandle(session);
  }
  std::lock_guard<std::mutex> hold(question->lock);
  question->found = found;
  question->proxies = proxies;
  question->answered = true;
  question->answered_signal.notify_all();
}

DWORD WINAPI auto_proxy_thread(void* parameter) {
  std::shared_ptr<AutoProxyQuestion>* question =
      static_cast<std::shared_ptr<AutoProxyQuestion>*>(parameter);
  ask_winhttp(question->get());
  delete question;
  return 0;
}

// What a PAC file (given, or found by automatic detection) says for `url`;
// false when there is none, it cannot be fetched or run, or the answer
// does not come before `deadline`.
bool ask_auto_proxy(const std::string& url, const std::wstring& pac_url, bool auto_detect,
                    std::chrono::steady_clock::time_point deadline, std::string* proxies) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  auto question = std::make_shared<AutoProxyQuestion>();
  question->url = to_wide(url);
  question->pac_url = pac_url;
  question->auto_detect = auto_detect;
  question->limit_ms = static_cast<int>(left.count());
  // A thread of its own, since nothing in WinHTTP bounds the whole of a
  // synchronous WinHttpGetProxyForUrl; one that outlives the wait finishes
  // alone.
  auto* shared = new std::shared_ptr<AutoProxyQuestion>(question);
  HANDLE thread = CreateThread(nullptr, 0, auto_proxy_thread, shared, 0, nullptr);
  if (thread == nullptr) {
    delete shared;
    return false;
  }
  CloseHandle(thread);
  std::unique_lock<std::mutex> hold(question->lock);
  question->answered_signal.wait_until(hold, deadline, [&] { return question->answered; });
  if (!question->answered || !question->found) return false;
  *proxies = question->proxies;
  return true;
}

std::wstring take_global(wchar_t* text) {
  if (text == nullptr) return L"";
  std::wstring copy = text;
  GlobalFree(text);
  return copy;
}

}  // namespace

ProxyChoice proxy_for_url(const std::string& url, int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  if (proxy_variable_set()) {
    ProxyChoice choice;
    choice.kind = kProxyFromEnvironment;
    return choice;
  }
  std::string scheme, host;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings = {};
  if (!split_url(url, &scheme, &host) || !WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
    return ProxyChoice();
  }
  std::wstring pac_url = take_global(settings.lpszAutoConfigUrl);
  std::string manual = from_wide(take_global(settings.lpszProxy));
  std::string bypass = from_wide(take_global(settings.lpszProxyBypass));
  std::string proxies;
  if ((settings.fAutoDetect || !pac_url.empty()) &&
      ask_auto_proxy(url, pac_url, settings.fAutoDetect, deadline, &proxies)) {
    return choose_from_list(proxies, scheme);
  }
  // Without an answer from a PAC file, the manual proxy, as Windows falls
  // back to it.
  if (manual.empty() || bypassed(host, bypass)) return ProxyChoice();
  return choose_from_list(manual, scheme);
}
