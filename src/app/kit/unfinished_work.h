#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QObject;

namespace halvio::kit {

// Work running for the user that ending it would throw away (an upload):
// while it runs, its owner keeps a description here ("\"big.bin\" to Home
// NAS, 45 % done"), and whatever would end it (closing the window, quitting)
// asks the user first. The owner's end removes it. GUI thread only.
// Setting it again for the same owner tells the watchers that what it
// describes changed (how far it got).
void setUnfinishedWork(QObject* owner, std::function<QString()> describe);
void clearUnfinishedWork(QObject* owner);
// The descriptions of the work running now, oldest first.
QStringList unfinishedWork();
// Calls changed after each set or clear, for as long as context lives (a
// question about the work follows it).
void watchUnfinishedWork(QObject* context, std::function<void()> changed);

}  // namespace halvio::kit
