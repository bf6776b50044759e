#pragma once

#include <stdlib.h>
#include <time.h>

#include <QLocale>
#include <QString>
#include <cstdlib>
#include <optional>
#include <string>

namespace halvio::test {

// The process's time zone (TZ, as a user's session sets it) and the
// program's locale (QLocale's default, which is the desktop's unless set)
// for one scope; both come back at its end. Set them on the GUI thread while
// no other thread reads the time or the locale.
class ZoneAndLocaleFor {
 public:
  ZoneAndLocaleFor(const char* zone, const char* locale) {
    if (const char* old = std::getenv("TZ")) m_oldZone = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
    QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
  }
  ~ZoneAndLocaleFor() {
    if (m_oldZone) ::setenv("TZ", m_oldZone->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    QLocale::setDefault(m_oldLocale);
  }
  ZoneAndLocaleFor(const ZoneAndLocaleFor&) = delete;
  ZoneAndLocaleFor& operator=(const ZoneAndLocaleFor&) = delete;

 private:
  std::optional<std::string> m_oldZone;
  QLocale m_oldLocale;
};

}  // namespace halvio::test
