// The tests' own ZIP writer, read back by the UnZip the program carries.
#include "tests/zip_writer.h"

#include <gtest/gtest.h>

#include "app/updater.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

// The empty input and a lone NUL byte exercise the initial and final inversions as well as the
// table.
TEST(ZipCrc32, MatchesTheCheckValues) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xCBF43926u},  // the standard check value
      {std::string("\0", 1), 0xD202EF8Du},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) EXPECT_EQ(zip_crc32(c.bytes), c.crc) << c.bytes;
}

using ZipWriterTest = TempDirTest;

// Each entry takes a different path through make_zip: a plain file, a directory name, binary
// content with CR LF, an MS-DOS entry with mode 0, and a ZIP64 entry.
TEST_F(ZipWriterTest, UnZipExtractsWhatItHolds) {
  write_extraction_tool();
  std::vector<ZipEntry> entries = {{"top.txt", "top"},
                                   {"empty/", ""},
                                   {"sub/inner.bin", std::string("\0\xff\r\n", 4)},
                                   {"dos.txt", "from DOS", /*create_system=*/0, /*unix_mode=*/0},
                                   {"wide.txt", "sizes in the ZIP64 field"}};
  entries.back().zip64 = true;
  std::string zip = make_zip(entries);
  write("made.zip", zip);
  int status = -1;
  std::string output;
  // -t checks every entry's CRC without extracting; a status of 0 means all of them passed.
  ASSERT_TRUE(run_program("unzip.exe", "-t made.zip", true, &status, &output));
  EXPECT_EQ(status, 0) << output;
  // -o overwrites without asking and -qq silences output, so the status alone reports success.
  ASSERT_TRUE(run_program("unzip.exe", "-o -qq made.zip -d out", true, &status, &output));
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(read("out/top.txt"), "top");
  EXPECT_EQ(read("out/sub/inner.bin"), std::string("\0\xff\r\n", 4));
  EXPECT_EQ(read("out/dos.txt"), "from DOS");
  EXPECT_EQ(read("out/wide.txt"), "sizes in the ZIP64 field");
  // The empty directory has no content to read back, so only its existence is checked.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path("out/empty")));
}

TEST_F(ZipWriterTest, UnZipFindsADamagedByte) {
  write_extraction_tool();
  std::string zip = make_zip({{"a.txt", "new a"}});
  // One content byte is changed after its CRC was stored; both headers stay intact, so only the
  // checksum can reveal the change.
  zip[zip.find("new a")] = 'N';
  write("made.zip", zip);
  int status = -1;
  std::string output;
  ASSERT_TRUE(run_program("unzip.exe", "-t made.zip", true, &status, &output));
  // UnZip reports the CRC mismatch with a status of 2 or more.
  EXPECT_GE(status, 2) << output;
}

}  // namespace
