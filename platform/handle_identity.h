// The identity of a file open in this process, for the Windows services
// that hold a file and must tell it from whatever its name names later.
// Internal to the platform layer. Any thread.
#ifndef UPDATER_PLATFORM_HANDLE_IDENTITY_H_
#define UPDATER_PLATFORM_HANDLE_IDENTITY_H_

#include "platform/files.h"

// `handle` is a Windows HANDLE. False when the system will not say.
bool handle_identity(void* handle, FileIdentity* identity);

#endif  // UPDATER_PLATFORM_HANDLE_IDENTITY_H_
