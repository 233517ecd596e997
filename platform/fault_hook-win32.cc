#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdint>

#include "platform/fault_codes.h"
#include "platform/fault_hook.h"
#include "platform/fault_reporter.h"

namespace {

// What an abort is reported as: a library gave up, which no row describes.
const DWORD kAbortCode = 0xE0000001;
// Enough for CreateThread and a wait after the stack has overflowed.
const ULONG kStackReserve = 64 * 1024;

// The fault record: whole values, so a reader never sees half a fault.
// The first thread that faulted, and the thread that runs its report; 0
// while there is none.
std::atomic<DWORD> g_faulting_thread{0};
std::atomic<DWORD> g_report_thread{0};

std::atomic<FaultHandler> g_handler{nullptr};
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
void (*g_previous_abort)(int) = SIG_DFL;
bool g_installed = false;

[[noreturn]] void end_now() {
  TerminateProcess(GetCurrentProcess(), 0);
  for (;;) Sleep(INFINITE);
}

DWORD WINAPI run_report(void* handler) {
  reinterpret_cast<FaultHandler>(handler)();
  return 0;
}

// Runs on the faulting thread, which may have no stack left to speak of
// (an overflow), so the report gets a fresh thread and this one only waits.
LONG WINAPI on_fault(EXCEPTION_POINTERS* info) {
  DWORD self = GetCurrentThreadId();
  DWORD none = 0;
  if (!g_faulting_thread.compare_exchange_strong(none, self)) {
    // The report itself faulted: end now. Another thread's report is up:
    // it ends the process once answered.
    if (self == none || self == g_report_thread.load()) end_now();
    for (;;) Sleep(INFINITE);
  }
  record_fault(info->ExceptionRecord->ExceptionCode);
  FaultHandler handler = g_handler.load();
  if (handler != nullptr) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, run_report, reinterpret_cast<void*>(handler),
                                 CREATE_SUSPENDED, &id);
    if (thread != nullptr) {
      g_report_thread.store(id);
      ResumeThread(thread);
      WaitForSingleObject(thread, INFINITE);
    } else {
      g_report_thread.store(self);
      handler();
    }
  }
  end_now();
}

// abort() raises a signal, not an exception; it becomes one here, so that
// it reaches the hook like every other fault.
void on_abort(int) { RaiseException(kAbortCode, EXCEPTION_NONCONTINUABLE, 0, nullptr); }

}  // namespace

// The report runs in this process, on a thread of its own.
void start_fault_reporter() {}

void fault_hook_enter_thread() {
  ULONG reserve = kStackReserve;
  SetThreadStackGuarantee(&reserve);
}

void fault_hook_leave_thread() {}

void install_fault_hook(FaultHandler handler) {
  if (g_installed) return;
  fault_hook_enter_thread();
  g_handler.store(handler);
  g_previous_filter = SetUnhandledExceptionFilter(on_fault);
  g_previous_abort = std::signal(SIGABRT, on_abort);
  g_installed = true;
}

void remove_fault_hook() {
  if (!g_installed) return;
  SetUnhandledExceptionFilter(g_previous_filter);
  std::signal(SIGABRT, g_previous_abort == SIG_ERR ? SIG_DFL : g_previous_abort);
  g_handler.store(nullptr);
  g_installed = false;
}
