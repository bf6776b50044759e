/*
 * Trims a status message at both ends; blanks between words stay.
 */
#include <string>

namespace UPnP {
namespace detail {

std::string reasonPhrase(const std::string& statusMessage) {
  const char* blanks = " \t\r\n";
  const std::size_t begin = statusMessage.find_first_not_of(blanks);
  // Empty or all blank: substr at npos would throw std::out_of_range.
  if (begin == std::string::npos) return std::string();
  return statusMessage.substr(begin, statusMessage.find_last_not_of(blanks) - begin + 1);
}

}  // namespace detail
}  // namespace UPnP
