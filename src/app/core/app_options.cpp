/*
 * Turns the desktop application's command line into an AppOptions value, or into a message that
 * says why it cannot. The shared reader first splits argv into named options and files;
 * parseAppOptions then copies each value into its field and checks the fields, one by one and in
 * combination. Two tables must agree for this: one lists the names the reader accepts, the other
 * maps a name to the field that receives its value. The help texts are plain strings that no table
 * feeds, so a new option has to be written there by hand as well.
 */
#include "app/core/app_options.h"

#include "app/core/option_reader.h"
#include "platform/printable_text.h"

namespace {

// Each name in this table except --network also needs a row in textOption: parseAppOptions writes
// through the pointer it gets from there without testing it, so a name added only here would end
// in a write through null.
const std::vector<OptionSpec>& appOptionSpecs() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<OptionSpec> kSpecs = {
      {"--cloud-url", true},      {"--ca-file", true},     {"--user", true},
      {"--password-file", true},  {"--tour", true},        {"--share", true},
      {"--folder", true},         {"--device", true},      {"--network", true},
      {"--peer-control", true},   {"--peer-events", true}, {"--peer-notify", true},
      {"--peer-directory", true}, {"--peer-ca", true}};
  return kSpecs;
}

// Gives the address of the field inside o that holds the option's value, so the caller can assign
// through it; the pointer is good only as long as o lives.
std::string* textOption(AppOptions& o, const std::string& name) {
  // Not static, unlike the list of names: the rows point into the AppOptions of this very call,
  // and a table kept from an earlier call would point into another object.
  const std::pair<const char*, std::string*> options[] = {{"--cloud-url", &o.cloudUrl},
                                                          {"--ca-file", &o.caFile},
                                                          {"--user", &o.user},
                                                          {"--password-file", &o.passwordFile},
                                                          {"--tour", &o.tourDir},
                                                          {"--share", &o.share},
                                                          {"--folder", &o.folder},
                                                          {"--device", &o.device},
                                                          {"--peer-control", &o.peer.peerControl},
                                                          {"--peer-events", &o.peer.peerEvents},
                                                          {"--peer-notify", &o.peer.peerNotify},
                                                          {"--peer-directory", &o.peer.peerDirectory},
                                                          {"--peer-ca", &o.peer.peerCa}};
  for (const auto& option : options)
    if (name == option.first) return option.second;
  // Reached for a name without a text field, such as --network, which sets a flag instead.
  return nullptr;
}

}  // namespace

std::string appSynopsis() {
  return "usage: halvio [--cloud-url URL] [--ca-file FILE] [--user NAME --password-file FILE]\n"
         "              [--tour DIR [--device NAME] [--share NAME] [--folder NAME]] [--network online]\n"
         "              [--peer-control HOST:PORT] [--peer-events HOST:PORT] [--peer-notify HOST:PORT]\n"
         "              [--peer-directory URL] [--peer-ca FILE] [--] [FILE...]\n";
}

// Starts with the synopsis, so the short text under a usage error and the full help cannot differ
// in it.
std::string appUsage() {
  return appSynopsis() +
         "\n"
         "The desktop application: sign in to the account service, see the account's devices,\n"
         "browse their shares, download, upload, stream and back up photos. Files named on the\n"
         "command line are uploaded to a folder chosen on a device, each with a chooser of its\n"
         "own; a second start hands its files to the running instance and ends.\n"
         "\n"
         "  --cloud-url URL        https address of the account service (default: the product's own)\n"
         "  --ca-file FILE         PEM bundle that signs the service's certificate (default: the\n"
         "                         system's CA store)\n"
         "  --user NAME            fill in the sign-in screen with this user ...\n"
         "  --password-file FILE   ... and the password on the first line of FILE\n"
         "  --tour DIR             walk through the screens offscreen, without a display (sign in,\n"
         "                         devices, shares, a folder, a picture, a video, a sound, a photo\n"
         "                         backup), a screenshot of each into DIR; needs --user and\n"
         "                         --password-file. The photo backup backs up a photo library of the\n"
         "                         tour's own, made in DIR/photo-library, never your Pictures folder\n"
         "  --device NAME, --share NAME, --folder NAME\n"
         "                         what the tour opens (default: the first of each list; names\n"
         "                         as the device writes them); only with --tour\n"
         "  --network online       take the network as always there, connected by wifi (for a\n"
         "                         network namespace without a default route, as the test bed's);\n"
         "                         default: the system's own reports\n"
         "  --peer-control HOST:PORT, --peer-events HOST:PORT, --peer-notify HOST:PORT,\n"
         "  --peer-directory URL, --peer-ca FILE\n"
         "                         the peer network's services, each in place of the settings\n"
         "                         file's (peer_control, ...) or the product's own: devices away\n"
         "                         from home are reached through its tunnel; devices on the local\n"
         "                         network work whether it signs in or not\n"
         "  -h, --help             show this text and exit\n"
         "  --version              show the version and exit\n"
         "Options take their value as the next argument or after '=' (--user=NAME), once each,\n"
         "as halvio-core's do; an option given twice, an empty value, a --cloud-url that is not\n"
         "https (or carries a user, a query or a fragment) and a --ca-file, --peer-ca or\n"
         "--password-file that cannot be read are usage errors, found before any window opens.\n"
         "After \"--\" every argument is a file.\n"
         "\n"
         "Data folder (database, file cache): $HALVIO_HOME when set, else $XDG_DATA_HOME/halvio\n"
         "(~/.local/share/halvio); settings: $HALVIO_HOME/config/halvio.conf, else\n"
         "$XDG_CONFIG_HOME/halvio/halvio.conf (~/.config/halvio/halvio.conf). Each of these\n"
         "folders and every folder above it must be root's or yours, and writable by no one else\n"
         "(a sticky folder such as /tmp only for your own entries); a link root or you made is\n"
         "followed.\n"
         "\n"
         "The application's log goes to halvio.log in the caches folder ($HALVIO_HOME/caches, else\n"
         "$XDG_CACHE_HOME/halvio, ~/.cache/halvio); standard error carries only what is said to you.\n"
         "\n"
         "Exit status: 0 the application was closed (the tour: every step showed what it should);\n"
         "1 a step of the tour failed; 2 usage error, or the data folder is in use by another\n"
         "process (halvio-core or another tour), not yours alone, or a file of it cannot be\n"
         "opened (said in a box too); 3 no display to open the window on; 4 a FILE\n"
         "could not be taken (each is named on standard error and in the window; a second start\n"
         "hands the others to the running instance all the same); 128+N ended by signal N (SIGTERM,\n"
         "SIGINT or SIGHUP end it as quitting does, without asking: a running upload is stopped and\n"
         "what it wrote on the device removed first; a second signal ends it at once).\n"
         "\n"
         "The reference, screen by screen: docs/application.md in Halvio's source.\n";
}

// The checks run in a fixed order and the first that fails decides the message, whatever the order
// on the command line. On Error, options may already be partly filled, so a caller should use it
// only after Run.
CoreCommand parseAppOptions(int argc, const char* const* argv, AppOptions& options, std::string& error) {
  std::vector<OptionGiven> given;
  // The file arguments go straight into options.files, while named options are collected in given.
  // Help and Version return here, before this function checks a single value.
  switch (readOptions(argc, argv, appOptionSpecs(), true, given, options.files, error)) {
    case OptionsRead::Help:
      return CoreCommand::Help;
    case OptionsRead::Version:
      return CoreCommand::Version;
    case OptionsRead::Error:
      return CoreCommand::Error;
    case OptionsRead::Ok:
      break;
  }
  for (const OptionGiven& option : given) {
    // Has to come before the textOption call below, which returns null for this name. The
    // comparison is exact: "Online" is refused, and so is "offline".
    if (option.name == "--network") {
      if (option.value != "online") {
        error = "--network takes \"online\", not \"" + halvio::printableName(option.value) + "\"";
        return CoreCommand::Error;
      }
      options.fixedOnline = true;
      continue;
    }
    *textOption(options, option.name) = option.value;
  }
  // An empty field means the option was not given, so its check is skipped; the file checks below
  // follow the same rule.
  if (!options.cloudUrl.empty() && !checkHttpsAddress("--cloud-url", options.cloudUrl, error))
    return CoreCommand::Error;
  if (!checkPeerOptions(options.peer, error)) return CoreCommand::Error;
  // Holds pointers to the fields, so it reads what the loop above stored. The option's name
  // travels along for the error message.
  const std::pair<const char*, const std::string*> files[] = {{"--ca-file", &options.caFile},
                                                              {"--peer-ca", &options.peer.peerCa}};
  for (const auto& file : files)
    if (!file.second->empty() && !checkReadableFile(file.first, *file.second, error))
      return CoreCommand::Error;
  // Also fills options.password, which the --tour check below relies on, so this step must stay
  // ahead of it.
  if (!options.passwordFile.empty() &&
      !readPasswordFile("--password-file", options.passwordFile, options.password, error))
    return CoreCommand::Error;
  // The reverse is allowed: --user alone passes and leaves the password empty.
  if (!options.passwordFile.empty() && options.user.empty()) {
    error = "--password-file needs --user";
    return CoreCommand::Error;
  }
  // Tests the password itself rather than the file's name. With "--tour out --user anna" no file
  // was read, the password is still empty, and the run is refused.
  if (!options.tourDir.empty() && (options.user.empty() || options.password.empty())) {
    error = "--tour needs --user and --password-file";
    return CoreCommand::Error;
  }
  // What the tour opens means nothing without it: refused, never dropped.
  for (const auto& tourOnly : {std::make_pair("--device", &options.device), std::make_pair("--share", &options.share),
                               std::make_pair("--folder", &options.folder)}) {
    // With "--folder Trips --share Photos" and no --tour, the message names --share, because the
    // loop goes through device, share and folder in that order.
    if (options.tourDir.empty() && !tourOnly.second->empty()) {
      error = std::string(tourOnly.first) + " names what the tour opens; it needs --tour DIR";
      return CoreCommand::Error;
    }
  }
  return CoreCommand::Run;
}
