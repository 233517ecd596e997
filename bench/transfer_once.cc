// Downloads URL into FILE with the program's archive transfer, polling the
// way the download window does (but every millisecond, so that polling adds
// nothing to the time measured). Exit code 0 on success.
//
//   transfer_once URL FILE [PUBLIC_KEY SIGNATURE_FILE]
//
// With a minisign public key and signature file, the file is hashed as the
// program does for a signed release (on the transfer's reading thread), and
// once the transfer has succeeded the signature is checked; "verify_ms N" on standard output
// tells how long that took. A signature that does not match fails the run.
// Where /proc/self/status says it (Linux), "peak_rss_kib N" tells the
// process's own peak RSS (VmHWM): unlike ru_maxrss, it leaves out the
// parent that forked it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/http.h"
#include "update/signature.h"

namespace {

FileHash g_hash;

void hash_piece(void* hash, const char* data, size_t size) {
  file_hash_add(static_cast<FileHash*>(hash), data, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s URL FILE [PUBLIC_KEY SIGNATURE_FILE]\n", argv[0]);
    return 2;
  }
  bool signed_release = argc == 5;
  PublicKey key;
  SignatureFile signature;
  if (signed_release) {
    std::ifstream in(argv[4], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!parse_public_key(argv[3], &key) || !parse_signature_file(text, &signature)) {
      std::fprintf(stderr, "%s: cannot read the key or the signature file %s\n", argv[0], argv[4]);
      return 2;
    }
    file_hash_start(&g_hash);
  }
  http_start();
  HttpDownloadHooks hooks;
  if (signed_release) {
    hooks.observer = hash_piece;
    hooks.context = &g_hash;
  }
  HttpTransferHandle transfer = http_download_start(argv[1], argv[2], hooks);
  int64_t progress = kTransferFailed;
  while (transfer != nullptr && (progress = http_download_progress(transfer)) >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_download_finish(transfer);
  if (progress != kTransferSucceeded) {
    std::fprintf(stderr, "%s: transfer of %s ended with %lld\n", argv[0], argv[1],
                 static_cast<long long>(progress));
    return 1;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::printf("peak_rss_kib %ld\n", std::strtol(line.c_str() + 6, nullptr, 10));
    }
  }
  if (signed_release) {
    auto start = std::chrono::steady_clock::now();
    uint8_t digest[64];
    file_hash_end(&g_hash, digest);
    std::string name = argv[2];
    name = name.substr(name.rfind('/') + 1);
    bool matches = signature_matches(key, signature, digest, name);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("verify_ms %.3f\n", ms);
    if (!matches) {
      std::fprintf(stderr, "%s: the signature of %s does not match\n", argv[0], argv[2]);
      return 1;
    }
  }
  return 0;
}
