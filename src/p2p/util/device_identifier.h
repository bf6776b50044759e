#pragma once

#include <string>

// The identifier that names this installation's node in the peer network:
// upper-case UUID text ("8-4-4-4-12" hexadecimal digits). It is a random
// (version 4) UUID made once and kept in the file kDeviceIdentifierFile of
// the data folder (mode 0600), so it stays the same from run to run and from
// process to process, and says nothing about the machine.
//
// The first call that finds no usable file makes one: the new text is written
// to a temporary file, synced and renamed into place while an exclusive lock
// on the folder is held, so two processes starting at once agree on one value
// and a crash never leaves a half-written file in place. A file whose text is
// not a UUID (damaged, half-written by an older program, empty), that is no
// regular file, or that cannot be read is replaced, with a warning in the log.
// A UUID kept in lower case is taken as the same identifier, in upper case.
//
// Empty when the folder cannot be opened or written (or no random bytes are
// to be had); the warning in the log says why. The node name is then the user
// name alone.
//
// Threads: any thread, any number of processes at once.
inline constexpr const char* kDeviceIdentifierFile = "device-identifier";

// The identifier kept in the program's data folder (the Documents folder of
// the platform layer: HALVIO_HOME/documents, else XDG_DATA_HOME/halvio).
std::string deviceIdentifier();

// The identifier kept in folder (which must exist).
std::string deviceIdentifierIn(const std::string& folder);
