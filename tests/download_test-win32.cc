// What the download and install do on Windows alone.
#include <gtest/gtest.h>

#include "tests/download_test.h"

namespace {

// UnZip for Windows keeps the trailing blank of an entry's folder name but
// the system drops it when making the folder, so it cannot write what lies
// below: an archive that names the staging folder fails whole, and nothing
// in the folder changes.
TEST_F(WholeOrNothingTest, AnEntryNamedLikeTheStagingFolderFailsWhole) {
  const std::string staging = kStagingFolder;
  publish("release.zip",
          make_zip({{staging + "/x", "x"}, {staging + "/files/app", "y"}, {"app", "new app"}}));
  expect_untouched(update("release.zip"));
}

}  // namespace
