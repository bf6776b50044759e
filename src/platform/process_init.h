#pragma once

namespace halvio {

// Process-wide switches that must be set once, before any other thread runs
// and before any file is opened: a closed standard input, output or error is
// held by /dev/null, every use of it failing as on a closed descriptor, so
// that no file of the program takes its number;
// broken pipes become EPIPE errors instead of signals, and the XML reader keeps
// white space as sent (its condensing switch is global and not thread-safe, so
// it is never touched again afterwards), and OpenSSL keeps its state until
// the process ends rather than cleaning up at exit while threads still run.
// Called first by every program's main
// and by the test main. Idempotent.
void initProcess();

// For the programs (not the tests): the process is not dumpable from here
// on: no core file, and no other process of the user may attach to it or
// read its memory (/proc/PID/mem), which holds the account's password.
// Called first by both programs' main.
void keepMemoryPrivate();

}  // namespace halvio
