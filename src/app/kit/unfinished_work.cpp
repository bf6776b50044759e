/*
 * Keeps two lists for the whole process, the running work by owner and the watchers to tell about
 * it. Setting or clearing work changes the first list, then announce() calls the watchers.
 * Descriptions are not stored as text: unfinishedWork() asks for them anew each time.
 */
#include "app/kit/unfinished_work.h"

#include <QObject>
#include <QPointer>
#include <algorithm>
#include <utility>
#include <vector>

namespace halvio::kit {
namespace {

struct Work {
  // Compared by address only. By the time destroyed is emitted the QPointer is already null, so
  // the clear made from that signal could not find its entry through alive.
  QObject* owner;
  QPointer<QObject> alive;
  std::function<QString()> describe;
};

std::vector<Work>& works() {
  static std::vector<Work> all;
  return all;
}

struct Watcher {
  QPointer<QObject> context;
  std::function<void()> changed;
};

std::vector<Watcher>& watchers() {
  static std::vector<Watcher> all;
  return all;
}

void announce() {
  std::vector<Watcher>& all = watchers();
  all.erase(std::remove_if(all.begin(), all.end(), [](const Watcher& w) { return !w.context; }), all.end());
  // A watcher may add or end watchers: each of those now is called once.
  const std::vector<Watcher> now = all;
  for (const Watcher& watcher : now)
    if (watcher.context) watcher.changed();
}

}  // namespace

void setUnfinishedWork(QObject* owner, std::function<QString()> describe) {
  bool known = false;
  for (Work& work : works())
    if (work.owner == owner) {
      // Replaced in place, so an update keeps the work's position and the oldest-first order
      // holds.
      work.describe = std::move(describe);
      known = true;
      break;
    }
  if (!known) {
    works().push_back({owner, owner, std::move(describe)});
    QObject::connect(owner, &QObject::destroyed, [owner] { clearUnfinishedWork(owner); });
  }
  announce();
}

void clearUnfinishedWork(QObject* owner) {
  std::vector<Work>& all = works();
  for (auto it = all.begin(); it != all.end(); ++it)
    if (it->owner == owner) {
      all.erase(it);
      announce();
      return;
    }
}

void watchUnfinishedWork(QObject* context, std::function<void()> changed) {
  watchers().push_back({context, std::move(changed)});
}

QStringList unfinishedWork() {
  QStringList lines;
  // describe runs while the list is being walked, so it must not set or clear work itself.
  for (const Work& work : works())
    if (work.alive && work.describe) lines << work.describe();
  return lines;
}

}  // namespace halvio::kit
