/*
 * Judges a file by its name, permissions and content, and hands it to the desktop unless the
 * answer is Never. checkOpening looks the type up twice, by name and by content: either can refuse
 * the file, but the name's type alone chooses between Open and Ask. safeToOpen reduces that answer
 * to yes or no, with Ask counting as yes, and openWithDefaultApplication runs it again right
 * before the handover.
 */
#include "app/kit/open_file.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSet>
#include <QUrl>

namespace halvio::kit {
namespace {

// Holds the replaceable opener, made on first use; while it is empty, openWithDefaultApplication
// goes through QDesktopServices.
std::function<bool(const QString&)>& opener() {
  static std::function<bool(const QString&)> fn;
  return fn;
}

// Programs, scripts, installers and launchers by type. Data that only
// descends from a script type in the database (JSON) is not one.
bool isProgramType(const QMimeType& type) {
  static const char* const kinds[] = {
      "application/x-executable",      "application/x-sharedlib",       "application/x-shellscript",
      "application/x-desktop",         "application/x-msdownload",      "application/x-ms-dos-executable",
      "application/x-perl",            "application/x-python",          "text/x-python",
      "application/x-ruby",            "application/javascript",        "application/x-java-archive",
      "application/x-executable-script", "application/x-pie-executable", "application/vnd.appimage",
      "application/x-deb",             "application/x-rpm",             "application/x-object",
      "application/x-mach-binary",     "application/x-ms-shortcut",     "application/x-bat",
      "text/x-script",                 "application/x-csh",             "application/x-powershell",
      "application/x-java-jnlp-file",  "application/vnd.flatpak",       "application/vnd.flatpak.ref",
      "application/vnd.flatpak.repo",  "application/vnd.snap",          "application/x-msi",
      "application/x-ms-installer",    "text/vbscript",                 "application/vnd.debian.binary-package",
      "text/x-ms-regedit",             "application/x-mswinurl",        "text/x-dbus-service",
      "application/x-makeself",        "application/vnd.android.package-archive",
  };
  // Has to come before the loop, where inherits would match JSON through the script type it
  // descends from.
  if (type.name() == "application/json") return false;
  // inherits is true for the type itself and for its descendants, so one entry covers a whole
  // family.
  for (const char* kind : kinds)
    if (type.inherits(kind)) return true;
  // Catches by name what the list lacks, such as application/vnd.microsoft.portable-executable.
  return type.name().startsWith("text/x-script") || type.name().contains("executable");
}

// Launchers and programs the shared MIME database may not know by name on
// every system (it calls them application/octet-stream), by extension.
bool hasProgramExtension(const QFileInfo& info) {
  static const QSet<QString> extensions = {
      "desktop", "jnlp", "flatpakref", "flatpakrepo", "flatpak", "snap", "appimage", "msi", "msp", "exe",
      "com",     "scr",  "pif",        "bat",         "cmd",     "ps1",  "psm1",     "vbs", "vbe", "js",
      "jse",     "wsf",  "wsh",        "hta",         "run",     "sh",       "bash", "csh", "ksh",
      "zsh",     "py",   "pl",         "rb",          "jar",     "apk",  "deb",      "rpm", "reg", "lnk",
      "url",     "service", "xsession", "command",    "app",     "pkg",  "elf",      "so",
  };
  // suffix is what follows the last dot, so photo.jpg.EXE gives exe once lowered and is found.
  return extensions.contains(info.suffix().toLower()) || extensions.contains(info.completeSuffix().toLower());
}

// The kinds the application knows and opens without asking.
bool isKnownKind(const QMimeType& type) {
  const QString name = type.name();
  if (name.startsWith("image/") || name.startsWith("audio/") || name.startsWith("video/")) return true;
  // Documents (office files that carry macros are not among them).
  if (name.contains("macroenabled", Qt::CaseInsensitive)) return false;
  // Compared by exact name, not by descent: a type that merely inherits text/plain, such as C
  // source, is not known and leads to Ask.
  static const QSet<QString> documents = {
      "application/pdf", "application/msword", "application/vnd.ms-excel", "application/vnd.ms-powerpoint",
      "application/rtf", "text/plain",         "text/csv",                 "text/markdown",
  };
  if (documents.contains(name) || name.startsWith("application/vnd.oasis.opendocument.") ||
      name.startsWith("application/vnd.openxmlformats-officedocument."))
    return true;
  // Archives, opened as files by an archive manager (not the packages and
  // bundles that are archives inside).
  static const QSet<QString> archives = {
      "application/zip",        "application/x-tar",          "application/gzip",
      "application/x-7z-compressed", "application/x-rar",     "application/vnd.rar",
      "application/x-compressed-tar", "application/x-bzip2-compressed-tar", "application/x-xz-compressed-tar",
      "application/x-bzip2",    "application/x-xz",           "application/x-zstd-compressed-tar",
  };
  return archives.contains(name);
}

}  // namespace

OpenCheck checkOpening(const QString& path) {
  OpenCheck check;
  const QFileInfo info(path);
  static const QMimeDatabase db;
  // Uses the name alone, so typeName and mimeType are filled in even when the file does not exist.
  const QMimeType byName = db.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
  check.typeName = byName.comment();
  check.mimeType = byName.name();
  // Each refusal below returns at once, so the first one that applies gives the reason.
  auto never = [&check](const QString& reason) {
    check.advice = OpenAdvice::Never;
    check.reason = reason;
    return check;
  };
  if (!info.exists()) return never("the file does not exist");
  // QFileInfo follows symbolic links: a link to a folder stops here, while a link to a regular
  // file goes on with its target's permissions.
  if (!info.isFile()) return never("not a regular file");
  const QFile::Permissions exec = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser;
  // One execute bit of any class is enough: mode 0744 is refused, 0644 goes on.
  if (info.permissions() & exec) return never("the file is executable");
  // Reads the file's bytes, so it comes after the checks that there is a regular file. A shell
  // script named notes.txt looks like plain text by name and is caught by its first line here.
  const QMimeType byContent = db.mimeTypeForFile(path, QMimeDatabase::MatchContent);
  if (isProgramType(byName) || hasProgramExtension(info) || isProgramType(byContent))
    return never("a program, script or launcher");
  check.advice = isKnownKind(byName) ? OpenAdvice::Open : OpenAdvice::Ask;
  return check;
}

bool safeToOpen(const QString& path, QString* why) {
  const OpenCheck check = checkOpening(path);
  if (check.advice != OpenAdvice::Never) return true;
  // Written only on refusal; otherwise the caller's string keeps what it held.
  if (why) *why = check.reason;
  return false;
}

bool openWithDefaultApplication(const QString& path, QString* why) {
  if (!safeToOpen(path, why)) return false;
  // A URL made from a relative path would not say which folder the path starts from.
  const QString absolute = QFileInfo(path).absoluteFilePath();
  const bool opened = opener() ? opener()(absolute) : QDesktopServices::openUrl(QUrl::fromLocalFile(absolute));
  if (!opened && why) *why = "no application opens this file";
  return opened;
}

// Installing an empty function brings QDesktopServices back.
void setFileOpenerForTests(std::function<bool(const QString&)> opener_) { opener() = std::move(opener_); }

}  // namespace halvio::kit
