// Signed releases: the parsers on fixed texts, and verification against keys
// and signatures that the real minisign makes at test time, on real files.
#include "update/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/temp_dir.h"

// This is the process environment, handed to posix_spawn so that minisign sees the same variables
// as the test.
extern char** environ;

namespace {

// Writes each byte as two lowercase hex digits, high half first; for example, 0xA5 gives 10 and 5,
// so "a5".
std::string hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// A key and a signature made by minisign 0.11 ("minisign -G -W", then
// "minisign -Sm f.txt"). minisign prints this key id as B2C7FF2254A386D6.
const char kKey[] = "RWTWhqNUIv/HskyKfuI8DhXfT9vFal8de0WDaYp3zbtR+CFxSScDi2x0";
// These are the same eight bytes as the id minisign prints, in reverse order, which is the order
// the parser must store them in.
const char kKeyId[] = "d686a35422ffc7b2";
// The key is 64 hex digits, so 32 bytes that parse_public_key must produce from kKey.
const char kKeyBytes[] = "4c8a7ee23c0e15df4fdbc56a5f1d7b4583698a77cdbb51f821714927038b6c74";

// These four lines are, in order, the lines of the signature file that the fixed tests join with
// line ends.
const std::string kUntrusted = "untrusted comment: signature from minisign secret key";
const std::string kSigned =
    "RUTWhqNUIv/HshA/8PqRm7WE9F2HOweUrNfEv0YpqnuYIr5xHcwNYL0ZsO9Q6Pd8P0AnTpHL+2DzibPIDIxlOmseVKorTx"
    "+hngQ=";
const std::string kTrusted = "trusted comment: timestamp:1797085857\tfile:f.txt\thashed";
const std::string kGlobal =
    "KTc1a1qOsKNpw5nOpeWkCxbxoev3hdvpQluv7oSlYKPc57jOysTuaaU+D0kmFPI/fvLrdXRpO6iH4oACQHguAA==";
// The bytes that parse_signature_file must decode from kSigned: 128 hex digits, so 64 bytes.
const char kSignature[] =
    "103ff0fa919bb584f45d873b0794acd7c4bf4629aa7b9822be711dcc0d60bd19"
    "b0ef50e8f77c3f40274e91cbfb60f389b3c80c8c653a6b1e54aa2b4f1fa19e04";
// The bytes that parse_signature_file must decode from kGlobal, also 64 bytes.
const char kGlobalSignature[] =
    "2937356b5a8eb0a369c399cea5e5a40b16f1a1ebf785dbe9425bafee84a560a3"
    "dce7b8cecac4ee69a53e0f492614f23f7ef2eb7574693ba887e2800240782e00";

// Only the bare key line parses. Any added line end, blank, padding, length change, other
// algorithm letters, other alphabet or stray byte must fail, and it must leave the output exactly
// as it found it.
TEST(ParsePublicKey, Table) {
  const std::string key = kKey;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"minisign.pub's key line", key, true},
      {"with a line end", key + "\n", false},
      {"with a CR LF", key + "\r\n", false},
      {"with a leading blank", " " + key, false},
      {"with a trailing blank", key + " ", false},
      {"the whole minisign.pub",
       "untrusted comment: minisign public key B2C7FF2254A386D6\n" + key + "\n", false},
      {"one character short", key.substr(0, key.size() - 1), false},
      {"four characters short", key.substr(0, key.size() - 4), false},
      {"four characters over", key + "AAAA", false},
      {"padding added", key + "=", false},
      {"algorithm ED, not Ed", "RUTW" + key.substr(4), false},
      {"algorithm Ex", "RXjW" + key.substr(4), false},
      {"URL-safe alphabet", "RWTWhqNUIv_HskyKfuI8DhXfT9vFal8de0WDaYp3zbtR-CFxSScDi2x0", false},
      {"a character outside base64", "RWTWhqNUIv/HskyKfuI8DhXfT9vFal8de0WDaYp3zbtR+CFxSScDi2x*",
       false},
      {"a NUL inside", key.substr(0, 20) + std::string(1, '\0') + key.substr(21), false},
      // libsodium alone would read these two as "//".
      {"bytes above 0x7F", key.substr(0, 34) + "\xA9\xBE" + key.substr(36), false},
      {"a signature line", kSigned, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    PublicKey out;
    // Filling the output with a known byte makes any partial write on failure show up in the
    // memcmp below.
    std::memset(&out, 0xA5, sizeof out);
    EXPECT_EQ(parse_public_key(c.text, &out), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(hex(out.key_id, sizeof out.key_id), kKeyId) << c.name;
      EXPECT_EQ(hex(out.key, sizeof out.key), kKeyBytes) << c.name;
    } else {
      PublicKey untouched;
      // A second struct with the same fill is the reference, padding included, because memset
      // covers the whole object.
      std::memset(&untouched, 0xA5, sizeof untouched);
      EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0) << c.name << ": changed on failure";
    }
  }
}

// Exactly four lines are accepted, with LF or CR LF ends, the two comment prefixes spelt exactly,
// and canonical standard base64 of the right lengths. On success the trusted comment is given
// without its prefix.
TEST(ParseSignatureFile, Table) {
  const std::string u = kUntrusted, s = kSigned, t = kTrusted, g = kGlobal;
  // The signature line with algorithm "EX", and the same bytes with "Ed"
  // (what "minisign -l" writes).
  const std::string s_ex =
      "RVjWhqNUIv/HshA/8PqRm7WE9F2HOweUrNfEv0YpqnuYIr5xHcwNYL0ZsO9Q6Pd8P0AnTpHL+2DzibPIDIxlOmseVKo"
      "rTx+hngQ=";
  // Swapping the first two characters for "RW" keeps every other byte, so only the algorithm
  // differs from a good line.
  const std::string s_legacy = "RW" + s.substr(2);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // The default is kTrusted after its 17-character prefix "trusted comment: ", the same cut the
    // long case makes with t.substr(17).
    std::string trusted_comment = "timestamp:1797085857\tfile:f.txt\thashed";
  } cases[] = {
      {"as minisign writes it", u + "\n" + s + "\n" + t + "\n" + g + "\n", true},
      {"no line end after the last line", u + "\n" + s + "\n" + t + "\n" + g, true},
      {"CR LF line ends", u + "\r\n" + s + "\r\n" + t + "\r\n" + g + "\r\n", true},
      {"mixed line ends", u + "\r\n" + s + "\n" + t + "\r\n" + g, true},
      {"any untrusted comment", "untrusted comment: \t\x01\xff!\n" + s + "\n" + t + "\n" + g, true},
      {"empty untrusted comment", "untrusted comment: \n" + s + "\n" + t + "\n" + g, true},
      {"empty trusted comment", u + "\n" + s + "\ntrusted comment: \n" + g, true, ""},
      {"long trusted comment", u + "\n" + s + "\n" + t + std::string(3000, 'x') + "\n" + g, true,
       t.substr(17) + std::string(3000, 'x')},
      {"empty", "", false},
      {"three lines", u + "\n" + s + "\n" + t + "\n", false},
      {"five lines", u + "\n" + s + "\n" + t + "\n" + g + "\nmore\n", false},
      {"an empty line after the last", u + "\n" + s + "\n" + t + "\n" + g + "\n\n", false},
      {"an empty line in the middle", u + "\n\n" + s + "\n" + t + "\n" + g + "\n", false},
      {"a blank line at the end", u + "\n" + s + "\n" + t + "\n" + g + "\n ", false},
      {"comments swapped", t + "\n" + s + "\n" + u + "\n" + g + "\n", false},
      {"base64 lines swapped", u + "\n" + g + "\n" + t + "\n" + s + "\n", false},
      {"no untrusted comment", s + "\n" + t + "\n" + g + "\n", false},
      {"untrusted prefix in capitals", "Untrusted comment: x\n" + s + "\n" + t + "\n" + g, false},
      {"untrusted prefix without blank", "untrusted comment:x\n" + s + "\n" + t + "\n" + g, false},
      {"trusted prefix without blank", u + "\n" + s + "\ntrusted comment:timestamp:1\n" + g + "\n",
       false},
      {"trusted prefix misspelt", u + "\n" + s + "\ntrusted coment: x\n" + g + "\n", false},
      {"signature one character short", u + "\n" + s.substr(1) + "\n" + t + "\n" + g, false},
      {"signature four characters short", u + "\n" + s.substr(4) + "\n" + t + "\n" + g, false},
      {"signature four characters over", u + "\n" + s + "AAAA\n" + t + "\n" + g, false},
      {"signature without padding", u + "\n" + s.substr(0, s.size() - 1) + "\n" + t + "\n" + g,
       false},
      {"signature with stray low bits",  // "Q=" holds two zero bits, "R=" does not
       u + "\n" + s.substr(0, s.size() - 2) + "R=\n" + t + "\n" + g, false},
      {"signature with a trailing blank", u + "\n" + s + " \n" + t + "\n" + g, false},
      {"signature in URL-safe base64",
       u + "\n" +
           "RUTWhqNUIv_HshA_8PqRm7WE9F2HOweUrNfEv0YpqnuYIr5xHcwNYL0ZsO9Q6Pd8P0AnTpHL-2DzibPIDIxl"
           "OmseVKorTx-hngQ=\n" +
           t + "\n" + g,
       false},
      {"legacy algorithm Ed", u + "\n" + s_legacy + "\n" + t + "\n" + g + "\n", false},
      {"unknown algorithm EX", u + "\n" + s_ex + "\n" + t + "\n" + g + "\n", false},
      {"global signature one character short",
       u + "\n" + s + "\n" + t + "\n" + g.substr(0, g.size() - 3) + "==", false},
      {"global signature four characters over",
       u + "\n" + s + "\n" + t + "\n" + g.substr(0, g.size() - 2) + "AAAAAA==", false},
      {"global signature with stray low bits",
       u + "\n" + s + "\n" + t + "\n" + g.substr(0, g.size() - 3) + "B==", false},
      {"a byte above 0x7F in the global signature",  // libsodium alone reads "/"
       u + "\n" + s + "\n" + t + "\n" + g.substr(0, 10) + "\xBF" + g.substr(11), false},
      {"a byte above 0x7F in the signature",
       u + "\n" + s.substr(0, 10) + "\xBF" + s.substr(11) + "\n" + t + "\n" + g, false},
      {"global signature of 74 bytes", u + "\n" + s + "\n" + t + "\n" + s + "\n", false},
      {"CR alone as line end", u + "\r" + s + "\r" + t + "\r" + g + "\r", false},
      {"CR at the end of the last line without LF", u + "\n" + s + "\n" + t + "\n" + g + "\r",
       false},
      {"CR inside the trusted comment", u + "\n" + s + "\n" + t + "\rx\n" + g, false},
      {"two CRs before the LF", u + "\n" + s + "\n" + t + "\r\r\n" + g, false},
      {"NUL inside the trusted comment", u + "\n" + s + "\n" + t + std::string(1, '\0') + "x\n" + g,
       false},
      {"NUL inside the untrusted comment",
       u + std::string(1, '\0') + "\n" + s + "\n" + t + "\n" + g, false},
  };
  for (const Case& c : cases) {
    SignatureFile out;
    // Only the key id and trusted comment are pre-filled, and on failure they must come back
    // unchanged: eight 0xA5 bytes give "a5" eight times, and the comment stays "before".
    std::memset(out.key_id, 0xA5, sizeof out.key_id);
    out.trusted_comment = "before";
    EXPECT_EQ(parse_signature_file(c.text, &out), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(hex(out.key_id, sizeof out.key_id), kKeyId) << c.name;
      EXPECT_EQ(hex(out.signature, sizeof out.signature), kSignature) << c.name;
      EXPECT_EQ(hex(out.global_signature, sizeof out.global_signature), kGlobalSignature) << c.name;
      EXPECT_EQ(out.trusted_comment, c.trusted_comment) << c.name;
    } else {
      EXPECT_EQ(hex(out.key_id, sizeof out.key_id), "a5a5a5a5a5a5a5a5") << c.name;
      EXPECT_EQ(out.trusted_comment, "before") << c.name;
    }
  }
}

// The fixed key and signature above belong together: the parsers feed
// verification. The file they sign is "hello\n".
TEST(SignatureMatches, FixedKeyAndSignature) {
  PublicKey key;
  SignatureFile signature;
  ASSERT_TRUE(parse_public_key(kKey, &key));
  ASSERT_TRUE(parse_signature_file(kUntrusted + "\n" + kSigned + "\n" + kTrusted + "\n" + kGlobal,
                                   &signature));
  FileHash hash;
  uint8_t digest[64];
  file_hash_start(&hash);
  // The digest is built through the start, add and end calls over the six bytes of "hello\n".
  file_hash_add(&hash, "hello\n", 6);
  file_hash_end(&hash, digest);
  EXPECT_TRUE(signature_matches(key, signature, digest, "f.txt"));
  // The same signature, key and digest fail for another name, so the file name is part of the
  // match.
  EXPECT_FALSE(signature_matches(key, signature, digest, "g.txt"));
  file_hash_start(&hash);
  file_hash_add(&hash, "hello", 5);
  file_hash_end(&hash, digest);
  // Dropping the final line end changes the digest, so the content is bound as well.
  EXPECT_FALSE(signature_matches(key, signature, digest, "f.txt"));
}

// Keys and signatures made by the real minisign in a temporary directory.
class SignatureTest : public TempDirTest {
 protected:
  // Runs minisign with `arguments`, standard input from /dev/null (so that
  // it can never wait for a password), its output kept for the message.
  void minisign(const std::vector<std::string>& arguments) {
    // MINISIGN_PROGRAM is set by the build; checking access first turns a missing program into a
    // clear message rather than a spawn error.
    const std::string program = MINISIGN_PROGRAM;
    ASSERT_EQ(access(program.c_str(), X_OK), 0)
        << "minisign not found (\"" << program << "\": " << std::strerror(errno)
        << "); these tests need Debian's minisign: apt-get install minisign, then configure "
           "the build again";
    // posix_spawn takes non-const pointers, but the strings are only read; they live in `program`
    // and `arguments` until the wait returns.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string log = path("minisign.log");
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    // The file actions run in order in the child: fd 0 on /dev/null, fd 1 on a fresh log, then fd
    // 2 as a copy of fd 1, so both streams end up in one log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawn returns its error number rather than setting errno, which is why `error` goes to
    // strerror below.
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(error, 0) << program << ": " << std::strerror(error);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << "waitpid: " << std::strerror(errno);
    // The quoted command line is built only for the failure message.
    std::string command = program;
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    // Any non-zero exit or death by signal fails the test, and the log that minisign wrote is
    // shown with it.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << command << " failed (status " << status << "):\n"
        << read(log);
  }

  // A new key pair without a password: NAME.pub and NAME.key.
  void make_key(const std::string& name, PublicKey* key) {
    ASSERT_NO_FATAL_FAILURE(minisign({"-G", "-W", "-p", name + ".pub", "-s", name + ".key"}));
    const std::string pub = read(name + ".pub");
    // The key line is the second line of the .pub file; the first is minisign's untrusted comment.
    const size_t first = pub.find('\n');
    ASSERT_NE(first, std::string::npos) << name << ".pub: " << pub;
    // If there is no second line end, find gives npos and substr takes the rest of the text.
    const std::string line = pub.substr(first + 1, pub.find('\n', first + 1) - first - 1);
    ASSERT_TRUE(parse_public_key(line, key)) << name << ".pub: " << pub;
  }

  // Signs `file` with KEY_NAME.key into SIGNATURE, with more minisign
  // arguments (-t, -l), and reads the signature file back.
  void sign(const std::string& file, const std::string& key_name, const std::string& signature,
            const std::vector<std::string>& more, SignatureFile* out) {
    // -x names the signature file to write, so each test chooses where its signature lands.
    std::vector<std::string> arguments{"-S", "-s", key_name + ".key", "-m", file, "-x", signature};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ASSERT_NO_FATAL_FAILURE(minisign(arguments));
    const std::string text = read(signature);
    // Every signature minisign makes must parse, so a parse failure here stops the test with the
    // file's text.
    ASSERT_TRUE(parse_signature_file(text, out)) << signature << ":\n" << text;
  }

  // BLAKE2b-512 of a file read from disk in pieces of the sizes given, used
  // round and round (0 adds an empty piece).
  static void digest_of(const std::string& file, const std::vector<size_t>& pieces, FileHash* hash,
                        uint8_t digest[64]) {
    const std::string content = read(file);
    file_hash_start(hash);
    size_t at = 0;
    // Piece sizes are used in turn by index modulo their count, so `pieces` must not be empty. For
    // example, {7, 0, 4093} adds 7, 0 and 4093 bytes, then 7 again. An empty file never enters the
    // loop and is hashed with only start and end.
    for (size_t i = 0; at < content.size(); i = (i + 1) % pieces.size()) {
      // The last piece is cut to what remains, so one SIZE_MAX piece means the whole file in a
      // single add.
      const size_t size = std::min(pieces[i], content.size() - at);
      file_hash_add(hash, content.data() + at, size);
      at += size;
    }
    file_hash_end(hash, digest);
  }

  static void digest_of(const std::string& file, uint8_t digest[64]) {
    FileHash hash;
    digest_of(file, {SIZE_MAX}, &hash, digest);
  }

  // An archive-sized file of varied bytes.
  static std::string archive_bytes() {
    // The bytes are deterministic: a uint32_t linear congruential sequence that wraps modulo 2^32,
    // with its top byte kept at each step, so every run signs the same archive.
    std::string content(300007, '\0');
    uint32_t x = 12345;
    for (char& c : content) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    return content;
  }

  static constexpr const char* kArchive = "app-1.4.0.zip";
};

TEST_F(SignatureTest, ReleaseSignedWithMinisignMatches) {
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(make_key("vendor", &key));
  write(kArchive, archive_bytes());
  SignatureFile signature;
  ASSERT_NO_FATAL_FAILURE(sign(kArchive, "vendor", "app.minisig", {}, &signature));
  // minisign's own trusted comment names the file.
  EXPECT_NE(signature.trusted_comment.find(std::string("\tfile:") + kArchive + "\t"),
            std::string::npos)
      << signature.trusted_comment;
  uint8_t digest[64];
  digest_of(kArchive, digest);
  EXPECT_TRUE(signature_matches(key, signature, digest, kArchive));
}

TEST_F(SignatureTest, AnyChangeToTheArchiveFails) {
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(make_key("vendor", &key));
  const std::string original = archive_bytes();
  write(kArchive, original);
  SignatureFile signature;
  ASSERT_NO_FATAL_FAILURE(sign(kArchive, "vendor", "app.minisig", {}, &signature));

  // The flips are applied after the table is built because each case starts as a copy of
  // `original`.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"first byte flipped", original},
      {"middle byte flipped", original},
      {"last byte flipped", original},
      {"last byte cut", original.substr(0, original.size() - 1)},
      {"a byte appended", original + '\0'},
      {"empty", ""},
  };
  cases[0].content[0] ^= 1;
  // The middle byte has its top bit flipped, while the first and last bytes have their lowest bit
  // flipped.
  cases[1].content[original.size() / 2] ^= 0x80;
  cases[2].content[original.size() - 1] ^= 1;
  for (const Case& c : cases) {
    write(kArchive, c.content);
    uint8_t digest[64];
    digest_of(kArchive, digest);
    // The signature made for `original` is checked against each altered file, including the empty
    // one, and each must fail.
    EXPECT_FALSE(signature_matches(key, signature, digest, kArchive)) << c.name;
  }
}

TEST_F(SignatureTest, SignatureByAnotherKeyFails) {
  PublicKey vendor, other;
  ASSERT_NO_FATAL_FAILURE(make_key("vendor", &vendor));
  ASSERT_NO_FATAL_FAILURE(make_key("other", &other));
  write(kArchive, archive_bytes());
  SignatureFile signature;
  ASSERT_NO_FATAL_FAILURE(sign(kArchive, "other", "app.minisig", {}, &signature));
  uint8_t digest[64];
  digest_of(kArchive, digest);
  EXPECT_TRUE(signature_matches(other, signature, digest, kArchive));
  EXPECT_FALSE(signature_matches(vendor, signature, digest, kArchive));
  // Even with the vendor's key id written into it, the signature is still
  // the other key's.
  std::memcpy(signature.key_id, vendor.key_id, sizeof signature.key_id);
  EXPECT_FALSE(signature_matches(vendor, signature, digest, kArchive));
  // And the vendor's key with the other's id is no help either.
  PublicKey vendor_relabelled = vendor;
  std::memcpy(vendor_relabelled.key_id, other.key_id, sizeof vendor_relabelled.key_id);
  // The signature is made again because the one above had its id overwritten; this one carries the
  // other key's own id.
  ASSERT_NO_FATAL_FAILURE(sign(kArchive, "other", "app.minisig", {}, &signature));
  EXPECT_FALSE(signature_matches(vendor_relabelled, signature, digest, kArchive));
}

// The table fixes the file rule. A trusted comment with no field starting exactly "file:" matches
// any name. A single such field must equal the name exactly, case included, with no leading blank.
// An empty value or two such fields never match.
TEST_F(SignatureTest, FileFieldOfTheTrustedCommentMustNameTheArchive) {
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(make_key("vendor", &key));
  write(kArchive, archive_bytes());
  uint8_t digest[64];
  digest_of(kArchive, digest);
  struct Case {
    const char* trusted_comment;  // null: minisign's own
    const char* file_name;
    bool matches;
  } cases[] = {
      {nullptr, kArchive, true},
      {nullptr, "app-1.3.0.zip", false},
      {nullptr, "APP-1.4.0.ZIP", false},
      {nullptr, "", false},
      {"timestamp:1700000000\tfile:app-1.3.0.zip\thashed", kArchive, false},
      {"timestamp:1700000000\tfile:app-1.3.0.zip\thashed", "app-1.3.0.zip", true},
      {"timestamp:1700000000\tfile:app-1.4.0.zip", kArchive, true},
      {"file:app-1.4.0.zip", kArchive, true},
      {"file:app-1.4.0.zip.old", kArchive, false},
      {"file:", kArchive, false},
      {"file: app-1.4.0.zip", kArchive, false},
      {"file:app-1.4.0.zip\tfile:evil.zip", kArchive, false},
      {"file:evil.zip\tfile:app-1.4.0.zip", kArchive, false},
      {"release 1.4.0, no file named", kArchive, true},
      {"profile:app-1.3.0.zip\tFile:app-1.3.0.zip", kArchive, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> more;
    // -t gives minisign the trusted comment; without it, minisign writes its own, naming the file.
    if (c.trusted_comment != nullptr) more = {"-t", c.trusted_comment};
    SignatureFile signature;
    ASSERT_NO_FATAL_FAILURE(sign(kArchive, "vendor", "app.minisig", more, &signature));
    if (c.trusted_comment != nullptr) {
      // This confirms that minisign kept the comment exactly as given, tabs included, before the
      // match result is judged.
      ASSERT_EQ(signature.trusted_comment, c.trusted_comment);
    }
    EXPECT_EQ(signature_matches(key, signature, digest, c.file_name), c.matches)
        << "trusted comment \"" << signature.trusted_comment << "\", file " << c.file_name;
  }
}

// Each text edit still parses but must fail, including a timestamp change with the right file
// name, so the whole trusted comment is bound, not only its file field.
TEST_F(SignatureTest, TamperedSignatureFileFails) {
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(make_key("vendor", &key));
  write(kArchive, archive_bytes());
  uint8_t digest[64];
  digest_of(kArchive, digest);
  SignatureFile original;
  ASSERT_NO_FATAL_FAILURE(sign(kArchive, "vendor", "app.minisig",
                               {"-t", "timestamp:1700000000\tfile:app-1.3.0.zip\thashed"},
                               &original));
  ASSERT_TRUE(signature_matches(key, original, digest, "app-1.3.0.zip"));

  // Edits of the file's text that still parse.
  const std::string text = read("app.minisig");
  struct Edit {
    const char* name;
    const char* from;
    const char* to;
    const char* file_name;
  } edits[] = {
      {"trusted comment renamed to the archive", "file:app-1.3.0.zip", "file:app-1.4.0.zip",
       kArchive},
      {"trusted comment's file field removed", "\tfile:app-1.3.0.zip", "", kArchive},
      {"timestamp changed", "timestamp:1700000000", "timestamp:1800000000", "app-1.3.0.zip"},
  };
  for (const Edit& e : edits) {
    std::string edited = text;
    const size_t at = edited.find(e.from);
    ASSERT_NE(at, std::string::npos) << e.name << ":\n" << text;
    edited.replace(at, std::strlen(e.from), e.to);
    SignatureFile signature;
    ASSERT_TRUE(parse_signature_file(edited, &signature)) << e.name << ":\n" << edited;
    EXPECT_FALSE(signature_matches(key, signature, digest, e.file_name)) << e.name;
  }

  // One bit anywhere in the signatures or the key id.
  for (size_t bit = 0; bit < 8 * 64; bit += 37) {
    SignatureFile signature = original;
    signature.signature[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(signature_matches(key, signature, digest, "app-1.3.0.zip")) << "signature " << bit;
    signature = original;
    signature.global_signature[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(signature_matches(key, signature, digest, "app-1.3.0.zip")) << "global " << bit;
  }
  SignatureFile signature = original;
  // Flipping the lowest bit of the last of the eight key id bytes must fail even though the
  // signature bytes are intact.
  signature.key_id[7] ^= 1;
  EXPECT_FALSE(signature_matches(key, signature, digest, "app-1.3.0.zip")) << "key id";
}

TEST_F(SignatureTest, LegacySignaturesAreRefused) {
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(make_key("vendor", &key));
  write(kArchive, archive_bytes());
  ASSERT_NO_FATAL_FAILURE(
      minisign({"-S", "-l", "-s", "vendor.key", "-m", kArchive, "-x", "l.sig"}));
  const std::string text = read("l.sig");
  // The line after the first must start with "RW": the first "\nRW" has to be the file's first
  // line end.
  ASSERT_EQ(text.find("\nRW"), text.find('\n')) << "not a legacy signature:\n" << text;
  SignatureFile signature;
  EXPECT_FALSE(parse_signature_file(text, &signature)) << text;
}

TEST_F(SignatureTest, CrLfSignatureFileMatches) {
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(make_key("vendor", &key));
  write(kArchive, archive_bytes());
  SignatureFile lf;
  ASSERT_NO_FATAL_FAILURE(sign(kArchive, "vendor", "app.minisig", {}, &lf));
  std::string crlf;
  // Every LF becomes CR LF, which turns minisign's own file into the CR LF form the parser must
  // accept.
  for (char c : read("app.minisig")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  SignatureFile signature;
  ASSERT_TRUE(parse_signature_file(crlf, &signature)) << crlf;
  // The CRs must not end up in the parsed comment, or the match below would fail.
  EXPECT_EQ(signature.trusted_comment, lf.trusted_comment);
  uint8_t digest[64];
  digest_of(kArchive, digest);
  EXPECT_TRUE(signature_matches(key, signature, digest, kArchive));
}

TEST_F(SignatureTest, HashingInPiecesGivesTheSameDigest) {
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(make_key("vendor", &key));
  write(kArchive, archive_bytes());
  SignatureFile signature;
  ASSERT_NO_FATAL_FAILURE(sign(kArchive, "vendor", "app.minisig", {}, &signature));
  uint8_t whole[64];
  digest_of(kArchive, whole);
  ASSERT_TRUE(signature_matches(key, signature, whole, kArchive));

  // The tails are all cut by the min above. For example, 65536, 1, 0 and 0 leave 234470 bytes for
  // the 300000 piece.
  const std::vector<size_t> patterns[] = {
      {1},
      {7, 0, 4093},
      {102400},  // the transfer's piece size
      {128, 129, 127},
      {65536, 1, 0, 0, 300000},
  };
  // One FileHash for all, so that starting again after an end is covered.
  FileHash hash;
  for (const std::vector<size_t>& pieces : patterns) {
    uint8_t digest[64];
    digest_of(kArchive, pieces, &hash, digest);
    // Each pattern has a different first piece, so the message tells the patterns apart.
    EXPECT_EQ(hex(digest, 64), hex(whole, 64)) << "first piece " << pieces[0];
    EXPECT_TRUE(signature_matches(key, signature, digest, kArchive)) << "first piece " << pieces[0];
  }
}

TEST_F(SignatureTest, EmptyArchive) {
  PublicKey key;
  ASSERT_NO_FATAL_FAILURE(make_key("vendor", &key));
  write(kArchive, "");
  SignatureFile signature;
  ASSERT_NO_FATAL_FAILURE(sign(kArchive, "vendor", "app.minisig", {}, &signature));
  FileHash hash;
  uint8_t digest[64];
  file_hash_start(&hash);
  // An empty add with a null pointer is called on purpose, since digest_of never calls add for an
  // empty file.
  file_hash_add(&hash, nullptr, 0);
  file_hash_end(&hash, digest);
  EXPECT_TRUE(signature_matches(key, signature, digest, kArchive));
}

}  // namespace
