#pragma once

#include <QString>

namespace halvio::kit {

// The program's names, given once at start before any window exists: its
// name "halvio" (what it is run as; the settings and data folders follow
// it) and the name the user sees, "Halvio". A window without a title of its
// own (an alert that only asks a question) is titled with the latter, and
// the desktop shows it beside every other window's title, as
// windowTitleAsShown says; without it Qt falls back on the program's name.
void nameApplication();

// What the desktop's title bar shows for a window titled title: the name the
// user sees for an empty title, title followed by " — " and that name
// otherwise, title alone when it ends with that name already (the main
// window) or no such name was given.
QString windowTitleAsShown(const QString& title);

}  // namespace halvio::kit
