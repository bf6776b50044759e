#pragma once

#include <chrono>
#include <string>

#include "cloud/http_options.h"

// The check of a device at an address has this long in all (the connect to
// its port 10000 and both requests), whatever the caller's own limit: a
// host there that is silent or trickles costs a connect this much.
constexpr std::chrono::milliseconds kLocalCheckLimit{2000};

// True when a TCP connection to port 10000 of address (a numeric IPv4 or IPv6
// address, the latter with an optional "%" scope) completes within
// kLocalCheckLimit; nothing is sent. Throws std::invalid_argument for an
// address that is not numeric.
bool probeDevice(const std::string& address);

// True when address reaches the device with this serial number: its port 10000
// answers, and its "nasService.xml" names the serial (exactly), or, when that
// document is missing (404), its "check_serial" accepts it. Every failure is
// the answer false; nothing is thrown or logged. The whole check ends within
// kLocalCheckLimit (each request also within options.timeout); a reply
// head or body over 8 KiB (a description is about a hundred bytes) fails
// it. Nothing goes to the host before its port 10000 has named the serial.
// why, when given, receives the cause of a false answer in words
// ("connection refused", "no answer within 2 s", "another device answers
// there", the request's error); it is left as it was for true.
bool checkLocalDevice(const std::string& serial, const std::string& address,
                      const halvio::HttpOptions& options = halvio::HttpOptions(), std::string* why = nullptr);

// What a caller of checkLocalDevice waits for while it runs, in words a line
// can end with: "the device's answer at 127.0.0.2:10000 (the check of its
// serial)".
std::string localCheckWaitText(const std::string& address);
