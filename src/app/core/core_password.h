#pragma once

#include <iosfwd>
#include <string>

struct CoreOptions;

// Fills options.password from where the command line says it comes from,
// before anything is sent:
// - --password: already there;
// - --password-file FILE: FILE's first line; "-": the first line of in;
// - neither: asked for on the terminal terminalFd (standard input) with echo
//   off, when it is a terminal; else a usage error.
// A trailing "\r" is dropped; an empty password is refused. Returns false
// with the message in error, written for the terminal (a file as a path).
// Echo is back on when this returns, also when a signal ends the program
// during the question.
bool readCorePassword(CoreOptions& options, std::istream& in, int terminalFd, std::string& error);
