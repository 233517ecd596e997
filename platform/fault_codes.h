// Fault codes: the kinds of fatal fault the report knows, their texts, and
// how Linux signals map onto them. Pure functions, any thread (the mapping
// is also async-signal-safe).
#ifndef UPDATER_PLATFORM_FAULT_CODES_H_
#define UPDATER_PLATFORM_FAULT_CODES_H_

#include <cstdint>

// The text for `code`, or "Unknown error code".
const char* describe_fault_code(uint32_t code);

// Where faults arrive as signals: the code for a fault signal with its
// si_code; `stack_overflow` when the
// faulting address lay in the thread's stack guard. A code that no text
// describes stands for anything else (an abort, say).
uint32_t fault_code_from_signal(int signal_number, int signal_code, bool stack_overflow);

// The fault being handled: its code, recorded whole by the hook (also from a
// signal handler) and read by the report (fault_description and the rest of
// fault_hook.h). 0 until a fault is recorded.
void record_fault(uint32_t code);
uint32_t recorded_fault_code();

#endif  // UPDATER_PLATFORM_FAULT_CODES_H_
