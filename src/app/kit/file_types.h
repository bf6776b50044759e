#pragma once

#include <QIcon>
#include <QMimeType>
#include <QString>

namespace halvio::kit {

// The broad kinds of file the screens draw differently.
enum class FileKind { Folder, Image, Video, Audio, Text, Document, Archive, Other };

// The MIME type of a file by its name (extension), as the shared MIME
// database knows it; the content is never read (remote files have none here).
QMimeType mimeTypeForName(const QString& fileName);
FileKind fileKindForName(const QString& fileName);

// The icon of a file or folder: the desktop theme's icon for its MIME type
// when a theme has one, else one of our own, drawn per kind.
QIcon iconForName(const QString& fileName, bool folder = false);
QIcon iconForKind(FileKind kind);

}  // namespace halvio::kit
