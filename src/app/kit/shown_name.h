#pragma once

#include <QString>
#include <string>

namespace halvio::kit {

// A name that came from a device, the cloud or the local disk (a device's
// alias, a share, a file or folder, a media title, a local path), or a text
// that quotes one (a cause from the core), as every row, title, alert,
// chooser, tip and line on standard error shows it: on one line and one to
// one. Its control characters, line separators and bytes that are not UTF-8
// are written as %XX, as halvio-core prints them (printableText), and a '%'
// that would read as such an escape (one followed by two hexadecimal
// digits) is written as %25, so "cr%0DFAKE.txt" shows as "cr%250DFAKE.txt"
// and a name ending in a carriage return as "cr%0DFAKE.txt"; decoding every
// %XX gives the name back. Any other '%' ("100% done") and letters of any
// script stay as they are; a null QString stays null.
//
// Escape once, where the name enters the text that is shown: shown text
// given to shownName again changes (its %XX become %25XX). The toolkit
// escapes the fields that hold a bare name (a screen's title, a row's
// text, an alert's title); a sentence made with names (a row's detail, an
// alert's message, a status) is shown as given.
QString shownName(const std::string& name);
QString shownName(const QString& name);

}  // namespace halvio::kit
