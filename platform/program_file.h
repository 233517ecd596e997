// This program's own executable file.
//
// Any thread.
#ifndef UPDATER_PLATFORM_PROGRAM_FILE_H_
#define UPDATER_PLATFORM_PROGRAM_FILE_H_

#include <string>

// Whether `name` in the current directory is this very program's file: the
// same file, not merely one of that name (a hard link counts). False when
// either cannot be looked at.
bool is_own_program(const std::string& name);

// The absolute path of the folder that holds this program's file; "" when
// the system will not say.
std::string own_program_folder();

#endif  // UPDATER_PLATFORM_PROGRAM_FILE_H_
