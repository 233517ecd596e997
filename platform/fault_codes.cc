#include "platform/fault_codes.h"

#include <atomic>

#include "platform/fault_hook.h"

namespace {

// Lock-free, so a signal handler may store it.
std::atomic<uint32_t> g_fault_code{0};

struct FaultText {
  uint32_t code;
  const char* text;
};

// Looked up first match, in this order.
const FaultText kFaultTexts[] = {
    {0xC0000005, "Invalid memory access"},
    {0xC000008C, "Array bounds exceeded"},
    {0x80000003, "Debugger breakpoint reached"},
    {0x80000002, "Misaligned data access"},
    {0xC000008D, "Denormal floating-point operand"},
    {0xC000008E, "Division by zero (floating-point)"},
    {0xC000008F, "Inexact floating-point result"},
    {0xC0000090, "Invalid floating-point operation"},
    {0xC0000091, "Floating-point overflow (exponent to great)"},
    {0xC0000092, "Floating-point stack overflow or underflow"},
    {0xC0000093, "Floating-point underflow (exponent too small)"},
    {0xC000001D, "Illegal instruction"},
    {0xC0000006, "Memory page error"},
    {0xC0000094, "Division by zero "},
    {0xC0000095, "Integer overflow"},
    {0xC0000026, "Exception handler returned unknown value"},
    {0xC0000025, "Exception handler tried to continue after non-continuable exception"},
    {0xC0000096, "Privileged instruction"},
    {0x80000004, "Single step trap"},
    {0xC00000FD, "Stack overflow"},
};

}  // namespace

const char* describe_fault_code(uint32_t code) {
  for (const FaultText& row : kFaultTexts) {
    if (row.code == code) return row.text;
  }
  return "Unknown error code";
}

void record_fault(uint32_t code) { g_fault_code.store(code); }

uint32_t recorded_fault_code() { return g_fault_code.load(); }

const char* fault_description() { return describe_fault_code(g_fault_code.load()); }

int32_t fault_line() { return -1; }

const char* fault_file() { return "OnError line support disabled"; }
