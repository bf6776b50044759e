#include "app/core/folder_listing.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <cstdint>
#include <future>
#include <memory>
#include <sstream>
#include <utility>

#include "app/core/step_report.h"
#include "app/core/stop_request.h"
#include "model/device.h"
#include "model/file.h"
#include "model/media_server_client.h"
#include "platform/seconds_text.h"
#include "smb/smb_error.h"

namespace {

// What a listing callback hands to the waiting thread: plain values only, so
// no exception object is shared between the two threads.
struct Answer {
  FolderListing listing;
  std::string error;  // empty: success
};

}  // namespace

FolderListing listFolder(const boost::shared_ptr<File>& folder, bool online,
                         std::chrono::milliseconds timeout, StopRequest* stop) {
  // The callbacks run on the device's listing queue; the promise hands their
  // result over. Only the first callback counts (the listing calls one).
  auto done = std::make_shared<std::promise<Answer>>();
  auto answered = std::make_shared<std::once_flag>();
  std::future<Answer> result = done->get_future();
  folder->requestChildren(
      online,
      [done, answered](bool listedOnline, FileSet& files, std::exception* error) {
        std::call_once(*answered, [&] {
          Answer answer;
          if (error) {
            answer.error = error->what();
            if (answer.error.empty()) answer.error = "the listing failed without a message";
          } else {
            answer.listing.online = listedOnline;
            answer.listing.children.assign(files.begin(), files.end());
          }
          done->set_value(std::move(answer));
        });
      },
      [done, answered](const com_tobrant::SMBError& error) {
        std::call_once(*answered, [&] {
          std::ostringstream text;
          text << error.what() << " (SMB status 0x" << std::hex << error.code() << ")";
          Answer answer;
          answer.error = text.str();
          done->set_value(std::move(answer));
        });
      });
  // The pairing with a media server follows the SMB listing within a bound
  // of its own (it gives up, and says why, rather than fail the listing):
  // the wait leaves room for both, and a moment for the answer to arrive.
  const boost::shared_ptr<Device> device = folder->device();
  auto wait = timeout;
  if (online && device && device->hasMediaServer())
    wait += MediaServerClient::exchangeLimit() + std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (stop && stop->requested()) throw StopRequested{stop->signal()};
    if (std::chrono::steady_clock::now() >= deadline)
      throw StepFailed(online ? "no listing came from the device within " + halvio::secondsText(timeout) +
                                    " s (is it connected?)"
                              : "the offline listing did not come within " + halvio::secondsText(timeout) + " s");
  }
  Answer answer = result.get();
  if (!answer.error.empty()) throw StepFailed(answer.error);
  return std::move(answer.listing);
}

namespace {

// The code point at text[at] and its length; a byte that does not start
// well-formed UTF-8 stands for itself (length 1, its value above any
// character, so that it only matches itself).
std::pair<std::uint32_t, std::size_t> codePointAt(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead < 0x80                    ? 1
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 1) return {lead, 1};
  if (length == 0 || at + length > text.size()) return {0x110000u + lead, 1};
  std::uint32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0x110000u + lead, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, length};
}

// The same without regard to case as the device's SMB server compares
// names: character by character, each taken in upper case (Unicode's simple
// case mapping: "été" is "Été", "ΣΟΦΊΑ" is "σοφία").
bool sameIgnoringCase(const std::string& a, const std::string& b) {
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = codePointAt(a, i), y = codePointAt(b, j);
    i += x.second;
    j += y.second;
    if (x.first == y.first) continue;
    if (x.first >= 0x110000u || y.first >= 0x110000u) return false;
    if (!unicode) {
      if (x.first >= 0x80 || y.first >= 0x80 ||
          std::toupper(static_cast<int>(x.first)) != std::toupper(static_cast<int>(y.first)))
        return false;
      continue;
    }
    if (::towupper_l(static_cast<wint_t>(x.first), unicode) !=
        ::towupper_l(static_cast<wint_t>(y.first), unicode))
      return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

std::vector<std::size_t> matchingNames(const std::vector<std::string>& names, const std::string& wanted) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == wanted) return {i};
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (sameIgnoringCase(names[i], wanted)) found.push_back(i);
  return found;
}

std::size_t matchName(const std::vector<std::string>& names, const std::string& wanted) {
  const std::vector<std::size_t> found = matchingNames(names, wanted);
  return found.size() == 1 ? found.front() : std::string::npos;
}

std::string ambiguityText(const std::vector<std::string>& names, const std::vector<std::size_t>& matches) {
  std::string text;
  for (std::size_t i = 0; i < matches.size(); ++i)
    text += std::string(i == 0                    ? ""
                        : i + 1 == matches.size() ? " and "
                                                  : ", ") +
            "\"" + names[matches[i]] + "\"";
  return text;
}

boost::shared_ptr<File> findChild(const FolderListing& listing, const std::string& name,
                                  std::string* ambiguous) {
  std::vector<std::string> names;
  for (const auto& child : listing.children) names.push_back(child->name());
  const std::vector<std::size_t> found = matchingNames(names, name);
  if (found.size() > 1 && ambiguous) *ambiguous = ambiguityText(names, found);
  return found.size() == 1 ? listing.children[found.front()] : boost::shared_ptr<File>();
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}
