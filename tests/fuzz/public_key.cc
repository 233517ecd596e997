// Properties of parse_public_key: an accepted text is exactly the standard
// base64 of "Ed", the key id and the key, so that one key has one text; a
// refused text leaves the output untouched; and every "Ed" key, written out
// by libsodium's encoder, is accepted and read back whole.
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "update/signature.h"

namespace {

constexpr size_t kKeyBytes = 2 + 8 + 32;

std::string encode(const uint8_t (&bytes)[kKeyBytes]) {
  char text[sodium_base64_ENCODED_LEN(kKeyBytes, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

void key_bytes(const PublicKey& key, uint8_t (&bytes)[kKeyBytes]) {
  bytes[0] = 'E';
  bytes[1] = 'd';
  std::memcpy(bytes + 2, key.key_id, sizeof key.key_id);
  std::memcpy(bytes + 2 + sizeof key.key_id, key.key, sizeof key.key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string context = "text " + fuzz_show(text);

  PublicKey untouched;
  std::memset(&untouched, 0xA5, sizeof untouched);
  PublicKey key = untouched;
  if (parse_public_key(text, &key)) {
    uint8_t bytes[kKeyBytes];
    key_bytes(key, bytes);
    FUZZ_CHECK_EQ(encode(bytes), text, context);
  } else {
    FUZZ_CHECK_EQ(std::memcmp(&key, &untouched, sizeof key), 0, context);
  }

  // The other way: the input's first 40 bytes as a key id and a key.
  if (size >= 40) {
    PublicKey made;
    std::memcpy(made.key_id, data, sizeof made.key_id);
    std::memcpy(made.key, data + sizeof made.key_id, sizeof made.key);
    uint8_t bytes[kKeyBytes];
    key_bytes(made, bytes);
    const std::string line = encode(bytes);
    PublicKey read = untouched;
    FUZZ_CHECK_EQ(parse_public_key(line, &read), true, "line " + fuzz_show(line));
    FUZZ_CHECK_EQ(std::memcmp(&read, &made, sizeof read), 0, "line " + fuzz_show(line));
  }
  return 0;
}
