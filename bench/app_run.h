#pragma once
// The whole application as a user runs it, for the photo backup bench: the
// program `halvio` in a window of an X server (Xvfb with a window manager),
// signed in to the test bed with a backup folder chosen in an earlier run,
// its photos tab clicked to the front as soon as the window shows (and the
// keyring's alert answered), backing up the photo folder of its home. Measured from outside: the arrival of
// each photo in the backup folder on the device, the program's processor
// time (all its threads, the window's included) and its memory.

#include <string>

#include "folder_arrivals.h"

namespace halvio::bench {

struct AppRun {
  std::string program;       // the halvio binary
  std::string display;       // ":N" of a running X server
  std::string home;          // HOME of the run (its photo folder is library)
  std::string data;          // HALVIO_HOME: the data folder
  std::string library;       // the photo folder
  std::string cloudUrl, caFile, user, password;
  std::string backupUrl;     // smb URL of the backup folder, stored for the user beforehand
  std::string backupFolder;  // the same folder as a local path (the share is local)
  std::size_t photos = 0;    // photos to wait for
  std::string screenshot;    // where the screen is saved at the end; empty: not saved
};

struct AppFigures {
  ArrivalRates rates;
  double cpuPerPhotoMs = 0;    // from the first photo's arrival to the last, per photo
  double cpuSeconds = 0;       // the whole run, start and sign-in included
  double peakMiB = 0;          // VmHWM at the end
  double rssAtThousandMiB = 0; // VmRSS when the 1,000th photo arrived (0: fewer photos)
  double rssAtEndMiB = 0;
  double secondsToFirst = 0;   // from the program's start to the first photo's arrival
};

// Runs the application until `photos` photos have arrived (or two hours),
// then stops it as the desktop does (SIGTERM). Throws std::runtime_error
// when it cannot start, ends early or does not get there.
AppFigures runApplication(const AppRun& run);

}  // namespace halvio::bench
