// Installing a downloaded archive and handing over to a second run.
#ifndef UPDATER_UPDATE_INSTALL_H_
#define UPDATER_UPDATE_INSTALL_H_

// Extracts the complete archive into the current directory, tells the user,
// and starts "updater.exe" in cleanup mode, which starts the application
// (the elevated part's cleans up only, and the run ends with
// kExitStartApplication for the user's run to start it). The running
// "updater.exe" steps aside as "updater2.exe" so that the archive can
// bring a new one. Main thread; never returns.
[[noreturn]] void install_update();

// Puts the folder back as it was before an update whose run ended during
// its move phase (a kill, a power cut), as the journal in the staging
// folder describes it, then removes the staging folder. True when no
// journal is left to act on; false when a step could not be taken (a file
// held by another program, say): the staging folder and its journal then
// stay for the next run, and the folder may be partly put back. Main
// thread, while this run holds the folder's lock.
bool recover_interrupted_update();

#endif  // UPDATER_UPDATE_INSTALL_H_
