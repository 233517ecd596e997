// Start-up, the parameter check and cleanup mode, on the fake desktop with
// real files in a temporary directory.
#include <gtest/gtest.h>

#include "app/updater.h"
#include "payload/extraction_tool.h"
#include "tests/flow_test.h"
#include "tests/run_program.h"

namespace {

using StartupTest = FlowTest;

// Each case gives the five arguments in order: product name, installed version, check URL, archive
// URL and executable. The expected message echoes every one and prints missing ones as empty. Only
// an exact lower-case "cln" as the first argument selects cleanup mode, so "CLN" and "cln " go
// through validation as product names.
TEST_F(StartupTest, IncompleteParametersShowTheErrorBox) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {"no parameters", {}, "Invalid perametors. Name: . Version: . Check URL: . ZIP URL: . EXE: "},
      {"empty product name keeps positions",
       {"", "1.0", "http://c", "http://z", "app"},
       "Invalid perametors. Name: . Version: 1.0. Check URL: http://c. ZIP URL: http://z. EXE: "
       "app"},
      {"executable missing",
       {"My Product", "1.2", "http://c", "http://z"},
       "Invalid perametors. Name: My Product. Version: 1.2. Check URL: http://c. ZIP URL: "
       "http://z. EXE: "},
      {"check URL empty",
       {"P", "1", "", "z", "e"},
       "Invalid perametors. Name: P. Version: 1. Check URL: . ZIP URL: z. EXE: e"},
      {"archive URL empty",
       {"P", "1", "c", "", "e"},
       "Invalid perametors. Name: P. Version: 1. Check URL: c. ZIP URL: . EXE: e"},
      {"upper-case CLN is a product name",
       {"CLN", "x"},
       "Invalid perametors. Name: CLN. Version: x. Check URL: . ZIP URL: . EXE: "},
      {"cln with a blank is a product name",
       {"cln ", "x"},
       "Invalid perametors. Name: cln . Version: x. Check URL: . ZIP URL: . EXE: "},
  };
  // The error must be the only box, titled "Error" with one "ok" button, and nothing may be
  // launched. The run must begin with "start" and end with "release". The extraction tool must not
  // have been written, so validation fails before extraction starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeEvent> events = run(c.arguments);
    std::vector<FakeEvent> boxes = only(events, "box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].fields, (std::vector<std::string>{"Error", c.message, "ok"}));
    EXPECT_TRUE(only(events, "launch").empty());
    EXPECT_EQ(events.front().kind, "start");
    EXPECT_EQ(events.back().kind, "release");
    EXPECT_FALSE(exists("unzip.exe"));
  }
}

TEST_F(StartupTest, CompleteParametersPassValidation) {
  // The installed version is never validated: each run goes on to the check,
  // which finds nothing listening at this address.
  for (const char* version : {"", "not a version", "1.2.3"}) {
    std::vector<FakeEvent> boxes = only(
        run({"P", version, "http://127.0.0.1:1/v.txt", "http://127.0.0.1:1/a.zip", "app"}), "box");
    ASSERT_EQ(boxes.size(), 1u) << version;
    // The message is the second field, after the title; "Network error" shows the run got past
    // validation to the check.
    EXPECT_EQ(boxes[0].fields[1], "Network error") << version;
    // A failed check leaves no extraction tool behind either.
    EXPECT_FALSE(exists("unzip.exe")) << version;
  }
}

// Cleanup deletes updater2.exe, shows no box and launches the target with two empty fields and
// "0". Only the second argument is the target, so a name split over two arguments is cut to its
// first word, and no second argument launches an empty name.
TEST_F(StartupTest, CleanupModeRemovesLeftoversAndLaunchesTheTarget) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* target;
  } cases[] = {
      {"target", {"cln", "app.sh"}, "app.sh"},
      {"no target", {"cln"}, ""},
      {"target cut at the blank", {"cln", "My", "App.sh"}, "My"},
      {"target with a blank in one argument", {"cln", "My App.sh"}, "My App.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh, read-only, in each case, because the previous case removed it.
    write("updater2.exe", "old program", 0555);
    std::vector<FakeEvent> events = run(c.arguments);
    EXPECT_TRUE(only(events, "box").empty());
    std::vector<FakeEvent> launches = only(events, "launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].fields, (std::vector<std::string>{c.target, "", "", "0"}));
    EXPECT_FALSE(exists("updater2.exe"));
    EXPECT_FALSE(exists("unzip.exe"));
    EXPECT_EQ(events.back().kind, "release");
  }
}

using ExtractionToolTest = TempDirTest;

TEST_F(ExtractionToolTest, WritesThePayloadAsAnExecutable) {
  write_extraction_tool();
  std::string payload(reinterpret_cast<const char*>(extraction_tool_data()),
                      extraction_tool_size());
  EXPECT_EQ(payload, read(UNZIP_PROGRAM));  // the UnZip built for this system, byte for byte
  EXPECT_EQ(read("unzip.exe"), payload);
  int status = -1;
  std::string output;
  // The written tool must run on this system: "-v" must exit with status 0 and print text
  // containing "Info-ZIP".
  ASSERT_TRUE(run_program("unzip.exe", "-v", true, &status, &output));
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Info-ZIP"), std::string::npos) << output;
}

// The payload goes over the old bytes without truncating the file. An old file of payload size
// plus 1000 'x' therefore ends as the payload followed by those same 1000 'x'.
TEST_F(ExtractionToolTest, KeepsTheTailOfALongerFile) {
  std::string payload(reinterpret_cast<const char*>(extraction_tool_data()),
                      extraction_tool_size());
  std::string old(payload.size() + 1000, 'x');
  write("unzip.exe", old, 0644);
  write_extraction_tool();
  EXPECT_EQ(read("unzip.exe"), payload + std::string(1000, 'x'));
}

TEST(ParseInstalledVersion, Table) {
  struct Case {
    const char* text;
    int32_t major, minor, patch;
  } cases[] = {
      {"1.2.3", 1, 2, 3},   {"1.2", 1, 2, 0},          {"7", 7, 0, 0},
      {"1.2.3.4", 1, 2, 0}, {"1..3", 1, 0, 3},         {"1.2.", 1, 2, 0},
      {" 2. 5.1", 2, 5, 1}, {"1.2.3-beta", 1, 2, 3},   {"release 1.2.3", 0, 2, 3},
      {"", 0, 0, 0},        {"4294967297.0", 1, 0, 0}, {"-1.$10.%11", -1, 16, 3},
  };
  for (const Case& c : cases) {
    VersionNumbers v = parse_installed_version(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
  }
}

}  // namespace
