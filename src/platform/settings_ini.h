#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvio {

// The value of key among the general keys of an INI text (those of every
// "[General]" section, in any letter case, and those before the first
// section), read as the application reads its settings file: with Qt's
// QSettings in its INI format, the value then taken as text (its settings
// store, FileSettingsStore). halvio-core reads the same file with this, so
// that both programs read every file alike. What QSettings does:
//  - A line ends at a line break outside double quotes: a quoted part goes on
//    over line breaks, a backslash takes the next byte (a line break too)
//    into the line, and ';' outside quotes starts a comment up to the line's
//    end. Blanks, tabs and line breaks before a line are skipped; a UTF-8
//    byte order mark at the start of the file too.
//  - A line that starts with '[' names a section (up to its first ']').
//  - A key is what comes before the line's first '=' outside quotes,
//    without the white space around it, '\' read as '/', "%XX" and
//    "%UXXXX" as the character of that hexadecimal number; letter case
//    counts. When a key appears more than once, the last one counts.
//  - A value: blanks and tabs before it are skipped and after it dropped
//    unless a part of it was quoted; double quotes are removed, blanks and
//    tabs after a closing quote skipped; backslash escapes \a \b \f \n \r \t
//    \v \" \' \? \\, \xHEX... and \OCTAL... (one UTF-16 unit each), a
//    backslash before a line break joins the lines; any other escaped byte
//    is dropped. A comma outside quotes makes a list, read as its items
//    joined by ','. The bytes between escapes and quotes are UTF-8, decoded
//    as one stream: each byte that starts no valid sequence gives U+FFFD, a
//    sequence cut short at the value's end is dropped, and a byte order mark
//    decoded first is dropped.
//  - A value (or list item) that starts with '@' is a typed value:
//    "@@text" is "@text", "@String(text)" is text, "@ByteArray(bytes)" the
//    bytes as UTF-8; a serialised value ("@Variant(...)", "@DateTime(...)")
//    and a geometry ("@Rect(x y w h)", "@Size(w h)", "@Point(x y)") or
//    "@Invalid()" are empty text. (A serialised value that holds text is read
//    as empty here and as its text by the application: the application never
//    writes one.)
// The result is UTF-8; a lone UTF-16 surrogate (from an escape) becomes '?'.
// Nothing when the key is absent. Any thread.
std::optional<std::string> iniGeneralValue(std::string_view data, std::string_view key);

}  // namespace halvio
