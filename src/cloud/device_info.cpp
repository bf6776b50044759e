/*
 * Turns firmware text into three numbers, keeps the LAN address marker and decides whether a
 * device counts as a router. That decision uses the model first and the parsed major number
 * second, so what setFirmwareVersion stores can change it.
 */
#include "cloud/device_info.h"

#include <cctype>
#include <stdexcept>
#include <vector>

namespace {

// Model identifiers of the maker's routers with attached storage.
const char* const kRouterModels[] = {"router", "HR1100", "HR1200", "HR1300", "HR1750", "HR1900",
                                     "HR2100", "HR2400", "HR3200", "HRX10",  "HRX20",  "HRM100",
                                     "HRM200", "HRM300", "HRA500"};

bool equalsIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  // Both texts must end together: "HRX100" stops at the end of "HRX10" with one character left and
  // does not match.
  return i == a.size() && b[i] == '\0';
}

std::int32_t parsePiece(const std::string& piece) {
  // Nine digits at most keeps the value within 32 bits: 999999999 fits, while ten digits could
  // exceed 2147483647.
  if (piece.empty() || piece.size() > 9 || piece.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("firmware version");
  return static_cast<std::int32_t>(std::stol(piece));
}

}  // namespace

bool DeviceInfo::getLocalAddress(std::string& out) const {
  if (lanAddress == "-1") return false;
  out = lanAddress;
  return true;
}

void DeviceInfo::resetLocalAddress() { lanAddress = "-1"; }

void DeviceInfo::setFirmwareVersion(const std::string& text) {
  std::size_t start = text.find_first_of("0123456789");
  if (start == std::string::npos) throw std::invalid_argument("firmware version");
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = start; i <= text.size(); ++i) {
    // The extra turn past the end acts as a separator and stores the last piece. "V6.2.4-T200"
    // gives 6, 2, 4 and T200, of which the last is never parsed.
    char c = i < text.size() ? text[i] : '.';
    if (c == '.' || c == '-' || c == ' ') {
      // Separators in a row add no empty piece.
      if (!current.empty()) pieces.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  std::int32_t* targets[] = {&firmware.major, &firmware.minor, &firmware.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= pieces.size()) throw std::invalid_argument("firmware version");
    *targets[i] = parsePiece(pieces[i]);
  }
}

bool isRouterModel(const DeviceInfo& info) {
  for (const char* model : kRouterModels)
    if (equalsIgnoringCase(info.model, model)) return true;
  return info.firmware.major == 1;
}
