// Properties of the ZIP directory reader, on any bytes as an archive: it
// reads nothing outside what it is given (the sanitizers watch), and a
// directory it finds lies within the archive.
#include "text/zip_directory.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  uint64_t tail_size = std::min<uint64_t>(size, kZipTailBytes);
  uint64_t offset = 0, directory_size = 0;
  if (find_zip_directory(archive.substr(size - tail_size), size, &offset, &directory_size)) {
    FUZZ_CHECK(offset <= size && directory_size <= size - offset);
    zip_directory_has_encrypted_entry(archive.substr(offset, directory_size));
  }
  // A tail longer than the archive it claims to end is refused.
  if (size > 0) FUZZ_CHECK(!find_zip_directory(archive, size - 1, &offset, &directory_size));
  zip_directory_has_encrypted_entry(archive);
  return 0;
}
