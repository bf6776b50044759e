#pragma once

#include <string>

#include "model/model.h"

// The command line of halvio-core. Every value the flow needs comes from here,
// so the program can be pointed at any service that speaks the same protocol.
struct CoreOptions {
  std::string cloudUrl;  // --cloud: https base address of the account service
  std::string caFile;    // --ca: PEM bundle that signs the service's certificate
  std::string user;      // --user
  std::string password;  // --password (never printed)
  Model::ConnectionType_t connectionType = Model::ConnectionWiFi;  // --connection-type
  std::string dataDir;                                             // --data: HALVIO_HOME of this run
  std::string logFile;        // --log: the core's log; default <data>/core.log, "-" keeps stderr
  std::string device;         // --device: name or id; empty: the first device
  std::string folder;         // --folder: "Share/sub/folder"; empty: the first share's root
  std::string download;       // --download: "Share/path/file"
  bool offlineCheck = false;  // --offline-check
  bool expectMedia =
      false;  // --expect-media: the folder step fails when no entry is paired with a media item
  double timeoutSeconds = 60;  // --timeout: the longest any one step may wait
};

// Parses argv. On a usage error returns false with the message in error.
bool parseCoreOptions(int argc, char** argv, CoreOptions& options, std::string& error);

// The usage text.
std::string coreUsage();
