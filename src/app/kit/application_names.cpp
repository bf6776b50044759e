#include "app/kit/application_names.h"

#include <QGuiApplication>

namespace halvio::kit {

void nameApplication() {
  QGuiApplication::setApplicationName(QStringLiteral("halvio"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Halvio"));
}

QString windowTitleAsShown(const QString& title) {
  // Qt's rule for the title it hands the window system: with a display name
  // given, an empty title becomes that name and any other title not ending
  // in it gets it appended; without one, an empty title becomes the
  // program's name.
  const QString name = QGuiApplication::applicationDisplayName();
  const bool given = name != QGuiApplication::applicationName();
  if (title.isEmpty()) return name;
  if (!given || title.endsWith(name)) return title;
  return title + QString::fromUtf8(" \u2014 ") + name;
}

}  // namespace halvio::kit
