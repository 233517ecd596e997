// Points where the test build of the Windows file services fails a file
// call as another program holding the file would, or holds a file as it
// lands, for the tests of the waits that platform/files.h and
// platform/launch.h describe. They exist only where UPDATER_TEST_FAULTS is
// defined (updater-faults.exe and the tests); in the shipped program they
// compile to nothing. Internal to the platform layer. Any thread.
//
// UPDATER_TEST_FILE_FAULT holds items separated by ";":
//   CALL:NAME:COUNT:ERROR  the call CALL (DeleteFileW, MoveFileW,
//                          MoveFileExW, CreateFileW, CreateDirectoryW,
//                          RemoveDirectoryW, CreateProcessW, ShellExecuteExW)
//                          on a path that ends in NAME fails COUNT times (or
//                          "always") with the Windows error ERROR, as a
//                          number (1223, ERROR_CANCELLED, for
//                          ShellExecuteExW: the user declined elevation)
//   hold:NAME:MS           a rename that brings a file to a path ending in
//                          NAME is followed by an open of it that shares
//                          reading only (as a scanner's), closed after MS
//                          milliseconds (or "always": when the process ends)
// A path ends in NAME when its last components are NAME, without regard to
// case, "/" and "\" alike; a NAME ending in "*" takes any rest of the last
// component. A program reads the variable at each call, and starts counting
// anew when it changes; started programs inherit it.
// UPDATER_TEST_FILE_TRACE names a file to which every call that is tried
// again adds a line: "retry", the names it involves, and the error.
// UPDATER_TEST_ELEVATED_FILE_FAULT is what this program, started again
// elevated (run_self_elevated), gets as its UPDATER_TEST_FILE_FAULT; unset
// or empty: none. User Account Control gives an elevated program an
// environment of its own, not its starter's; Wine's "runas" passes the
// starter's on, so the test build puts this one in its place for the
// start.
#ifndef UPDATER_PLATFORM_FILE_FAULTS_H_
#define UPDATER_PLATFORM_FILE_FAULTS_H_

#ifdef UPDATER_TEST_FAULTS
#include <string>
#include <vector>

// Whether `call` on `name` (and `other`, a rename's second path, or null)
// is to fail now; then the thread's last error is the one asked for.
bool test_file_fault(const char* call, const wchar_t* name, const wchar_t* other);
// A rename brought a file to `name`.
void test_file_landed(const wchar_t* name);
// A call on `names` failed with `error` and is to be tried again.
void test_file_retried(const std::vector<std::wstring>& names, unsigned long error);
// How many calls this process has tried again so far.
unsigned test_file_retries();
// Puts UPDATER_TEST_ELEVATED_FILE_FAULT in the place of
// UPDATER_TEST_FILE_FAULT in our environment (`starting`), or puts back
// what was there (not `starting`), around an elevated start. Main thread.
void test_file_faults_for_elevated(bool starting);
#define TEST_FILE_FAULT(call, name, other) test_file_fault(call, name, other)
#define TEST_FILE_LANDED(name) test_file_landed(name)
#define TEST_FILE_RETRIED(names, error) test_file_retried(names, error)
#define TEST_FILE_FAULTS_FOR_ELEVATED(starting) test_file_faults_for_elevated(starting)
#else
#define TEST_FILE_FAULT(call, name, other) false
#define TEST_FILE_LANDED(name) ((void)0)
#define TEST_FILE_RETRIED(names, error) ((void)0)
#define TEST_FILE_FAULTS_FOR_ELEVATED(starting) ((void)0)
#endif

#endif  // UPDATER_PLATFORM_FILE_FAULTS_H_
