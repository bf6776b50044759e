#include "model/media_pairing.h"

#include <algorithm>
#include <memory>

#include "model/file.h"
#include "model/name_order.h"

namespace {

// What a lookup compares: the container flag, then the title bytes.
struct MediaKey {
  bool container;
  const std::string& title;
};

MediaKey keyOf(const std::unique_ptr<UPnP::Item>& item) { return MediaKey{item->isContainer(), item->title}; }

bool keyLess(const MediaKey& a, const MediaKey& b) {
  if (a.container != b.container) return a.container;  // containers first
  return bytesLess(a.title, b.title);
}

struct CandidateLess {
  bool operator()(const std::unique_ptr<UPnP::Item>& a, const std::unique_ptr<UPnP::Item>& b) const {
    return keyLess(keyOf(a), keyOf(b));
  }
  bool operator()(const std::unique_ptr<UPnP::Item>& a, const MediaKey& b) const { return keyLess(keyOf(a), b); }
  bool operator()(const MediaKey& a, const std::unique_ptr<UPnP::Item>& b) const { return keyLess(a, keyOf(b)); }
};

bool matches(const File& child, const UPnP::Item& candidate) {
  if (child.isFolder()) return true;
  return !candidate.resources.empty() &&
         candidate.resources.front().size == static_cast<std::int64_t>(child.size());
}

// Looks up the run of candidates with the key, gives the child the first one
// that fits and removes that one only: the others of the run stay for the
// children whose size they have ("song.txt" beside "song.wav", or a phone's
// "IMG_0001.JPG" beside its "IMG_0001.MOV", both titled by the stem). True
// when the child was paired.
bool tryKey(File& child, const std::string& text, UPnP::ItemList& candidates) {
  const MediaKey key{child.isFolder(), text};
  auto run = std::equal_range(candidates.begin(), candidates.end(), key, CandidateLess());
  for (auto it = run.first; it != run.second; ++it) {
    if (matches(child, **it)) {
      child.setUpnpItem(**it);
      candidates.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string mediaStem(const std::string& name) {
  if (name == "." || name == "..") return name;
  const std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  return name.substr(0, dot);
}

void sortMediaCandidates(UPnP::ItemList& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), CandidateLess());
}

void pairWithMediaObjects(const FileSet& children, UPnP::ItemList& candidates) {
  for (const auto& child : children) {
    if (candidates.empty()) return;
    if (tryKey(*child, mediaStem(child->name()), candidates)) continue;
    tryKey(*child, child->name(), candidates);
  }
}
