#pragma once

#include <chrono>
#include <string>

// The end of a program that ran the core. Once the owners of the task queues
// have gone (the Model and its devices), the work they left running (a share
// list or a connect to a device that does not answer, the Model's last save)
// is waited for, within a limit: a task still running when main returns would
// run on under the static destructors. Work that outlasts the limit is left
// behind and the program ends without them (endWithoutStaticDestructors).

// The longest a program's end waits for the core's task queues.
inline constexpr std::chrono::milliseconds kCoreWorkEndLimit{10000};

// Waits until no task-queue worker of the process runs, limit at most; the
// number of workers still running then (0: every one ended).
int waitForCoreWork(std::chrono::milliseconds limit = kCoreWorkEndLimit);

// "2 tasks of the core still run after 10 s" (the limit in whole seconds,
// rounded up).
std::string coreWorkLeftText(int running, std::chrono::milliseconds limit);

// Ends the process with status at once: standard output and standard error
// are flushed (C and C++ streams), then neither static destructors nor atexit
// handlers run. For a program whose threads may still use what those
// destructors would destroy.
[[noreturn]] void endWithoutStaticDestructors(int status);
