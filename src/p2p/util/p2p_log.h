#pragma once

#include <functional>
#include <string>

// The tunnel core's log. Messages carry a numeric level: 0 is the most
// detailed, 2 informational, 3 warnings, 4 errors. A message of level L is
// produced only while the process-wide debug level is L or less (default 5:
// nothing is produced; the manager sets 3).
//
// Every message goes to one sink. Without a sink installed the messages are
// formatted and dropped, so the core writes nothing by itself; the platform
// log (or a test) installs a sink with log_set_sink. Before the sink sees a
// message, passwords are masked (see log_redact), so no log line carries one.
//
// Threads: every function may be called from any thread. The sink is called
// under the log lock, one message at a time; it must not log itself.

// Levels of the core's messages.
enum p2p_log_level : int {
  P2P_LOG_DETAIL = 0,
  P2P_LOG_INFO = 2,
  P2P_LOG_WARNING = 3,
  P2P_LOG_ERROR = 4,
  P2P_LOG_ALWAYS = 99,  // messages the core writes at every debug level
};

// Receives one finished message (level and text as formatted, line end kept).
using p2p_log_sink = std::function<void(int level, const std::string& text)>;

// Installs the sink (an empty function drops messages again). Returns the
// sink that was installed before, so a test can restore it.
p2p_log_sink log_set_sink(p2p_log_sink sink);

// Marks the log initialised; idempotent. log_shutdown clears the mark. The
// log works either way (its lock is static); the mark only tells
// log_initialised() what the owner did.
void log_init();
void log_shutdown();
bool log_initialised();

// The process-wide debug level (atomic).
int p2p_debug_level();
// When name is "debug": sets the level and the proxy's debug flag (level 2 or
// less) and returns 0. Returns 1 for any other name (nothing changes).
int set_debug(const char* name, int value);

// Writes one message with a printf format. The format must be a literal of the
// core: text that came from outside is passed as a "%s" argument, never as the
// format (the compiler checks this). The text is cut at 16 KiB.
void p2p_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Same, at a level: produced only when p2p_debug_level() <= level. The level
// is checked before the call (the macro), so a message of a level that is
// off costs no call and no argument, on paths that run once per frame too.
void p2p_logl(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define p2p_logl(level, ...) (p2p_debug_level() > (level) ? (void)0 : (p2p_logl)((level), __VA_ARGS__))

// At level 4: the text, ": " and the operating system's text for errno.
void log_perror(const char* text);
// "Curr time " and the current local time in the 24-character ctime form, then
// a line feed (level 0).
void log_time();

// The text with every password value masked: the value after "proxy_password"
// (separated by blanks, "=" or ":"), the value of a "password" key in a
// key/value message, Basic credentials, the registration string (a "register"
// key, or "regstr" followed by blanks or "="), a peer link's wrapped session
// key (an "enc_key" key), and the password of URLs with user:password@. Exposed for tests.
std::string log_redact(const std::string& text);
