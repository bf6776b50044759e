/*
 * Formats a file's size and write time for display and puts a folder's files in order. Both text
 * functions deal with out-of-range or special values first and hand the rest to byteSizeText or
 * QLocale. The date sort compares writeTimeKey numbers, while the name sort works on a temporary
 * list of folded names.
 */
#include "app/screens/file_cell_texts.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cmath>
#include <limits>

#include "app/kit/byte_size_text.h"
#include "model/file.h"

namespace halvio::app {

QString fileSizeText(std::int64_t s) {
  // Cast to unsigned, -1 would read as 18446744073709551615 bytes, so negative sizes return before
  // the cast.
  if (s < 0) return QString::number(s) + " bytes";
  return kit::byteSizeText(static_cast<std::uint64_t>(s));
}

QString fileDateText(const boost::posix_time::ptime& t) {
  if (t.is_not_a_date_time()) return QStringLiteral("not-a-date-time");
  if (t.is_pos_infinity()) return QStringLiteral("+infinity");
  if (t.is_neg_infinity()) return QStringLiteral("-infinity");
  // The device's time is UTC: shown in the user's zone, in the desktop's
  // short form for a date and time.
  const boost::gregorian::date d = t.date();
  const QDate date(static_cast<int>(d.year()), static_cast<int>(d.month()), static_cast<int>(d.day()));
  // A time of day stays under 86,400,000 ms, so an int holds it; fractions of a millisecond are
  // dropped.
  const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(t.time_of_day().total_milliseconds()));
  return QLocale().toString(QDateTime(date, time, Qt::UTC).toLocalTime(), QLocale::ShortFormat);
}

std::int64_t writeTimeKey(const boost::posix_time::ptime& t) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (t.is_pos_infinity()) return kMax;
  if (t.is_not_a_date_time()) return kMax - 1;
  if (t.is_neg_infinity()) return std::numeric_limits<std::int64_t>::min();
  static const boost::posix_time::ptime origin(boost::gregorian::date(1400, 1, 1));
  // Real times lie between 1400 and 9999: their distance to the origin in
  // microseconds fits well below the special keys.
  return (t - origin).total_microseconds();
}

void sortFiles(std::vector<boost::shared_ptr<File>>& files, bool byDate) {
  if (byDate) {
    std::sort(files.begin(), files.end(), [](const boost::shared_ptr<File>& a, const boost::shared_ptr<File>& b) {
      // The swapped operands put the larger key, the newer time, first. Files with equal times
      // come in no fixed order, as std::sort is not stable.
      return writeTimeKey(b->written()) < writeTimeKey(a->written());
    });
  } else {
    // Each name is folded once, not at every comparison.
    struct Keyed {
      bool folder;
      QString folded;
      boost::shared_ptr<File> file;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(files.size());
    for (auto& f : files) keyed.push_back({f->isFolder(), QString::fromStdString(f->name()).toCaseFolded(), f});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      if (a.folder != b.folder) return a.folder;
      if (const int c = a.folded.compare(b.folded); c != 0) return c < 0;
      // Decides between names that fold alike: "A.txt" comes before "a.txt", since byte 0x41 is
      // below 0x61.
      return a.file->name() < b.file->name();
    });
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(keyed[i].file);
  }
}

bool nameLess(const std::string& a, const std::string& b) {
  const int c = QString::fromStdString(a).toCaseFolded().compare(QString::fromStdString(b).toCaseFolded());
  // Must stay in step with the name comparison in sortFiles, which applies this order to names
  // folded beforehand.
  return c != 0 ? c < 0 : a < b;
}

}  // namespace halvio::app
