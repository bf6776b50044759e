#pragma once

#include <optional>
#include <string>

#include "p2p/core/p2p_context.h"

// The control-server protocol: two persistent HTTP/1.1 connections to the
// control server (the control channel and the event channel), each registered
// with the user's credentials, the requests sent on them and the dispatcher of
// the commands an event poll returns.
//
// The channel carries the SHA-1 digest of the password over plain HTTP: that
// is what the service speaks. Neither the password, its digest nor the
// registration string is ever written to the log.

// The time one whole exchange with the control server may take: the
// context's request_limit_ms, else the process-wide request time-out. Once
// the session stops, the stop bounds its own exchanges: together they have
// p2p_stop_exchanges_ms() from the first of them.
int p2p_request_limit_ms(p2p_context* context);
// What a stop's own exchanges have together: p2p_timing().stop_exchanges_ms
// (5 s), or SOCK_AFTER_STOP_MS once the program gave up its exchanges (a
// signal, a failed step), so that a stop's unregister to a server that does
// not answer ends within a second then.
int p2p_stop_exchanges_ms();

// Stores the channel's socket: -1 marks it closed, else open with the time.
void p2p_mark_channel(p2p_context* context, int channel, int fd);
void p2p_touch_channel(p2p_context* context, int channel);
// Opens the channel and registers (re_register: command 11, else 1): the
// connect and the request have p2p_request_limit_ms together (and no more
// than what is left of the caller's sock_exchange_scope), and the session's
// stop (or the program's) ends them within 100 ms.
// 0; -1 cannot connect; -2 not accepted; -4 local address not readable.
int p2p_register(p2p_context* context, bool re_register, int channel);
// Reopens a closed channel by re-registering; -1 when it was open already.
int p2p_ensure_channel(p2p_context* context, int channel);
// One POST on the channel, the whole of it within p2p_request_limit_ms and
// ended by a stop that comes while it runs; the answer body, or none (the
// channel is then closed). *status (may be null) is above 0 on success, else
// http_post's status.
std::optional<std::string> p2p_raw_post(p2p_context* context, const std::string& body, int* status, int channel);
// A request with recovery: reopen, post, and after a failure re-register (at
// most the configured tries, each after the pause) and post once more; no
// attempt begins after a stop or once the deadline of the caller's
// sock_exchange_scope has passed. None on failure and when drop is set.
// *status (may be null): as p2p_raw_post's, of the last post.
std::optional<std::string> p2p_post(p2p_context* context, const std::string& body, bool drop, int channel,
                                    int* status = nullptr);
std::optional<std::string> p2p_post_control(p2p_context* context, const std::string& body, bool drop);
// Closes the channel; during a stop the control channel first unregisters
// (command 12, the registration string alone), on a new connection when it
// was closed (not after the server ended the session), and
// p2p_sign_out_failure tells how that went.
void p2p_close_channel(p2p_context* context, int channel);
// Closes the channels idle for the idle time or longer.
void p2p_close_idle_channels(p2p_context* context);
// Wakes any thread blocked on a channel's socket (shutdown, no close): the
// first step of every stop; p2p_close_channel closes afterwards.
void p2p_interrupt_channels(p2p_context* context);
// The event poll (command 15) on the event channel: the answer, or none.
std::optional<std::string> p2p_poll_events(p2p_context* context);
// Dispatches every line of a poll answer in order; returns how many lines
// carried a command for this user.
int p2p_dispatch_answer(p2p_context* context, const std::string& answer);
// Asks for the tunnel address (command 6) and configures the adapter.
// 0; -1 no answer (*status, when given: the last post's, as p2p_post's);
// -2 no valid "ip"/"mask"; -3 the adapter refused it.
int p2p_configure_adapter(p2p_context* context, int* status = nullptr);
// Why a request to the control server got no answer, in words, by
// http_post's status: "no whole answer to WHAT within 5 s", ...; a
// connection the system saw fail under it (a reset) with the system's words,
// "no answer to WHAT: Connection reset by peer".
std::string p2p_request_failure(int status, int limit_ms, const std::string& what);
// Reads a tunnel-address answer: "ip" inside 5.0.0.0/8 and "mask" a
// contiguous IPv4 mask, both dotted text. False when either fails.
bool p2p_parse_tunnel_address(const std::string& answer, std::string* ip, std::string* mask);
// The preferred connection try for a peer (command 22); -1 on failure.
int p2p_request_pref_try(p2p_context* context, const char* peer);
// The head of a connection message (8, 9, 13, 18, 20): command, register,
// connection, conn_try, conn_dir, username, peer; the caller appends its keys.
std::string p2p_conn_message(p2p_context* context, int command, int connection, int conn_try, int conn_dir,
                             const char* peer);

// Handles one received command line; returns the command acted upon, or -1
// when the line was dropped (other user, no command, a field failing its
// check, too long).
int p2p_dispatch_command(p2p_context* context, const std::string& line);
// The checks every server command passes before anything acts on it: the
// fields every command reads ("command", "connection", "conn_try",
// "conn_dir") are decimal numbers. The fields of one command (addresses,
// ports, the tunnel address, the cipher) are checked by that command's
// handler against what it lets them hold, so a field another command may
// carry as "-1" never drops a line. Returns the name of the first failing
// field, or null.
const char* p2p_check_command_fields(p2p_context* context, p2p_list* fields);

// Node names "_SUB_" + user + "_" + device.
bool p2p_is_sub_name(const char* name);
std::optional<std::string> p2p_sub_name_user(const char* name);
