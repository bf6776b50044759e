// The texts of a folder screen's file rows and the order of its rows: sizes
// at their thresholds, dates in the user's zone and locale and the special
// times, and the date sort with unset times.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <QListView>
#include <QVariantMap>

#include "app/kit/file_types.h"
#include "app/kit/table_model.h"
#include "app/screens/file_cell_delegate.h"
#include "app/screens/file_cell_texts.h"
#include "kit/drawn_texts.h"
#include "kit/qt_test_app.h"
#include "kit/time_zone_for.h"
#include "model/file.h"

namespace halvio::test {
namespace {

using boost::posix_time::ptime;
using halvio::app::fileDateText;
using halvio::app::fileSizeText;

TEST(FileSizeText, DecimalUnitsWithOneFractionDigit) {
  // One convention for every size: 1 kB = 1000 bytes; a value that rounds
  // to 1000 goes to the next unit.
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {-5, "-5 bytes"},
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      {1536, "1.5 kB"},
      {999949, "999.9 kB"},
      {999950, "1.0 MB"},
      {1048576, "1.0 MB"},
      {24 * 1048576LL, "25.2 MB"},
      {450000000LL, "450.0 MB"},
      {999949999LL, "999.9 MB"},
      {1000000000LL, "1.0 GB"},
      {2147483648LL, "2.1 GB"},
      {1099511627776LL, "1.1 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileSizeText(c.bytes), QString(c.text)) << c.bytes;
}

// A device gives a file's time in UTC: a row shows it in the user's zone, in
// the short date and time form of the user's locale (no milliseconds, no
// month abbreviation the locale does not use); the special times keep
// their words.
TEST(FileDateText, IsTheLocalesShortFormInTheUsersZone) {
  using boost::gregorian::date;
  using boost::posix_time::time_duration;
  const ptime readme(date(2026, 12, 17), time_duration(7, 15, 13) + boost::posix_time::milliseconds(463));
  const ptime newYear(date(2026, 12, 31), time_duration(20, 0, 0));
  const struct {
    const char* zone;
    const char* locale;
    ptime time;
    const char* text;
  } cases[] = {
      {"Asia/Tokyo", "en_GB", readme, "17/12/2026 16:15"},
      {"UTC", "en_GB", readme, "17/12/2026 07:15"},
      {"Asia/Tokyo", "de_DE", readme, "17.12.26 16:15"},
      {"Asia/Tokyo", "en_GB", newYear, "01/01/2027 05:00"},
      {"America/Los_Angeles", "en_GB", newYear, "31/12/2026 12:00"},
      {"Europe/Berlin", "en_GB", ptime(date(2026, 7, 1), time_duration(12, 0, 0)), "01/07/2026 14:00"},
      {"Asia/Tokyo", "en_GB", ptime(), "not-a-date-time"},
      {"Asia/Tokyo", "en_GB", ptime(boost::posix_time::pos_infin), "+infinity"},
      {"Asia/Tokyo", "en_GB", ptime(boost::posix_time::neg_infin), "-infinity"},
  };
  for (const auto& c : cases) {
    ZoneAndLocaleFor user(c.zone, c.locale);
    EXPECT_EQ(fileDateText(c.time), QString::fromUtf8(c.text)) << c.zone << " " << c.locale;
  }
}

boost::shared_ptr<File> entry(const char* name, bool folder, ptime written) {
  auto file = boost::make_shared<File>(nullptr, 1, 0, name, folder);
  file->setWritten(written);
  return file;
}

std::vector<std::string> names(const std::vector<boost::shared_ptr<File>>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f->name());
  return out;
}

TEST(SortFiles, ByDateIsNewestFirstWithSpecialTimesInAFixedPlace) {
  const ptime day(boost::gregorian::date(2024, 3, 1));
  std::vector<boost::shared_ptr<File>> files = {
      entry("old.txt", false, day),
      entry("Folder", true, day + boost::posix_time::hours(2)),
      entry("unset.txt", false, ptime()),
      entry("past", true, ptime(boost::posix_time::neg_infin)),
      entry("new.txt", false, day + boost::posix_time::hours(3)),
      entry("future.txt", false, ptime(boost::posix_time::pos_infin)),
      entry("a.txt", false, day + boost::posix_time::hours(1)),
  };
  // Many equal special keys too: a comparison that is no strict weak
  // ordering breaks std::sort (or the sanitizers' checks of it) here.
  for (int i = 0; i < 40; ++i) files.push_back(entry(("u" + std::to_string(i)).c_str(), i % 2, ptime()));
  halvio::app::sortFiles(files, true);
  std::vector<std::string> order = names(files);
  ASSERT_EQ(order.size(), 47u);
  EXPECT_EQ(order.front(), "future.txt");
  const std::vector<std::string> tail(order.end() - 5, order.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"new.txt", "Folder", "a.txt", "old.txt", "past"}));
  for (std::size_t i = 1; i < 42; ++i) EXPECT_TRUE(files[i]->written().is_not_a_date_time()) << order[i];

  halvio::app::sortFiles(files, false);
  order = names(files);
  // Folders first, then names without regard to case.
  EXPECT_EQ(order[0], "Folder");
  EXPECT_EQ(order[1], "past");
  EXPECT_EQ(order[order.size() - 1], "unset.txt");
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i]->isFolder() != files[i - 1]->isFolder()) continue;
    EXPECT_FALSE(halvio::app::nameLess(order[i], order[i - 1])) << order[i];
  }
}

// By name as file managers sort: case does not count ("This is..." after
// "file-0001"), accented capitals fold too (then by code point), and names that differ only in
// case keep one order (byte order) whatever order they came in.
TEST(SortFiles, ByNameIgnoresCaseWithAStableTiebreak) {
  const ptime day(boost::gregorian::date(2024, 3, 1));
  const std::vector<std::string> expected = {"docs",      "Photos",   "file-0001", "README.TXT", "readme.txt",
                                             "This is a note.txt", "zebra.txt", "Ünïcødé ñame €.txt"};
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<boost::shared_ptr<File>> files;
    std::vector<std::string> input = {"zebra.txt", "readme.txt", "This is a note.txt", "Photos",
                                      "file-0001", "Ünïcødé ñame €.txt", "docs",  "README.TXT"};
    if (reversed) std::reverse(input.begin(), input.end());
    for (const std::string& name : input)
      files.push_back(entry(name.c_str(), name == "Photos" || name == "docs", day));
    halvio::app::sortFiles(files, false);
    EXPECT_EQ(names(files), expected);
  }
  EXPECT_TRUE(halvio::app::nameLess("apple", "Banana"));
  EXPECT_TRUE(halvio::app::nameLess("École", "éCOLES"));
  EXPECT_TRUE(halvio::app::nameLess("ABC", "abc"));
  EXPECT_FALSE(halvio::app::nameLess("abc", "ABC"));
  EXPECT_FALSE(halvio::app::nameLess("same", "same"));
}

TEST(WriteTimeKey, OrdersRealTimesBetweenTheSpecialValues) {
  const ptime real(boost::gregorian::date(9999, 12, 31), boost::posix_time::hours(23));
  const ptime first(boost::gregorian::date(1400, 1, 1));
  EXPECT_LT(halvio::app::writeTimeKey(ptime(boost::posix_time::neg_infin)), halvio::app::writeTimeKey(first));
  EXPECT_LT(halvio::app::writeTimeKey(first), halvio::app::writeTimeKey(real));
  EXPECT_LT(halvio::app::writeTimeKey(real), halvio::app::writeTimeKey(ptime()));
  EXPECT_LT(halvio::app::writeTimeKey(ptime()), halvio::app::writeTimeKey(ptime(boost::posix_time::pos_infin)));
}

// A file row in a wide window: the type icon on the row's own ground (no
// black box), the date beside the size, not at the far edge.
TEST(FileRow, TheIconHasNoBlackBoxAndTheDateSitsBesideTheSize) {
  qtApp();
  QListView view;
  halvio::kit::SnapshotModel model;
  halvio::kit::TableRow row;
  row.text = "plan.txt";
  row.icon = halvio::kit::iconForName("plan.txt");
  row.tag = QVariantMap{{"size", "28 bytes"}, {"date", "2024-Jan-05 13:00:00"}, {"cached", false}};
  model.setRows({row});
  view.setModel(&model);
  view.setItemDelegate(new halvio::app::FileCellDelegate(&view));
  view.resize(1200, 120);
  view.show();
  processFor(20);
  const QRect rect = view.visualRect(model.index(0));
  const QImage shot = view.viewport()->grab().toImage();
  // The picture's place is 64 x 43 at the row's left; its corners show the row.
  const QPoint corner(rect.left() + 9, rect.top() + (rect.height() - 8 - 43) / 2 + 5);
  EXPECT_GT(QColor(shot.pixel(corner)).lightness(), 200) << "no black box behind the icon";
  QPointF size, date;
  for (const DrawnText& text : drawnTextsAt(view.viewport())) {
    if (text.text == "28 bytes") size = text.at;
    if (text.text == "2024-Jan-05 13:00:00") date = text.at;
  }
  ASSERT_FALSE(date.isNull()) << "the date is drawn";
  EXPECT_GT(date.x(), size.x());
  EXPECT_LT(date.x() - size.x(), 150) << "beside the size, not at the far edge of a 1200 wide row";
  saveScreenshot(&view, "file-row-wide");
}

}  // namespace
}  // namespace halvio::test
