#pragma once

#include <string>
#include <vector>

#include "app/core/core_options.h"

// The command line of the desktop application, read by the same reader as
// halvio-core's (option_reader.h), before anything needs a display: a usage
// error is status 2 with or without one.
struct AppOptions {
  std::string cloudUrl;               // --cloud-url: https address of the account service
  std::string caFile;                 // --ca-file
  std::string user;                   // --user
  std::string passwordFile;           // --password-file
  std::string password;               // its first line, read by parseAppOptions
  std::string tourDir;                // --tour DIR
  std::string share, folder, device;  // what the tour opens
  bool fixedOnline = false;           // --network online
  CoreOptions peer;                   // only its --peer-* values
  // The files to upload, in the order given, each carried on its own.
  std::vector<std::string> files;
};

// Reads argv as halvio-core's reader does, and checks what halvio-core
// checks before anything is sent: --cloud-url an https address, the files
// of --ca-file, --peer-ca and --password-file readable (the password read),
// the peer-network addresses, what --tour needs. Reads no display and
// starts nothing. Help: print appUsage(); Error: the message is in error.
CoreCommand parseAppOptions(int argc, const char* const* argv, AppOptions& options, std::string& error);

// The synopsis (shown under a usage error) and the whole help.
std::string appSynopsis();
std::string appUsage();
