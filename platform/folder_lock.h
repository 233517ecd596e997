// One run at a time in a folder: two runs that installed into one folder
// at once could each extract what the other downloaded.
//
// Main thread only.
#ifndef UPDATER_PLATFORM_FOLDER_LOCK_H_
#define UPDATER_PLATFORM_FOLDER_LOCK_H_

// Takes an exclusive lock on the current directory, named by the folder's
// identity (not by its path, which has many spellings), held until the
// process ends however it ends (a kill included) and never passed on to
// the programs it starts. Waits at most `wait_ms` for a process that holds
// it (0: does not wait). False only when another process held it for the
// whole wait; where the system cannot lock this folder at all (some network
// file systems), true: the run goes on unguarded rather than never
// updating. Called once per run.
bool lock_current_folder(int wait_ms);

// Lets go of the lock that lock_current_folder took, so that a program
// this run starts and waits for (its elevated self) can take it; does
// nothing when this run holds none. The run does not take it again.
void unlock_current_folder();

#endif  // UPDATER_PLATFORM_FOLDER_LOCK_H_
