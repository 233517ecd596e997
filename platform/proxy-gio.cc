#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proxy.h"

namespace {

// One question to the resolver. The caller may stop waiting for it, so the
// resolver thread holds it too and finishes it whenever GIO answers.
struct ProxyLookup {
  std::string url;
  GCancellable* cancellable = nullptr;
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;                 // under `lock`
  std::vector<std::string> proxies;  // under `lock`: GIO's list, in order
};
using LookupHandle = std::shared_ptr<ProxyLookup>;

void free_lookup(ProxyLookup* lookup) {
  g_object_unref(lookup->cancellable);
  delete lookup;
}

// GIO's resolver lives on a thread of its own, with a main context of its
// own, for the life of the process: its settings, their change notices and
// the PAC helper's D-Bus proxy all belong to the context where it was made,
// which must keep running for changes to be seen and must never be the
// GTK main loop's. Lookups are handed over through a queue under our own
// lock, so that sanitizers see the hand-over.
GMainContext* g_resolver_context = nullptr;
GProxyResolver* g_resolver = nullptr;  // the resolver thread's
std::mutex g_queue_lock;
std::deque<LookupHandle> g_queue;  // under g_queue_lock

void lookup_answered(GObject* source, GAsyncResult* result, gpointer data) {
  LookupHandle* handle = static_cast<LookupHandle*>(data);
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
  {
    std::lock_guard<std::mutex> hold((*handle)->lock);
    for (gchar** entry = proxies; entry != nullptr && *entry != nullptr; ++entry) {
      (*handle)->proxies.push_back(*entry);
    }
    (*handle)->done = true;
  }
  (*handle)->answered.notify_all();
  g_strfreev(proxies);
  g_clear_error(&error);
  delete handle;
}

// On the resolver thread: starts every lookup queued so far.
gboolean start_queued_lookups(gpointer) {
  for (;;) {
    LookupHandle lookup;
    {
      std::lock_guard<std::mutex> hold(g_queue_lock);
      if (g_queue.empty()) break;
      lookup = g_queue.front();
      g_queue.pop_front();
    }
    g_proxy_resolver_lookup_async(g_resolver, lookup->url.c_str(), lookup->cancellable,
                                  lookup_answered, new LookupHandle(lookup));
  }
  return G_SOURCE_REMOVE;
}

gpointer run_resolver(gpointer) {
  g_main_context_push_thread_default(g_resolver_context);
  g_resolver = G_PROXY_RESOLVER(g_object_ref(g_proxy_resolver_get_default()));
  for (;;) g_main_context_iteration(g_resolver_context, TRUE);
  return nullptr;
}

bool start_resolver() {
  g_resolver_context = g_main_context_new();
  GThread* thread = g_thread_try_new("proxy resolver", run_resolver, nullptr, nullptr);
  if (thread == nullptr) return false;
  g_thread_unref(thread);
  return true;
}

// Starts the resolver thread on first use; false when it cannot run.
bool resolver_started() {
  static const bool started = start_resolver();
  return started;
}

// The variables libcurl reads itself (it ignores HTTP_PROXY, which a CGI
// server may set from a request's header).
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

bool proxy_variable_set() {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// libcurl's scheme for one of GIO's, "" when libcurl cannot use it. GIO's
// SOCKS 5 (and "socks", which GIO tries as SOCKS 5 first, where libcurl
// would take SOCKS 4) hands the host name to the proxy: socks5h.
const char* curl_scheme(const char* gio_scheme) {
  static const char* const kSchemes[][2] = {
      {"http", "http"},      {"https", "https"},     {"socks", "socks5h"},
      {"socks5", "socks5h"}, {"socks4a", "socks4a"}, {"socks4", "socks4"},
  };
  for (const auto& pair : kSchemes) {
    if (g_ascii_strcasecmp(gio_scheme, pair[0]) == 0) return pair[1];
  }
  return "";
}

// A part of a login as a URL carries it, its escapes kept: GUri leaves
// characters such as '"' and '<' as a resolver gave them.
std::string percent_encoded(const char* part) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char* at = part; *at != '\0'; ++at) {
    unsigned char c = static_cast<unsigned char>(*at);
    bool escape = c == '%' && g_ascii_isxdigit(at[1]) && g_ascii_isxdigit(at[2]);
    if (escape || g_ascii_isalnum(c) || std::strchr("-._~", c) != nullptr) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

// One entry of GIO's list as CURLOPT_PROXY takes it; false when libcurl
// cannot use it.
bool curl_proxy(const std::string& entry, std::string* proxy) {
  gchar* scheme = nullptr;
  gchar* user = nullptr;
  gchar* password = nullptr;
  gchar* host = nullptr;
  gint port = -1;
  bool parsed = g_uri_split_with_user(
      entry.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED),
      &scheme, &user, &password, nullptr, &host, &port, nullptr, nullptr, nullptr, nullptr);
  bool usable = parsed && scheme != nullptr && *curl_scheme(scheme) != '\0' && host != nullptr &&
                *host != '\0';
  if (usable) {
    *proxy = std::string(curl_scheme(scheme)) + "://";
    if (user != nullptr) {
      *proxy += percent_encoded(user);
      if (password != nullptr) *proxy += ":" + percent_encoded(password);
      *proxy += "@";
    }
    // GUri gives an IPv6 address without its brackets.
    bool ipv6 = std::strchr(host, ':') != nullptr;
    *proxy += ipv6 ? std::string("[") + host + "]" : std::string(host);
    if (port >= 0) *proxy += ":" + std::to_string(port);
  }
  g_free(scheme);
  g_free(user);
  g_free(password);
  g_free(host);
  return usable;
}

}  // namespace

ProxyChoice proxy_for_url(const std::string& url, int limit_ms) {
  ProxyChoice choice;
  if (proxy_variable_set()) {
    choice.kind = kProxyFromEnvironment;
    return choice;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  if (!resolver_started()) return choice;

  LookupHandle lookup(new ProxyLookup, free_lookup);
  lookup->url = url;
  lookup->cancellable = g_cancellable_new();
  {
    std::lock_guard<std::mutex> hold(g_queue_lock);
    g_queue.push_back(lookup);
  }
  g_main_context_invoke(g_resolver_context, start_queued_lookups, nullptr);

  std::vector<std::string> proxies;
  {
    std::unique_lock<std::mutex> hold(lookup->lock);
    if (!lookup->answered.wait_until(hold, deadline, [&] { return lookup->done; })) {
      hold.unlock();
      // A PAC file still being fetched, or a helper that does not answer:
      // GIO stops what it can, and the answer, if any, comes to nobody.
      g_cancellable_cancel(lookup->cancellable);
      return choice;
    }
    proxies.swap(lookup->proxies);
  }
  for (const std::string& entry : proxies) {
    if (entry == "direct://") return choice;
    if (curl_proxy(entry, &choice.server)) {
      choice.kind = kProxyServer;
      return choice;
    }
  }
  return choice;
}
