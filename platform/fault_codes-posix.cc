#include <signal.h>

#include "platform/fault_codes.h"

namespace {

// What an abort maps to: a library gave up, which no row describes.
const uint32_t kUnknownFault = 0xE0000001;

}  // namespace

uint32_t fault_code_from_signal(int signal_number, int signal_code, bool stack_overflow) {
  switch (signal_number) {
    case SIGSEGV:
      return stack_overflow ? 0xC00000FD : 0xC0000005;
    case SIGBUS:
      return signal_code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV:
          return 0xC0000094;
        case FPE_INTOVF:
          return 0xC0000095;
        case FPE_FLTDIV:
          return 0xC000008E;
        case FPE_FLTOVF:
          return 0xC0000091;
        case FPE_FLTUND:
          return 0xC0000093;
        case FPE_FLTRES:
          return 0xC000008F;
        case FPE_FLTINV:
          return 0xC0000090;
        case FPE_FLTSUB:
          return 0xC000008C;
      }
      return 0xC0000090;
    case SIGILL:
      return signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGTRAP:
      return signal_code == TRAP_TRACE ? 0x80000004 : 0x80000003;
  }
  return kUnknownFault;
}
