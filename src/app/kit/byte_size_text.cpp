#include "app/kit/byte_size_text.h"

namespace halvio::kit {

QString byteSizeText(std::uint64_t bytes) {
  if (bytes < 1000) return QStringLiteral("%1 bytes").arg(bytes);
  static const struct {
    std::uint64_t size;
    const char* unit;
  } kUnits[] = {{1000u, "kB"}, {1000000u, "MB"}, {1000000000u, "GB"}};
  // In whole tenths of the unit, halves rounded up, in integers (no binary
  // fraction decides a boundary); a value that rounds to 1000.0 takes the
  // next unit (999,950 bytes is "1.0 MB"), GB goes on above.
  unsigned __int128 tenths = 0;
  const char* unit = nullptr;
  for (const auto& u : kUnits) {
    tenths = (static_cast<unsigned __int128>(bytes) * 10 + u.size / 2) / u.size;
    unit = u.unit;
    if (tenths < 10000) break;
  }
  const auto whole = static_cast<std::uint64_t>(tenths / 10);
  const auto tenth = static_cast<unsigned>(tenths % 10);
  return QStringLiteral("%1.%2 %3").arg(whole).arg(tenth).arg(QLatin1String(unit));
}

}  // namespace halvio::kit
