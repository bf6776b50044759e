/*
 * Turns a text key into the English words shown to the user, from a table built into the program.
 * The table is made once, on the first call, and is only read after that, so threads can look
 * texts up at the same time without a lock.
 */
#include "platform/localized.h"

#include <map>

namespace halvio {

// Keys match exactly, including case and a trailing underscore: "CONNECTING_" gives
// "Connecting...", while "CONNECTING" finds no entry and comes back as "CONNECTING". When adding a
// text, check that its key is new: of two entries with the same key the map keeps the first and
// drops the other without an error. Placeholders such as the two "%@" of APP_VERSION_TEMPLATE are
// returned unfilled, so putting the values in is left to the caller.
std::string localizedString(const std::string& key) {
  // Keys come from the core and the screens; add texts here as they appear.
  static const std::map<std::string, std::string> table = {
      {"INVALID_CREDENTIALS", "Invalid user name or password."},
      {"CANNOT_LOGIN_ERROR", "Cannot sign in. Please try again later."},
      // The application's screens.
      {"CANCEL", "Cancel"},
      {"OK", "OK"},
      {"ERROR", "Error"},
      {"WARNING", "Warning"},
      {"OPEN", "Open"},
      {"CREATE", "Create"},
      {"SETTINGS", "Settings"},
      {"PASSWORD", "Password"},
      {"EMAIL", "E-mail"},
      {"SIGN_ON", "Sign in"},
      {"LOGOUT", "Sign out"},
      {"LOGGING_IN", "Signing in..."},
      {"LOGGING_OUT", "Signing out..."},
      {"LOGGED_IN", "Signed in"},
      {"LOGGED_OUT", "Signed out"},
      {"ONLINE", "Online"},
      {"OFFLINE", "Offline"},
      {"CONNECTED", "Connected"},
      {"CONNECTED_LAN", "Connected (local network)"},
      {"CONNECTED_RELAY", "Connected (relay)"},
      {"CONNECTED_VPN", "Connected (tunnel)"},
      {"CONNECTING_", "Connecting..."},
      {"DISCONNECTED", "Not connected"},
      {"REFRESHING_", "Refreshing..."},
      {"UPDATING_DEVICES_LIST_", "Updating the list of devices..."},
      {"DEVICES_LIST_UPDATED", "Devices list updated"},
      {"CHOOSE_DEVICE", "Choose a device"},
      {"CHOOSE_SHARE", "Choose a share"},
      {"CHOOSE_DEVICE_FOR_TRANSFER", "Choose a device for the file"},
      {"CHOOSE_SHARE_FOR_TRANSFER", "Choose a share for the file"},
      {"STORE_FILES_IN_FOLDER", "Store the file in this folder"},
      {"STORE_PHOTOS_IN_FOLDER", "Store photos in this folder"},
      {"CAMERA_UPLOAD", "Photo backup"},
      {"SOME_ERROR_TRY_AGAIN", "Something went wrong. Please try again."},
      {"SORT_BY_DATE", "Sort by date"},
      {"SORT_BY_NAME", "Sort by name"},
      {"FILE_NAME", "File name"},
      {"SHARE_FILE", "Share file"},
      {"DOWNLOAD_BEFORE_SHARE", "The file must be downloaded before it can be shared."},
      {"DELETE_LOCAL_COPY_TITLE", "Delete the local copy"},
      {"LEAVE_DEVICE_QUESTION", "Leave this device?"},
      {"FOLDER_SETTINGS", "Folder settings"},
      {"REQUIRES_PASSWORD", "Requires a password"},
      {"CREATE_WEB_LINK", "Create web link"},
      {"EXPIRATION", "Expiration"},
      {"EXPIRATION_DATE", "Expiration date"},
      {"NUMBER_OF_DOWNLOADS", "Number of downloads"},
      {"NOTIFY_CLICKED", "Notify me when the link is used"},
      {"FORGOT_USERNAME", "Forgot your user name?"},
      {"HV_INFO", "Information"},
      {"APP_VERSION_TEMPLATE", "%@ version %@"},
      // The folder screen and its forms.
      {"YES", "Yes"},
      {"NO", "No"},
      {"EMPTY_FOLDER", "This folder is empty"},
      {"CREATE_FOLDER", "New folder"},
      {"FOLDER_NAME", "Folder name"},
      {"WEB_LINK", "Web link"},
      {"MAIL_LINK", "Send by mail"},
  };
  // find() is used because the table is const, and operator[] would need to insert an empty text
  // for an unknown key. The result is a copy, so the caller may change it without touching the
  // table.
  auto it = table.find(key);
  return it == table.end() ? key : it->second;
}

}  // namespace halvio
