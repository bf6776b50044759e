#include "app/kit/shown_name.h"

#include "platform/printable_text.h"

namespace halvio::kit {

QString shownName(const std::string& name) { return QString::fromStdString(halvio::printableText(name)); }

QString shownName(const QString& name) { return name.isNull() ? name : shownName(name.toStdString()); }

}  // namespace halvio::kit
