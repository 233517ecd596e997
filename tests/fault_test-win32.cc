// The fault hook on Windows: every kind of fault, on the main thread and on
// a worker, reaches the handler on a fresh thread and ends the process with
// exit code 0.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/fault_hook.h"

namespace {

std::atomic<DWORD> g_faulting_thread{0};

int say_what_faulted() {
  bool fresh = GetCurrentThreadId() != g_faulting_thread.load();
  std::fprintf(stderr, "[%s] %s\n", fault_description(), fresh ? "fresh thread" : "same thread");
  std::fflush(stderr);
  return 0;
}

// Recursion the compiler cannot turn into a loop.
volatile bool g_keep_going = true;
int overflow_stack(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (!g_keep_going) return frame[0];
  return overflow_stack(depth + 1) + frame[0];
}

enum FaultKind { kNull, kDivide, kStack, kAbort, kBreakpoint, kIllegal, kRaised, kForeign };

struct Case {
  FaultKind kind;
  const char* text;
};
const Case kCases[] = {
    {kNull, "Invalid memory access"},
    {kDivide, "Division by zero "},
    {kStack, "Stack overflow"},
    {kAbort, "Unknown error code"},
    {kBreakpoint, "Debugger breakpoint reached"},
    {kIllegal, "Illegal instruction"},
    {kRaised, "Memory page error"},
    {kForeign, "Unknown error code"},
};

void fault_now(FaultKind kind) {
  g_faulting_thread.store(GetCurrentThreadId());
  switch (kind) {
    case kNull: {
      int* volatile p = nullptr;
      *static_cast<volatile int*>(p) = 1;
      break;
    }
    case kDivide: {
      volatile int zero = 0, seven = 7;  // 7 / zero would be folded away
      volatile int result = seven / zero;
      (void)result;
      break;
    }
    case kStack:
      std::fprintf(stderr, "%d", overflow_stack(0));
      break;
    case kAbort:
      std::abort();
    case kBreakpoint:
      __debugbreak();
      break;
    case kIllegal:
      __builtin_trap();  // ud2
      break;
    case kRaised:  // not one that MinGW's runtime turns into a signal first
      RaiseException(0xC0000006, EXCEPTION_NONCONTINUABLE, 0, nullptr);
      break;
    case kForeign:  // as a library might raise
      RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
      break;
  }
}

void fault_on_a_thread(FaultKind kind) {
  std::thread([kind] {
    fault_hook_enter_thread();
    fault_now(kind);
  }).join();
}

// Wine leaves a thread whose stack overflowed a page for the whole
// exception dispatch and ends the thread (exit code 1) when that runs out,
// before any filter runs; Windows keeps the room that
// SetThreadStackGuarantee asks for.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string expected(const Case& c) {
  std::string pattern = std::string("\\[") + c.text + "\\] fresh thread";
  return pattern;
}

TEST(FaultHookDeathTest, EveryKindIsReportedOnAFreshThreadAndEndsWithCodeZero) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    if (c.kind == kStack && under_wine()) {
      std::printf("not under Wine: a stack overflow ends the thread before any filter\n");
      continue;
    }
    EXPECT_EXIT(
        {
          install_fault_hook(say_what_faulted);
          fault_now(c.kind);
        },
        testing::ExitedWithCode(0), expected(c));
    EXPECT_EXIT(
        {
          install_fault_hook(say_what_faulted);
          fault_on_a_thread(c.kind);
        },
        testing::ExitedWithCode(0), expected(c));
  }
}

int fault_in_the_report() {
  std::fprintf(stderr, "reporting\n");
  std::fflush(stderr);
  int* volatile p = nullptr;
  return *static_cast<volatile int*>(p);
}

TEST(FaultHookDeathTest, AFaultInTheReportEndsTheProcess) {
  EXPECT_EXIT(
      {
        install_fault_hook(fault_in_the_report);
        fault_now(kDivide);
      },
      testing::ExitedWithCode(0), "reporting");
}

// Two threads fault at once: one report, then the end.
int slow_report() {
  std::fprintf(stderr, "report\n");
  std::fflush(stderr);
  Sleep(300);
  return 0;
}

TEST(FaultHookDeathTest, ASecondFaultWaitsForTheFirstReport) {
  EXPECT_EXIT(
      {
        install_fault_hook(slow_report);
        std::thread other([] {
          fault_hook_enter_thread();
          Sleep(50);
          int* volatile p = nullptr;
          *static_cast<volatile int*>(p) = 1;
        });
        fault_now(kNull);
      },
      testing::ExitedWithCode(0), "^report\n$");
}

TEST(FaultHookDeathTest, RemovedHookPutsBackWhatWasThere) {
  EXPECT_EXIT(
      {
        install_fault_hook(say_what_faulted);
        remove_fault_hook();
        fault_now(kNull);
      },
      testing::ExitedWithCode(static_cast<int>(0xC0000005)), "^$");
  EXPECT_EXIT(
      {
        install_fault_hook(say_what_faulted);
        remove_fault_hook();
        fault_on_a_thread(kDivide);
      },
      testing::ExitedWithCode(static_cast<int>(0xC0000094)), "^$");
  EXPECT_EXIT(
      {
        install_fault_hook(say_what_faulted);
        remove_fault_hook();
        std::abort();
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
