#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <set>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/core_options.h"
#include "app/core/step_report.h"
#include "platform/settings_file.h"

class Device;
class File;
class Model;
class StopRequest;
struct FolderListing;

// The offline check's line before it waits for the device to be stopped: the
// question on a terminal, else a note for the program that stops it.
constexpr const char* kStopDevicePrompt = "stop the device now, then press Enter";
constexpr const char* kWaitingForStopNote = "waiting for a line on standard input once the device is stopped";

// The core driven end to end as a user would: sign in, see the devices,
// connect one, see its shares, open a folder (media items paired), download a
// file into the cache, stream a file to local players until standard input
// ends, and see the folder again offline once the device is gone. Each step prints one line through the
// report and throws StepFailed when it does not work, its cause first; run() stops at the first failure. What
// only degrades the run (a listing not stored for the offline view) is a warning and the run goes on.
//
// Runs on the calling thread; the core's callbacks and signals arrive on its
// workers and are waited for with the options' time limit, which bounds
// waiting, never work that moves: a download runs as long as bytes keep
// coming and fails when none has come for the limit, naming the device. A
// stop request (SIGINT/SIGTERM) cancels a running download (its partial file
// removed), ends any wait at once, and ends the run with the step that is
// running; the program that runs the flow gives up the exchanges in flight
// (halvio::abortExchanges), so a step waiting in the core ends too.
class CoreFlow {
 public:
  // Exit statuses of run().
  static constexpr int kWorked = 0;
  static constexpr int kFailed = 1;
  // The data folder cannot hold the database or the file cache (a full
  // disk, a file that cannot be opened): it cannot be used, as a folder
  // refused at the start cannot.
  static constexpr int kDataFolderUnusable = 2;
  static constexpr int kWorkedWithWarnings = 3;

  // in: where the line saying that the device was stopped comes from;
  // inIsTerminal: ask for it ("stop the device now, then press Enter"),
  // rather than wait silently for a program that stops the device itself.
  CoreFlow(const CoreOptions& options, StepReport& report, std::istream& in, bool inIsTerminal,
           StopRequest& stop);
  ~CoreFlow();

  // kWorked when every step worked, kWorkedWithWarnings when every step
  // worked with warnings, kFailed at the first failure (already printed),
  // kDataFolderUnusable when that was the data folder's step, 128 + the
  // signal when a stop was requested.
  int run();
  // The run failed at a step whose line says everything (StepSaidInFull):
  // the log holds nothing more about it.
  bool failureSaidInFull() const { return m_failureSaidInFull; }

 private:
  // Takes the streaming server's port (with --stream), before anything is
  // sent; prints a line only when it fails.
  void takeStreamPort();
  // Sets up the database and the file cache in the data folder (before
  // anything is sent); prints a line only when it fails.
  void openDataFolder();
  // The cloud sign-in and the device list. The peer network's sign-in that
  // follows them goes on beside the later steps: nothing on the local
  // network waits for it (a device away from home does, in its connect).
  void signIn();
  // "wifi", "cellular", "none": the connection type of the options.
  const char* connectionTypeName() const;
  // The line that says how the peer network's sign-in went: signed in, or
  // why not.
  std::string peerNetworkLine() const;
  // Prints the peer network's line once its sign-in has ended, if it was
  // not known when the sign-in step was printed (between steps).
  void notePeerNetwork();
  // At the end of the run: a peer sign-in still running is given up (its
  // registration ended) and its thread joined, before the Model goes.
  void endPeerSignIn();
  // The steps in order; run() ends the peer sign-in after them.
  int runSteps();
  void showDevices();
  void connectDevice();
  // Sets up an SMB session with the connected device, within the time
  // limit; throws StepFailed naming the cause when its SMB server cannot be
  // reached or sets up none, StopRequested at a stop. Returns what the
  // server refused when it answered with a refusal (the credentials, say),
  // else empty.
  std::string setUpSmbSession();
  void showShares();
  void openFolder();
  void downloadFile();
  // Throws StepFailed, naming the cache size setting and where it is kept,
  // when a file of size bytes is larger than the whole file cache may be.
  void checkCacheRoom(std::uint64_t size) const;
  void streamFile();
  void listOffline();
  // Warns of each thing the core could not store (Model::notStored) that no
  // earlier step has warned of with the same cause.
  void warnNotStored();
  // Reports the step as stopped by the signal; returns 128 + signal.
  int stoppedIn(const char* step, int signal);
  // The cause of the running step's failure or stop after what the step is
  // about (m_subject), when it says.
  PrintedText aboutSubject(const PrintedText& cause) const;
  // Why the media server paired no entry of folder (its failure, or what
  // its answer lacked); empty when it paired some or nothing could be.
  std::string whyNothingPaired(const File& folder) const;

  // Walks from the share root to the folder of path ("Share/a/b"), listing
  // each level (online or from the catalogue); returns the last listing's
  // folder, fills listing with its children and named with the path's parts
  // as the device names them (a name matched without regard to case is
  // printed as the device writes it).
  // A listing that fails names its folder where that folder is not the one
  // the step is about (lastIsTarget false: every level is on the way).
  boost::shared_ptr<File> walk(const std::vector<std::string>& path, bool online, FolderListing& listing,
                               std::vector<std::string>& named, bool lastIsTarget = true);

  // The file at path ("Share/a/file", as --download and --stream give it),
  // its folders listed online on the way; named receives its path as the
  // device names it.
  boost::shared_ptr<File> findFile(const std::string& path, const char* option, std::string& named);

  std::chrono::milliseconds timeout() const;

  const CoreOptions& m_options;
  StepReport& m_report;
  std::istream& m_in;
  const bool m_inIsTerminal;
  StopRequest& m_stop;
  Model* m_model = nullptr;
  // The Model's sign-in (cloud, device list, then the peer network) runs on
  // a thread of its own; m_signInReturned is ready when its call returned.
  std::thread m_signInThread;
  std::future<void> m_signInReturned;
  bool signInReturned() const;
  bool m_peerLinePending = false;  // the peer network's line is still to be printed
  boost::shared_ptr<Device> m_device;
  std::string m_shareName;
  std::vector<std::string> m_folderNames;  // the online listing of the folder, in order
  std::string m_downloadedUrl;
  halvio::CacheSizeSetting m_cacheSize;  // as the settings file set it
  // Where the cache size comes from, for the terminal and the log.
  PrintedText cacheSizeWords() const;
  bool m_failureSaidInFull = false;
  // What the running step is about, for the line of its failure or its
  // stop ("\"Public/a.bin\" could not be downloaded from Home NAS"), so
  // that every cause names the file or folder and the device; empty where
  // the cause says it all. Set by the step, cleared before each.
  PrintedText m_subject;
  bool m_streamPortTaken = false;  // the streaming server listens for this run's --stream
  bool m_sharesNotStored = false;  // the share list could not be stored this run
  std::set<std::pair<std::string, std::string>> m_warnedNotStored;  // what, cause
  bool m_devicesStoredBefore = false;  // the data folder held a device list when the run began
  bool m_mediaFound = false;           // the connect's check found the device's media server
  // Why the media server paired none of a listing on the way to the folder
  // (the folder's own or a parent's, whose items the children's pairing
  // starts from); empty when it did.
  std::string m_pairingError;
};
