#include "update/signature.h"

#include <sodium.h>

#include <cstring>

namespace {

static_assert(sizeof(PublicKey::key) == crypto_sign_PUBLICKEYBYTES, "Ed25519 public key");
static_assert(sizeof(SignatureFile::signature) == crypto_sign_BYTES, "Ed25519 signature");
static_assert(crypto_generichash_BYTES_MAX == 64, "BLAKE2b-512");

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kFileField = "file:";

// The whole of `text` as standard, padded base64 of exactly `size` bytes.
// libsodium refuses blanks, a missing or extra "=", stray bits in the last
// character and anything past the end, so every byte string has one text.
bool decode_exactly(std::string_view text, uint8_t* out, size_t size) {
  // libsodium 1.0.18 reads a byte of 0x80 or more, sign-extended, as some
  // base64 character ("\xBF" as "/"); only ASCII may reach it.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  size_t decoded = 0;
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &decoded, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         decoded == size;
}

// The four lines of a signature file, without their line ends.
bool split_four_lines(std::string_view text, std::string_view lines[4]) {
  size_t count = 0;
  while (!text.empty()) {
    if (count == 4) return false;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = std::string_view();
    } else {
      text.remove_prefix(end + 1);
      // Files that passed through Windows tools or a text-mode transfer end
      // their lines in CR LF; minisign reads those too.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // minisign cuts a line at its first CR or NUL: a file holding one would
    // mean one thing to the signer and another to us.
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
      return false;
    }
    lines[count++] = line;
  }
  return count == 4;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool parse_public_key(std::string_view text, PublicKey* out) {
  uint8_t bytes[2 + sizeof out->key_id + sizeof out->key];
  if (!decode_exactly(text, bytes, sizeof bytes)) return false;
  if (bytes[0] != 'E' || bytes[1] != 'd') return false;
  std::memcpy(out->key_id, bytes + 2, sizeof out->key_id);
  std::memcpy(out->key, bytes + 2 + sizeof out->key_id, sizeof out->key);
  return true;
}

bool parse_signature_file(std::string_view text, SignatureFile* out) {
  std::string_view lines[4];
  if (!split_four_lines(text, lines)) return false;
  if (!starts_with(lines[0], kUntrustedPrefix) || !starts_with(lines[2], kTrustedPrefix)) {
    return false;
  }
  uint8_t bytes[2 + sizeof out->key_id + sizeof out->signature];
  uint8_t global_signature[sizeof out->global_signature];
  if (!decode_exactly(lines[1], bytes, sizeof bytes) ||
      !decode_exactly(lines[3], global_signature, sizeof global_signature)) {
    return false;
  }
  // "ED" only: the legacy "Ed" signs the whole file, not its hash.
  if (bytes[0] != 'E' || bytes[1] != 'D') return false;
  std::memcpy(out->key_id, bytes + 2, sizeof out->key_id);
  std::memcpy(out->signature, bytes + 2 + sizeof out->key_id, sizeof out->signature);
  out->trusted_comment.assign(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(out->global_signature, global_signature, sizeof global_signature);
  return true;
}

void file_hash_start(FileHash* hash) {
  // Picks the fastest BLAKE2b for this processor; a failure leaves the
  // portable one, which gives the same digest.
  [[maybe_unused]] const int started = sodium_init();
  crypto_generichash_init(&hash->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void file_hash_add(FileHash* hash, const void* data, size_t size) {
  if (size == 0) return;
  crypto_generichash_update(&hash->state, static_cast<const unsigned char*>(data), size);
}

void file_hash_end(FileHash* hash, uint8_t digest[64]) {
  crypto_generichash_final(&hash->state, digest, crypto_generichash_BYTES_MAX);
}

bool signed_with(const PublicKey& key, const SignatureFile& signature) {
  return std::memcmp(key.key_id, signature.key_id, sizeof key.key_id) == 0;
}

bool trusted_comment_is_signed(const PublicKey& key, const SignatureFile& signature) {
  if (sodium_init() < 0 || !signed_with(key, signature)) return false;
  // The global signature binds the trusted comment, and so the names and the
  // version in it, to this very signature.
  std::string signed_text(reinterpret_cast<const char*>(signature.signature),
                          sizeof signature.signature);
  signed_text += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature,
                                     reinterpret_cast<const unsigned char*>(signed_text.data()),
                                     signed_text.size(), key.key) == 0;
}

std::vector<std::string> trusted_comment_fields(std::string_view comment, std::string_view prefix) {
  std::vector<std::string> values;
  for (;;) {
    const size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (starts_with(field, prefix)) values.emplace_back(field.substr(prefix.size()));
    if (tab == std::string_view::npos) return values;
    comment.remove_prefix(tab + 1);
  }
}

bool signature_matches(const PublicKey& key, const SignatureFile& signature,
                       const uint8_t digest[64], std::string_view file_name) {
  if (sodium_init() < 0) return false;
  if (!signed_with(key, signature)) return false;
  if (crypto_sign_verify_detached(signature.signature, digest, crypto_generichash_BYTES_MAX,
                                  key.key) != 0) {
    return false;
  }
  if (!trusted_comment_is_signed(key, signature)) return false;
  for (const std::string& name : trusted_comment_fields(signature.trusted_comment, kFileField)) {
    if (name != file_name) return false;
  }
  return true;
}
