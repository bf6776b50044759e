#pragma once

#include <QString>
#include <string>

namespace halvio::kit {

// A name that came from a device, the cloud or the local disk (a device's
// alias, a share, a file or folder, a media title, a local path), or a text
// that quotes one (a cause from the core), as every row, title, alert,
// chooser, tip and line on standard error shows it: on one line and one to
// one. What printableText's table escapes (control characters, line
// separators, invisible and direction characters, space characters at an
// edge or in a run, bytes that are not UTF-8) is written as %XX, as
// halvio-core prints it, and a '%'
// that would read as such an escape (one followed by two hexadecimal
// digits) is written as %25, so "cr%0DFAKE.txt" shows as "cr%250DFAKE.txt"
// and a name ending in a carriage return as "cr%0DFAKE.txt"; decoding every
// %XX gives the name back. Any other '%' ("100% done") and letters of any
// script stay as they are; a null QString stays null. A QString is read as
// nameBytes reads it.
//
// Escape once, where the name enters the text that is shown: shown text
// given to shownName again changes (its %XX become %25XX). The toolkit
// escapes the fields that hold a bare name (a screen's title, a row's
// text, an alert's title); a sentence made with names (a row's detail, an
// alert's message, a status) is shown as given.
QString shownName(const std::string& name);
QString shownName(const QString& name);

// A name's bytes as the toolkit's text, without loss: well-formed UTF-8 as
// its characters, and each other byte (a byte of Latin-1, the three-byte form
// of a device's lone UTF-16 surrogate) as the unpaired surrogate U+DC80 to
// U+DCFF that stands for it, so that two names never become one text (as
// they would with U+FFFD for each). nameBytes gives the bytes back, and
// shownName of the text shows them as %XX. Any thread.
QString nameText(const std::string& name);
std::string nameBytes(const QString& text);

// A text for a tool tip (which the toolkit reads as markup wherever it might
// be some) shown as the very text: a name with "<b>" in it shows the "<b>",
// never bold type. Text that cannot read as markup is returned as it is.
QString plainToolTip(const QString& text);

}  // namespace halvio::kit
