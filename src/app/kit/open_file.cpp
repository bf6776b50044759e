#include "app/kit/open_file.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

namespace halvio::kit {
namespace {

std::function<bool(const QString&)>& opener() {
  static std::function<bool(const QString&)> fn;
  return fn;
}

bool isProgramType(const QMimeType& type) {
  static const char* const kinds[] = {
      "application/x-executable",   "application/x-sharedlib",      "application/x-shellscript",
      "application/x-desktop",      "application/x-msdownload",     "application/x-ms-dos-executable",
      "application/x-perl",         "application/x-python",         "text/x-python",
      "application/x-ruby",         "application/javascript",       "application/x-java-archive",
      "application/x-executable-script", "application/x-pie-executable", "application/vnd.appimage",
      "application/x-deb",          "application/x-rpm",            "application/x-object",
      "application/x-mach-binary",  "application/x-ms-shortcut",    "application/x-bat",
      "text/x-script",              "application/x-csh",            "application/x-powershell",
  };
  for (const char* kind : kinds)
    if (type.inherits(kind)) return true;
  return type.name().startsWith("text/x-script") || type.name().contains("executable");
}

}  // namespace

bool safeToOpen(const QString& path, QString* why) {
  auto refuse = [why](const QString& reason) {
    if (why) *why = reason;
    return false;
  };
  const QFileInfo info(path);
  if (!info.exists()) return refuse("the file does not exist");
  if (!info.isFile()) return refuse("not a regular file");
  const QFile::Permissions exec = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser;
  if (info.permissions() & exec) return refuse("the file is executable");
  if (info.suffix().compare("desktop", Qt::CaseInsensitive) == 0) return refuse("a desktop entry");
  const QMimeDatabase db;
  if (isProgramType(db.mimeTypeForFile(path, QMimeDatabase::MatchExtension)) ||
      isProgramType(db.mimeTypeForFile(path, QMimeDatabase::MatchContent)))
    return refuse("a program or script");
  return true;
}

bool openWithDefaultApplication(const QString& path, QString* why) {
  if (!safeToOpen(path, why)) return false;
  const QString absolute = QFileInfo(path).absoluteFilePath();
  const bool opened = opener() ? opener()(absolute) : QDesktopServices::openUrl(QUrl::fromLocalFile(absolute));
  if (!opened && why) *why = "no application opens this file";
  return opened;
}

void setFileOpenerForTests(std::function<bool(const QString&)> opener_) { opener() = std::move(opener_); }

}  // namespace halvio::kit
