/*
 * Bounds the wait for TasksQueue workers at a program's end, words the count left over and can
 * exit past static destructors.
 */
#include "model/program_end.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "model/tasks_queue.h"

int waitForCoreWork(std::chrono::milliseconds limit) {
  if (TasksQueue::waitForWorkers(limit)) return 0;
  // A worker that ended between the wait's end and now counts as ended.
  return TasksQueue::runningWorkers();
}

std::string coreWorkLeftText(int running, std::chrono::milliseconds limit) {
  // Adding 999 before the division rounds up: 1500 ms gives 2499 / 1000 = 2, while 0 stays 0.
  const long long seconds = (limit.count() + 999) / 1000;
  return std::to_string(running) + (running == 1 ? " task of the core still runs" : " tasks of the core still run") +
         " after " + std::to_string(seconds) + " s";
}

void endWithoutStaticDestructors(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
