#pragma once

#include <QString>
#include <functional>

namespace halvio::kit {

// Whether a local file may be handed to the desktop's default application:
// an existing regular file that is not executable by anyone and whose type
// (by name or by content) is no program, script, library or desktop entry.
// Files from a device could otherwise run code merely by being opened. On
// refusal, why holds the reason.
bool safeToOpen(const QString& path, QString* why = nullptr);

// Opens the file with the desktop's default application; call only on the
// user's explicit request. False (with why) when safeToOpen refuses or the
// desktop cannot open it. The opener is QDesktopServices::openUrl unless a
// test installs its own.
bool openWithDefaultApplication(const QString& path, QString* why = nullptr);
void setFileOpenerForTests(std::function<bool(const QString& path)> opener);

}  // namespace halvio::kit
