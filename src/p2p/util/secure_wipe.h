#pragma once

#include <string>

// Overwrites the text's bytes with zeros (a write the compiler keeps) and
// empties it. For texts that held a password or were built from one.
void secure_wipe(std::string& text);
