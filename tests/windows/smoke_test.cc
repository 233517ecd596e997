// The cross-built libraries, linked statically, working under Wine.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

bool has_protocol(const curl_version_info_data* info, const char* name) {
  for (const char* const* p = info->protocols; *p != nullptr; ++p) {
    if (std::strcmp(*p, name) == 0) return true;
  }
  return false;
}

TEST(CurlTest, HasSchannelAndHttpsOnly) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos)
      << info->ssl_version;
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  EXPECT_TRUE(has_protocol(info, "http"));
  EXPECT_TRUE(has_protocol(info, "https"));
  EXPECT_FALSE(has_protocol(info, "ftp"));
  // The updater speaks HTTP/1.1 only.
  EXPECT_EQ(info->features & CURL_VERSION_HTTP2, 0);
}

size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One HTTP/1.1 response on 127.0.0.1, from a thread, through Winsock.
TEST(CurlTest, FetchesOverHttpFromALocalServer) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  std::string request;
  std::thread server([&] {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, got);
    }
    const char response[] = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello wine\n";
    send(client, response, sizeof response - 1, 0);
    shutdown(client, SD_SEND);
    closesocket(client);
  });

  char url[64];
  std::snprintf(url, sizeof url, "http://127.0.0.1:%u/version.txt", ntohs(address.sin_port));
  std::string body;
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Closing the listener first frees a server still waiting in accept.
  closesocket(listener);
  server.join();
  curl_global_cleanup();

  EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hello wine\n");
  EXPECT_EQ(request.rfind("GET /version.txt HTTP/1.1\r\n", 0), 0u) << request;
}

TEST(SodiumTest, HashesAbcWithBlake2b512) {
  ASSERT_GE(sodium_init(), 0);
  const unsigned char message[] = {'a', 'b', 'c'};
  unsigned char hash[crypto_generichash_BYTES_MAX];
  ASSERT_EQ(sizeof hash, 64u);
  ASSERT_EQ(crypto_generichash(hash, sizeof hash, message, sizeof message, nullptr, 0), 0);
  char hex[sizeof hash * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  // Python: hashlib.blake2b(b"abc").hexdigest()
  EXPECT_STREQ(hex,
               "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
               "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(ThreadTest, ThreadsShareAMutex) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 10000;
  std::mutex mutex;
  long counter = 0;
  std::vector<std::thread::id> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        std::lock_guard<std::mutex> lock(mutex);
        ++counter;
      }
      std::lock_guard<std::mutex> lock(mutex);
      ids.push_back(std::this_thread::get_id());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kIncrements);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads));
  for (std::thread::id id : ids) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
