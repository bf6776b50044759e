/*
 * Goes from a file name to a MIME type, from that to a broad kind, and from the kind to an icon.
 * The desktop theme is asked first, and a drawing made here fills in where it has nothing.
 * Drawings are made on first need and kept per kind for the life of the process. They are painted
 * on a QPixmap, so icons must be asked for on the GUI thread.
 */
#include "app/kit/file_types.h"

#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <map>

namespace halvio::kit {

QMimeType mimeTypeForName(const QString& fileName) {
  static const QMimeDatabase db;
  // An extension the database does not know gives its default type, application/octet-stream,
  // which fileKindForName turns into Other.
  return db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
}

FileKind fileKindForName(const QString& fileName) {
  const QMimeType type = mimeTypeForName(fileName);
  const QString name = type.name();
  // The prefixes are tested before any inheritance: image/svg+xml also descends from plain text by
  // way of XML, and must be an Image.
  if (name.startsWith("image/")) return FileKind::Image;
  if (name.startsWith("video/")) return FileKind::Video;
  if (name.startsWith("audio/")) return FileKind::Audio;
  for (const char* archive : {"application/zip", "application/x-tar", "application/gzip", "application/x-7z-compressed",
                              "application/x-rar", "application/vnd.rar", "application/x-compressed-tar"})
    if (type.inherits(archive)) return FileKind::Archive;
  if (type.inherits("application/pdf") || name.startsWith("application/vnd.oasis") ||
      name.startsWith("application/vnd.openxmlformats") || name == "application/msword")
    return FileKind::Document;
  // Source code and many other formats descend from text/plain, so this broad test has to come
  // after the narrower ones.
  if (type.inherits("text/plain")) return FileKind::Text;
  return FileKind::Other;
}

namespace {

// Our own icons: no icon theme is installed on a bare system, so each kind
// gets a simple drawing (a folder, or a page with a coloured band and label).
QIcon drawIcon(FileKind kind) {
  struct Look {
    QColor color;
    const char* label;
  };
  // Folder has no entry because it is drawn in its own branch below. A new FileKind needs one, or
  // looks.at() throws.
  static const std::map<FileKind, Look> looks = {
      {FileKind::Image, {QColor(46, 160, 67), "IMG"}},   {FileKind::Video, {QColor(200, 60, 60), "VID"}},
      {FileKind::Audio, {QColor(150, 80, 200), "AUD"}},  {FileKind::Text, {QColor(110, 110, 110), "TXT"}},
      {FileKind::Document, {QColor(40, 100, 200), "DOC"}}, {FileKind::Archive, {QColor(200, 140, 30), "ZIP"}},
      {FileKind::Other, {QColor(140, 140, 140), ""}},
  };
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (kind == FileKind::Folder) {
    p.setPen(QPen(QColor(60, 120, 190), 2));
    p.setBrush(QColor(120, 175, 235));
    QPainterPath path;
    path.moveTo(4, 14);
    path.lineTo(24, 14);
    path.lineTo(30, 20);
    path.lineTo(60, 20);
    path.lineTo(60, 54);
    path.lineTo(4, 54);
    path.closeSubpath();
    p.drawPath(path);
  } else {
    const Look& look = looks.at(kind);
    p.setPen(QPen(QColor(120, 120, 120), 2));
    p.setBrush(Qt::white);
    QPainterPath page;
    page.moveTo(12, 4);
    page.lineTo(42, 4);
    // The slanted edge from (42, 4) to (54, 16) cuts off the page's top right corner.
    page.lineTo(54, 16);
    page.lineTo(54, 60);
    page.lineTo(12, 60);
    page.closeSubpath();
    p.drawPath(page);
    // The band spans the page from x = 12 to 54 and is painted after it, so it covers the outline
    // there.
    p.fillRect(QRect(12, 36, 42, 16), look.color);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(11);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(12, 36, 42, 16), Qt::AlignCenter, look.label);
  }
  return QIcon(pixmap);
}

}  // namespace

QIcon iconForKind(FileKind kind) {
  static std::map<FileKind, QIcon> cache;
  auto it = cache.find(kind);
  if (it == cache.end()) it = cache.emplace(kind, drawIcon(kind)).first;
  return it->second;
}

QIcon iconForName(const QString& fileName, bool folder) {
  if (folder) return QIcon::fromTheme("folder", iconForKind(FileKind::Folder));
  const QMimeType type = mimeTypeForName(fileName);
  const QIcon fallback = iconForKind(fileKindForName(fileName));
  // The exact type's icon is tried before the generic one: for a PNG, image-png and then
  // image-x-generic.
  QIcon themed = QIcon::fromTheme(type.iconName());
  if (themed.isNull()) themed = QIcon::fromTheme(type.genericIconName());
  return themed.isNull() ? fallback : themed;
}

}  // namespace halvio::kit
