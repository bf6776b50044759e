#pragma once

#include <string>

// The one place where URLs are taken apart and put together. A URL is handled as
// six byte strings (UTF-8), always in this order: scheme, user, password, host,
// port, path. User, password and path are held decoded and travel
// percent-encoded; scheme, host and port are never encoded or decoded; the path
// is held without its leading '/'.
//
// Stateless: every operation is static and may run on any thread. Nothing throws
// except std::bad_alloc.
class Url {
 public:
  // Splits url into its parts. An output is assigned only when its part is
  // present; an absent part leaves the output as it was (callers pass empty
  // strings). The host is always assigned, possibly empty. The user information
  // ends at the first '@' of the authority (the text before the first '/' after
  // the scheme); an '@' in the path is part of the path. The host part is split
  // at its first ':' (address literals in brackets are not recognised). A query
  // or fragment stays part of the path. Returns true when the URL has a path part
  // (a '/' after the host), even an empty one.
  static bool parse(const std::string& url, std::string& scheme, std::string& user, std::string& password,
                    std::string& host, std::string& port, std::string& path);

  // Puts the parts together: "scheme://" (only for a non-empty scheme), the
  // encoded user with ":" and the encoded password (a password without a user is
  // dropped) and "@", the host, ":port" when a port is given, and "/" with the
  // segment-wise encoded path when a path is given.
  static std::string compose(const std::string& scheme, const std::string& user, const std::string& password,
                             const std::string& host, const std::string& port, const std::string& path);

  // Percent-encodes every byte except A-Z, a-z, 0-9, '-', '.', '_' and '~'
  // (so '/' and every byte from 0x80 up are encoded), with upper-case hex digits.
  static std::string encode(const std::string& text);

  // Encodes each '/'-separated segment of path; empty segments inside and at the
  // end survive, a run of leading slashes becomes one '/'.
  static std::string encodePath(const std::string& path);

  // Turns every "%XY" with two hex digits (either case) into its byte; a '%' not
  // followed by two hex digits is copied as it stands, '+' stays '+'. The bytes
  // are not validated: "%00" gives a zero byte.
  static std::string decode(const std::string& text);

  // Appends one encoded path element (a '/' inside name becomes "%2F") to url,
  // with a '/' in between unless url already ends with one. Returns url.
  static std::string& appendSegment(std::string& url, const std::string& name);
};
