#pragma once

#include <string>

// The identifier that names this node in the peer network: upper-case UUID
// text ("8-4-4-4-12" hexadecimal digits), stable for this installation's
// machine and particular to this application. On Linux it is derived from the
// machine identifier (/etc/machine-id) with a keyed hash, so the machine's own
// identifier is never sent out. Empty when the machine has none.
std::string deviceIdentifier();

// The same derivation from a given machine identifier text (32 hexadecimal
// digits, surrounding white space ignored); empty when the text is not one.
std::string deviceIdentifierFrom(const std::string& machine_id);
