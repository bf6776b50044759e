#pragma once

#include <QString>
#include <string>

namespace halvio::kit {

// A name that came from a device or the cloud (a device's alias, a share, a
// file or folder, a media title) as every row, title, alert, chooser and tip
// shows it: on one line, its control characters, line separators and bytes
// that are not UTF-8 written as %XX, as halvio-core prints them
// (printableText), so that a name can neither look like two entries nor
// hide what it holds. Letters of any script and '%' stay as they are; a
// null QString stays null.
QString shownName(const std::string& name);
QString shownName(const QString& name);

}  // namespace halvio::kit
