/*
 * Turns a try number into its transport and route, picks the next number to run, and converts a
 * connection spec to text and back. Nothing is remembered between calls: the options are read each
 * time, so a change during a sequence affects the tries that remain.
 */
#include "p2p/core/p2p_conn_tries.h"

#include <cstdlib>

#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/util/proxy.h"

namespace {

constexpr int kFamily1Mask = 0x52;  // tries 1, 4, 6
// Left open are 0, 2, 3, 5 and 7 for family 1 and 1, 2, 4 and 6 for family 2. Try 2 is in neither
// mask; its transport follows the method type.
constexpr int kFamily2Mask = 0xA9;  // tries 0, 3, 5, 7 (7 asked for by itself is kept)

bool all_digits(const std::string& text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// With pref_lan set and method type 2, try 0 is TCP LAN, try 1 UDP LAN (both method 2) and try 2
// UDP WAN (method 1).
p2p_try_kind p2p_try_kind_of(p2p_context* context, int conn_try) {
  const bool prefer_lan = context->options.pref_lan_conn_method.load() != 0;
  const bool udp_type = context->options.connection_method_type.load() == 2;
  p2p_try_kind kind;
  switch (conn_try) {
    case 0:
      kind.transport = P2P_TCP;
      kind.direct = prefer_lan;
      kind.method = kind.direct ? 2 : 0;
      break;
    case 1:
      kind.transport = P2P_UDP;
      kind.direct = prefer_lan && udp_type;
      kind.method = kind.direct ? 2 : 1;
      break;
    case 2:
      kind.transport = udp_type ? P2P_UDP : P2P_TCP;
      kind.direct = !prefer_lan;
      // The transport values 0 and 1 equal the method numbers of internet TCP and UDP, so they are
      // used as they are.
      kind.method = kind.direct ? 2 : kind.transport;
      break;
    case 3:
      kind.method = 3;
      break;
    case 4:
    case 6:
      kind.transport = P2P_UDP;
      kind.relayed = true;
      kind.method = 4;
      break;
    default:  // 5, 7
      kind.transport = P2P_TCP;
      kind.relayed = true;
      kind.method = 5;
      break;
  }
  return kind;
}

int p2p_next_try(p2p_context* context, int conn_try, bool response, int family) {
  if (conn_try == P2P_LAST_TRY) return conn_try;
  // A negative number would be an undefined shift count below.
  if (conn_try < 0) conn_try = 0;
  if (proxy_in_use() && !response) {
    if (conn_try < 2) {
      conn_try = 2;
    } else if (conn_try < 4) {
      conn_try = 4;
    }
  }
  if (family == 0) family = context->options.connection_method_type.load();
  // Masks only take tries away. With an option mask of 0 and family 1, a start at 4 finds bit 4
  // set in 0x52 and bit 5 clear, and returns 5.
  int mask = context->options.connection_try_mask.load();
  if (family == 1) mask |= kFamily1Mask;
  if (family == 2) mask |= kFamily2Mask;
  while (conn_try < P2P_TRY_COUNT && (mask & (1 << conn_try)) != 0) ++conn_try;
  return conn_try;
}

std::string p2p_try_words(p2p_context* context, int conn_try, int dir) {
  const p2p_try_kind kind = p2p_try_kind_of(context, conn_try);
  std::string words = kind.transport == P2P_UDP ? "UDP" : "TCP";
  words += kind.direct ? " LAN" : kind.relayed ? " relayed" : " WAN";
  words += dir == 0 ? " forward" : " reverse";
  return words;
}

std::string p2p_conn_spec_text(const p2p_conn_spec& spec) {
  return spec.connection + P2P_CONN_SPEC_SEPARATOR + std::to_string(spec.conn_try) + P2P_CONN_SPEC_SEPARATOR +
         std::to_string(spec.dir) + P2P_CONN_SPEC_SEPARATOR + std::to_string(spec.transport);
}

std::optional<p2p_conn_spec> p2p_conn_spec_parse(const std::string& text) {
  std::string parts[4];
  std::size_t at = 0;
  // The first three parts must end at a "#", the fourth takes the rest. "12#2#0" fails at the
  // third part; "12#2#0#0" gives connection 12, try 2, direction 0, TCP.
  for (int i = 0; i < 4; ++i) {
    const std::size_t end = i < 3 ? text.find('#', at) : text.size();
    if (end == std::string::npos) return std::nullopt;
    parts[i] = text.substr(at, end - at);
    at = end + 1;
  }
  if (parts[3].find('#') != std::string::npos) return std::nullopt;
  if (!all_digits(parts[0], 19) || !all_digits(parts[1], 1) || !all_digits(parts[2], 1) ||
      !all_digits(parts[3], 1))
    return std::nullopt;
  p2p_conn_spec spec;
  spec.connection = parts[0];
  spec.conn_try = parts[1][0] - '0';
  spec.dir = parts[2][0] - '0';
  spec.transport = parts[3][0] - '0';
  // Single digits cannot be negative, so only the upper bounds are left to check, such as a try of
  // 8 or 9.
  if (spec.conn_try > P2P_LAST_TRY || spec.dir > 1 || spec.transport > 1) return std::nullopt;
  return spec;
}
