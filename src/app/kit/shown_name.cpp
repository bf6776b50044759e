#include "app/kit/shown_name.h"

#include "platform/printable_text.h"

namespace halvio::kit {
namespace {

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

QString shownName(const std::string& name) {
  // A '%' is written as "%25" where the two characters after it would make
  // it read as an escape; printableText then escapes the controls (it
  // leaves every '%' as it is, and the "%25" added here holds none of what
  // it escapes).
  std::string unambiguous;
  unambiguous.reserve(name.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == '%' && at + 2 < name.size() && hexDigit(name[at + 1]) && hexDigit(name[at + 2]))
      unambiguous += "%25";
    else
      unambiguous += name[at];
  }
  return QString::fromStdString(halvio::printableText(unambiguous));
}

QString shownName(const QString& name) { return name.isNull() ? name : shownName(name.toStdString()); }

}  // namespace halvio::kit
