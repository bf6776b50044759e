#include "app/core/folder_listing.h"

#include <cctype>
#include <future>
#include <memory>
#include <sstream>

#include "app/core/step_report.h"
#include "app/core/stop_request.h"
#include "model/file.h"
#include "smb/smb_error.h"

namespace {

// What a listing callback hands to the waiting thread: plain values only, so
// no exception object is shared between the two threads.
struct Answer {
  FolderListing listing;
  std::string error;  // empty: success
};

}  // namespace

FolderListing listFolder(const boost::shared_ptr<File>& folder, bool online, std::chrono::milliseconds timeout,
                         StopRequest* stop) {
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (stop && stop->requested()) throw StopRequested{stop->signal()};
    if (std::chrono::steady_clock::now() >= deadline)
      throw StepFailed("no answer within " + std::to_string(timeout.count() / 1000) + " s" +
                       (online ? " (is the device connected?)" : ""));
  }
  Answer answer = result.get();
  if (!answer.error.empty()) throw StepFailed(answer.error);
  return std::move(answer.listing);
}

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && !(x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y))) return false;
  }
  return true;
}

}  // namespace

std::size_t matchName(const std::vector<std::string>& names, const std::string& wanted) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == wanted) return i;
  std::size_t found = std::string::npos;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!sameIgnoringCase(names[i], wanted)) continue;
    if (found != std::string::npos) return std::string::npos;  // which one is meant is not known
    found = i;
  }
  return found;
}

boost::shared_ptr<File> findChild(const FolderListing& listing, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& child : listing.children) names.push_back(child->name());
  const std::size_t at = matchName(names, name);
  return at == std::string::npos ? boost::shared_ptr<File>() : listing.children[at];
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}
