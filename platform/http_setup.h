// What each request hop is given besides its URL, worked out before it is
// applied to a libcurl handle so that tests can see it. Internal to the
// platform layer.
#ifndef UPDATER_PLATFORM_HTTP_SETUP_H_
#define UPDATER_PLATFORM_HTTP_SETUP_H_

#include <string>

#include "platform/proxy.h"

struct HttpRequestSetup {
  ProxyChoice proxy;        // the system's choice for this hop's URL
  std::string protocols;    // CURLOPT_PROTOCOLS_STR: "https" once a chain starts on https
  long proxy_auth = 0;      // CURLOPT_PROXYAUTH
  std::string proxy_login;  // CURLOPT_PROXYUSERPWD; a login in the proxy's URL wins
  long tls_options = 0;     // CURLOPT_SSL_OPTIONS and CURLOPT_PROXY_SSL_OPTIONS
};

// The setup of a hop to `url` in a chain that started on https when
// `https_only`. Asks the system for the proxy, which may take up to
// `proxy_limit_ms`. Any thread.
HttpRequestSetup http_request_setup(const std::string& url, bool https_only, int proxy_limit_ms);

#endif  // UPDATER_PLATFORM_HTTP_SETUP_H_
