#pragma once

#include <QString>
#include <functional>

namespace halvio::kit {

// How a local copy of a device's file may be handed to the desktop:
// - Open: a kind the application knows (pictures, audio, video, documents,
//   archives as files, plain text): opened without asking;
// - Ask: any other kind: the user is asked first, naming the file and its
//   type, since the program the desktop maps it to may run what it holds;
// - Never: a program, script, installer, launcher or desktop entry (by name
//   or by content), or a file anyone may execute: never handed over at all,
//   so nothing from a device runs merely by being opened. Also a path that
//   is no regular file.
enum class OpenAdvice { Open, Ask, Never };

struct OpenCheck {
  OpenAdvice advice = OpenAdvice::Never;
  QString typeName;  // the shared MIME database's comment ("shell script")
  QString mimeType;  // its name ("application/x-shellscript")
  QString reason;    // for Never: why
};

OpenCheck checkOpening(const QString& path);

// Whether a local file may be handed to the desktop's default application
// at all (checkOpening does not answer Never); on refusal, why holds the
// reason.
bool safeToOpen(const QString& path, QString* why = nullptr);

// Opens the file with the desktop's default application; call only on the
// user's explicit request (and after asking, for a kind that needs it).
// False (with why) when safeToOpen refuses or the desktop cannot open it.
// The opener is QDesktopServices::openUrl unless a test installs its own.
bool openWithDefaultApplication(const QString& path, QString* why = nullptr);
void setFileOpenerForTests(std::function<bool(const QString& path)> opener);

}  // namespace halvio::kit
