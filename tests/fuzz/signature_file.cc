// Properties of parse_signature_file:
// - an accepted text has the documented shape: four lines, each ended by
//   "\n" or "\r\n" (the last may have none), no other CR and no NUL; the
//   comment prefixes; the second line exactly the base64 of "ED", the key id
//   and the signature; the fourth exactly the base64 of the global signature;
//   the trusted comment exactly the third line after its prefix;
// - a refused text leaves the output untouched;
// - a file written from the input's bytes by the same rules (the line ends
//   and the comments chosen by the input) is accepted and read back whole.
//
// Input for the last property: one byte of line-end choices (bits 0 to 3: CR
// LF instead of LF after that line; bit 4: no line end after the last), 8
// bytes of key id, 64 of signature, 64 of global signature, then comment
// text, split in two at its middle (CR, LF and NUL dropped).
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "update/signature.h"

namespace {

std::string encode(const uint8_t* bytes, size_t size) {
  std::vector<char> text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  return text.data();
}

std::string signature_line(const SignatureFile& file) {
  uint8_t bytes[2 + 8 + 64] = {'E', 'D'};
  std::memcpy(bytes + 2, file.key_id, 8);
  std::memcpy(bytes + 10, file.signature, 64);
  return encode(bytes, sizeof bytes);
}

void check_shape(const std::string& text, const SignatureFile& file) {
  const std::string context = "text " + fuzz_show(text);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string line = text.substr(start, end - start);
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    FUZZ_CHECK_EQ(line.find('\r'), std::string::npos, context);
    FUZZ_CHECK_EQ(line.find('\0'), std::string::npos, context);
    lines.push_back(line);
    start = end + 1;
  }
  FUZZ_CHECK_EQ(lines.size(), size_t{4}, context);
  FUZZ_CHECK_EQ(lines[0].compare(0, 19, "untrusted comment: "), 0, context);
  FUZZ_CHECK_EQ(lines[1], signature_line(file), context);
  FUZZ_CHECK_EQ(lines[2], "trusted comment: " + file.trusted_comment, context);
  FUZZ_CHECK_EQ(lines[3], encode(file.global_signature, 64), context);
}

void check_written_file_is_read(const uint8_t* data, size_t size) {
  if (size < 1 + 8 + 64 + 64) return;
  const unsigned ends = data[0];
  SignatureFile made;
  std::memcpy(made.key_id, data + 1, 8);
  std::memcpy(made.signature, data + 9, 64);
  std::memcpy(made.global_signature, data + 73, 64);
  std::string comments;
  for (size_t i = 137; i < size; ++i) {
    if (data[i] != '\r' && data[i] != '\n' && data[i] != '\0')
      comments += static_cast<char>(data[i]);
  }
  made.trusted_comment = comments.substr(comments.size() / 2);

  const std::string lines[4] = {"untrusted comment: " + comments.substr(0, comments.size() / 2),
                                signature_line(made), "trusted comment: " + made.trusted_comment,
                                encode(made.global_signature, 64)};
  std::string text;
  for (int i = 0; i < 4; ++i) {
    text += lines[i];
    if (i == 3 && (ends & 16) != 0) break;
    text += (ends & (1u << i)) != 0 ? "\r\n" : "\n";
  }
  const std::string context = "written " + fuzz_show(text);
  SignatureFile read;
  FUZZ_CHECK_EQ(parse_signature_file(text, &read), true, context);
  FUZZ_CHECK_EQ(std::memcmp(read.key_id, made.key_id, 8), 0, context);
  FUZZ_CHECK_EQ(std::memcmp(read.signature, made.signature, 64), 0, context);
  FUZZ_CHECK_EQ(std::memcmp(read.global_signature, made.global_signature, 64), 0, context);
  FUZZ_CHECK_EQ(read.trusted_comment, made.trusted_comment, context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  SignatureFile file;
  std::memset(file.key_id, 0xA5, sizeof file.key_id);
  std::memset(file.signature, 0xA5, sizeof file.signature);
  std::memset(file.global_signature, 0xA5, sizeof file.global_signature);
  file.trusted_comment = "before";
  const SignatureFile untouched = file;
  if (parse_signature_file(text, &file)) {
    check_shape(text, file);
  } else {
    const std::string context = "refused " + fuzz_show(text);
    FUZZ_CHECK_EQ(std::memcmp(file.key_id, untouched.key_id, 8), 0, context);
    FUZZ_CHECK_EQ(std::memcmp(file.signature, untouched.signature, 64), 0, context);
    FUZZ_CHECK_EQ(std::memcmp(file.global_signature, untouched.global_signature, 64), 0, context);
    FUZZ_CHECK_EQ(file.trusted_comment, untouched.trusted_comment, context);
  }

  check_written_file_is_read(data, size);
  return 0;
}
