// Stopping the program being updated, so that its files can be replaced.
#ifndef UPDATER_PLATFORM_TASK_KILL_H_
#define UPDATER_PLATFORM_TASK_KILL_H_

#include <string>
#include <vector>

// Forcibly stops (SIGKILL; on Windows TerminateProcess) every process of the
// current user (real uid; on Windows those it may open) that was started
// from the file `name` in the current directory, never the calling process
// itself, and returns once they are all gone, or after at most 10 s. On
// Windows a process counts when its image is that file (a hard link
// included) or was at that path when it started; names compare as the file
// system does, without regard to case, and "\\" is a separator too.
//
// `name` is a file name without directory ("My App" is one name); a leading
// "./" is allowed. A name with any other "/", an empty name, or one that
// names no regular file here (after following a symbolic link) stops nothing
// and returns at once. A same-named program in another folder, or a common
// program that happens to share the name, is never stopped.
//
// A process was started from the file when
// - its executable is that file (same device and inode), or was the file at
//   that path that has since been deleted or replaced;
// - or it is an interpreter running the file as a script, and the script
//   argument (taken from that process's own working directory when relative)
//   is the file: the kernel started it through the file's "#!" line, or its
//   executable is the interpreter that line names ("#!/usr/bin/env NAME":
//   NAME as found on our PATH) or /bin/sh. "./app", "sh ./app",
//   "sh -e /folder/app" count; a viewer or editor of the file
//   ("tail -f app") does not, nor does another interpreter ("bash app" for a
//   "#!/bin/sh" script), nor a script that changed its working directory
//   after being started by a relative path.
// When `name` is a symbolic link, its target may be a program that unrelated
// processes run (/bin/sleep), so only a process that names the link itself
// counts: its executable is the target and its argv[0], taken from its
// working directory even without a "/" (as launch_program passes it), is the
// link; or its script argument is the link. A hard link is the same file as
// its other names.
//
// A process that has exited counts as gone even while nobody has reaped it;
// nothing is reaped here. Failures are silent: a process that cannot be
// inspected or signalled is left alone, and one that outlives the 10 s is
// left running. Main thread (it blocks while it waits).
void stop_processes_started_from(const std::string& name);

// The same for every file in `paths`, all at once, for the files an update
// is about to replace: a launcher may have started other programs of the
// folder than the one it names. Each path is relative to the current
// directory and may lead into its folders ("bin/real-app"; on Windows "\\"
// separates too); one that climbs out (a ".." part, an absolute path, a
// drive, or a folder that is a link leading out of the current directory)
// or names no regular file stops nothing. A process counts as for
// `stop_processes_started_from`, with that path in place of the name; one
// pass over the processes serves all the paths, whatever their number.
// Returns once they are all gone, or after at most 10 s in all. Main thread.
void stop_processes_running(const std::vector<std::string>& paths);

#endif  // UPDATER_PLATFORM_TASK_KILL_H_
