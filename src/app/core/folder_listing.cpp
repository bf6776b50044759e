#include "app/core/folder_listing.h"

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

boost::shared_ptr<File> findChild(const FolderListing& listing, const std::string& name) {
  for (const auto& child : listing.children)
    if (child->name() == name) return child;
  return {};
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}
