#pragma once

#include <string>

#include "app/core/option_reader.h"
#include "model/model.h"

// The command line of halvio-core. Every value the flow needs comes from here,
// so the program can be pointed at any service that speaks the same protocol.
struct CoreOptions {
  std::string cloudUrl;  // --cloud: https base address of the account service
  std::string caFile;    // --ca: PEM bundle that signs the service's certificate
  std::string user;      // --user
  // --password, or read by readCorePassword from --password-file or the
  // terminal. Never printed.
  std::string password;
  bool passwordGiven = false;  // --password was on the command line
  std::string passwordFile;    // --password-file: its first line; "-": standard input
  // --connection-type; when it is not given, the kind of network this
  // computer is on (connectionTypeOf(classifyNetwork(...)): as the
  // application finds it), set by the program before the run.
  Model::ConnectionType_t connectionType = Model::ConnectionWiFi;
  bool connectionTypeGiven = false;
  std::string dataDir;         // --data: HALVIO_HOME of this run
  std::string logFile;         // --log: the core's log; default <data>/core.log, "-" keeps stderr
  std::string device;          // --device: name or id; empty: the first device
  std::string folder;          // --folder: "Share/sub/folder"; empty: the first share's root
  std::string download;        // --download: "Share/path/file"
  std::string stream;          // --stream: "Share/path/file", served on 127.0.0.1 until stdin ends
  bool offlineCheck = false;   // --offline-check
  bool expectMedia = false;    // --expect-media: the folder step fails when no entry is paired
  double timeoutSeconds = 60;  // --timeout: the longest any one step may wait
  // The peer-network services, each replacing the product's default (the
  // peer network is always used: devices away from home are reached through
  // its tunnel); empty: the default.
  std::string peerControl;    // --peer-control HOST:PORT: the control server
  std::string peerEvents;     // --peer-events HOST:PORT: the event server
  std::string peerNotify;     // --peer-notify HOST:PORT: the notification server
  std::string peerDirectory;  // --peer-directory URL: https address of the directory web service
  std::string peerCa;         // --peer-ca FILE: PEM bundle that signs the directory's certificate
  // Some peer-network service was named (not only the defaults).
  bool peerServicesGiven() const {
    return !peerControl.empty() || !peerEvents.empty() || !peerNotify.empty() || !peerDirectory.empty() ||
           !peerCa.empty();
  }
};

// Each peer-network option that is given is valid: the three servers as
// HOST:PORT, the directory as an https address (its scheme written back in
// lower case). False with the message in error otherwise.
bool checkPeerOptions(CoreOptions& options, std::string& error);

// The files the options name (--ca, --peer-ca, --password-file other than
// "-") can be opened for reading, and are files, not folders. False with
// the option, the file and the cause in error otherwise, so that a run is
// refused before anything is sent.
bool checkOptionFiles(const CoreOptions& options, std::string& error);

// "HOST:PORT" with a non-empty host and a port from 1 to 65535.
bool splitHostPort(const std::string& text, std::string& host, int& port);

// The range --timeout accepts, in seconds.
constexpr double kMinTimeoutSeconds = 1;
constexpr double kMaxTimeoutSeconds = 86400;

enum class CoreCommand {
  Run,    // options complete (the password may still have to be read)
  Help,     // --help: print coreUsage() and exit 0
  Version,  // --version: print programVersion() and exit 0
  Error,  // usage error: print the message and exit 2
};

// Parses argv as readOptions reads it. Reads no file and asks
// nothing: a password from a file or the terminal is read by
// readCorePassword. On Error the message is in error, written for the
// terminal as the option reader writes its own (option_reader.h).
CoreCommand parseCoreOptions(int argc, const char* const* argv, CoreOptions& options, std::string& error);

// The usage text (--help); it begins with the synopsis, the "usage:" lines
// a usage error shows too.
std::string coreUsage();
std::string coreSynopsis();
