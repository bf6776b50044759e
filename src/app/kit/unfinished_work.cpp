#include "app/kit/unfinished_work.h"

#include <QObject>
#include <QPointer>
#include <utility>
#include <vector>

namespace halvio::kit {
namespace {

struct Work {
  QObject* owner;
  QPointer<QObject> alive;
  std::function<QString()> describe;
};

std::vector<Work>& works() {
  static std::vector<Work> all;
  return all;
}

}  // namespace

void setUnfinishedWork(QObject* owner, std::function<QString()> describe) {
  for (Work& work : works())
    if (work.owner == owner) {
      work.describe = std::move(describe);
      return;
    }
  works().push_back({owner, owner, std::move(describe)});
  QObject::connect(owner, &QObject::destroyed, [owner] { clearUnfinishedWork(owner); });
}

void clearUnfinishedWork(QObject* owner) {
  std::vector<Work>& all = works();
  for (auto it = all.begin(); it != all.end(); ++it)
    if (it->owner == owner) {
      all.erase(it);
      return;
    }
}

QStringList unfinishedWork() {
  QStringList lines;
  for (const Work& work : works())
    if (work.alive && work.describe) lines << work.describe();
  return lines;
}

}  // namespace halvio::kit
