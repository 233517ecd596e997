// The proxy that the system's settings choose for one URL. Internal to the
// platform layer: the HTTP requests ask it for every URL they are about to
// fetch, the first and each redirect's new one, since a bypass list or a
// PAC file can choose differently per host.
//
// Linux: GIO's proxy resolver (the desktop's settings, PAC files where the
// desktop provides them). Windows: the current user's Internet Settings
// through WinHTTP (the manual proxy with its bypass list, automatic
// detection and a PAC URL).
#ifndef UPDATER_PLATFORM_PROXY_H_
#define UPDATER_PLATFORM_PROXY_H_

#include <string>

enum ProxyChoiceKind {
  // An explicit proxy environment variable is set (http_proxy, https_proxy,
  // HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy or NO_PROXY, as libcurl
  // reads them): the request leaves the choice to libcurl, which applies
  // them itself, no_proxy included.
  kProxyFromEnvironment,
  // Go direct: the system says so, or it has no settings, or they could
  // not be read or evaluated (an unreachable PAC file).
  kProxyDirect,
  // Go through `server`.
  kProxyServer,
};

struct ProxyChoice {
  ProxyChoiceKind kind = kProxyDirect;
  // With kProxyServer: a proxy URL as libcurl's CURLOPT_PROXY takes it,
  // scheme included ("http://host:port", "socks5://host:port"), with the
  // login in it when the settings hold one ("http://user:password@host:port",
  // the parts percent-encoded). The first entry of the system's list that
  // libcurl can use; "" otherwise.
  std::string server;
};

// The choice for `url` (http or https). Never fails: whatever goes wrong is
// direct. Takes at most `limit_ms` milliseconds even when a PAC file or
// automatic detection has to be fetched (then direct). Any thread, several
// at once.
ProxyChoice proxy_for_url(const std::string& url, int limit_ms);

#endif  // UPDATER_PLATFORM_PROXY_H_
