// Signed releases: the vendor signs each archive with minisign, and the
// program holds the vendor's public key. This module reads that key and a
// release's ".minisig" file, hashes the archive as it arrives, and decides
// whether the signature matches.
//
// Only minisign's prehashed signatures are accepted: algorithm "ED", Ed25519
// over the BLAKE2b-512 hash of the file (minisign's default). The legacy "Ed"
// form signs the whole file, which would need a second read of the archive,
// so it is refused like an unreadable file.
//
// Every primitive comes from libsodium. The procedures that need libsodium
// to be started call sodium_init() themselves (it is cheap after the first
// call and safe from any thread), so callers need not. Nothing here keeps
// state between calls: any thread may call any procedure, as long as one
// FileHash is used by one thread at a time.
#ifndef UPDATER_UPDATE_SIGNATURE_H_
#define UPDATER_UPDATE_SIGNATURE_H_

#include <sodium/crypto_generichash.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The vendor's public key.
struct PublicKey {
  uint8_t key_id[8];  // as stored, little-endian; minisign prints it reversed
  uint8_t key[32];    // Ed25519
};

// A parsed ".minisig" file.
struct SignatureFile {
  uint8_t key_id[8];             // the id of the key that made the signature
  uint8_t signature[64];         // Ed25519 over the file's BLAKE2b-512 hash
  std::string trusted_comment;   // without its "trusted comment: " prefix
  uint8_t global_signature[64];  // Ed25519 over signature || trusted_comment
};

// Reads the second line of a minisign.pub file: "RW" and 54 more characters,
// base64 (as below) of "Ed", the key id and the key. The text must be exactly
// that line: no line end, no blanks, no comment line. Returns false, leaving
// *out untouched, when the text is anything else.
bool parse_public_key(std::string_view text, PublicKey* out);

// Reads a ".minisig" file: exactly four lines, each ending in "\n" or
// "\r\n" (the last may have no line end; nothing may follow it):
//   1. "untrusted comment: " and any text, which is ignored;
//   2. standard base64 of 74 bytes: "ED", the key id, the signature;
//   3. "trusted comment: " and the trusted comment;
//   4. standard base64 of the 64-byte global signature.
// Base64 here is the standard alphabet, padded, in its one canonical
// spelling: ASCII only, no blanks. No line may hold a NUL byte or a
// carriage return other than that of its "\r\n" (minisign would cut the
// line there), so the trusted comment holds neither.
// Returns false, leaving *out untouched, when the text has any other shape
// or the algorithm is not "ED" (the legacy "Ed" included). The caller bounds
// the text's size; any size is handled.
bool parse_signature_file(std::string_view text, SignatureFile* out);

// BLAKE2b-512 of a file fed piece by piece, so that the download worker can
// hash the archive while it writes it. Over-aligned (64 bytes): declare it
// as a member or variable, not in raw memory of lesser alignment.
struct FileHash {
  crypto_generichash_state state;
};

// Starts (or restarts) a hash. Never fails.
void file_hash_start(FileHash* hash);
// Adds `size` bytes; `data` may be null when `size` is 0. Pieces of any size,
// in order, give the hash of their concatenation.
void file_hash_add(FileHash* hash, const void* data, size_t size);
// Writes the 64-byte digest. The hash must be started again before reuse.
void file_hash_end(FileHash* hash, uint8_t digest[64]);

// Whether `signature` names `key` as the one that made it (the key ids
// match); it says nothing yet about the signature's validity.
bool signed_with(const PublicKey& key, const SignatureFile& signature);

// Whether the global signature verifies over the signature and its trusted
// comment with `key` (whose id it must carry): then the trusted comment is
// the vendor's own. False also when libsodium cannot be started.
bool trusted_comment_is_signed(const PublicKey& key, const SignatureFile& signature);

// The text after `prefix` of every tab-separated field of `comment` that
// begins with it, in order ("version:" gives "1.4.0" for
// "version:1.4.0\tfile:app.zip").
std::vector<std::string> trusted_comment_fields(std::string_view comment, std::string_view prefix);

// True only when all of these hold: the key ids of `key` and `signature`
// are the same; the signature verifies over `digest` (the file's
// BLAKE2b-512 hash, see FileHash) with `key`; the global signature verifies
// over the signature and the trusted comment; and every tab-separated field
// of the trusted comment that begins with "file:" holds exactly `file_name`
// after that prefix (a comment without such a field names no file). False
// also when libsodium cannot be started.
bool signature_matches(const PublicKey& key, const SignatureFile& signature,
                       const uint8_t digest[64], std::string_view file_name);

#endif  // UPDATER_UPDATE_SIGNATURE_H_
