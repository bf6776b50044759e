/*
 * Turns the bytes of a request head into a request, one step per byte. The parse template feeds
 * consume, which appends to the request as it goes, so a head may be split between reads at any
 * byte and a bad one leaves a partly filled request. Neither bad nor complete moves the state
 * back: another request needs reset, and an empty request object, since method and uri are
 * appended to.
 */
#include "media/streaming/request_parser.h"

#include "platform/http_field.h"

namespace http {
namespace server {
namespace {

// The space, 32, is not among them, and neither are bytes from 128 up, so a uri may hold raw
// UTF-8.
bool is_ctl(unsigned char c) { return c <= 31 || c == 127; }

bool is_token(unsigned char c) { return halvio::isHttpTokenByte(c); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }


}  // namespace

request_parser::result_type request_parser::consume(request& req, unsigned char input) {
  switch (state_) {
    case leading_newline:
      if (input != '\n') return bad;
      state_ = method_start;
      return more;
    case method_start:
      // Lets any number of CR LF pairs pass, the state going to leading_newline and back.
      if (input == '\r') {
        state_ = leading_newline;
        return more;
      }
      if (!is_token(input)) return bad;
      state_ = method;
      req.method.push_back(static_cast<char>(input));
      return more;
    case method:
      if (input == ' ') {
        state_ = uri;
        return more;
      }
      if (!is_token(input)) return bad;
      req.method.push_back(static_cast<char>(input));
      return more;
    case uri:
      if (input == ' ') {
        state_ = http_version_h;
        return more;
      }
      if (is_ctl(input)) return bad;
      req.uri.push_back(static_cast<char>(input));
      return more;
    case http_version_h:
      if (input != 'H') return bad;
      state_ = http_version_t_1;
      return more;
    case http_version_t_1:
      if (input != 'T') return bad;
      state_ = http_version_t_2;
      return more;
    case http_version_t_2:
      if (input != 'T') return bad;
      state_ = http_version_p;
      return more;
    case http_version_p:
      if (input != 'P') return bad;
      state_ = http_version_slash;
      return more;
    case http_version_slash:
      if (input != '/') return bad;
      req.http_version_major = 0;
      req.http_version_minor = 0;
      state_ = http_version_major_start;
      return more;
    // RFC 9112: HTTP-version = "HTTP/" DIGIT "." DIGIT, one digit each.
    case http_version_major_start:
      if (!is_digit(input)) return bad;
      req.http_version_major = input - '0';
      state_ = http_version_major;
      return more;
    case http_version_major:
      if (input != '.') return bad;
      state_ = http_version_minor_start;
      return more;
    case http_version_minor_start:
      if (!is_digit(input)) return bad;
      req.http_version_minor = input - '0';
      state_ = http_version_minor;
      return more;
    case http_version_minor:
      if (input != '\r') return bad;
      state_ = expecting_newline_1;
      return more;
    case expecting_newline_1:
      if (input != '\n') return bad;
      // request_line_complete compares enumerators by order, so it turns true here, and the header
      // states must stay declared after this one.
      state_ = header_line_start;
      return more;
    case header_line_start:
      if (input == '\r') {
        state_ = expecting_newline_3;
        return more;
      }
      // Without an earlier header there is no value to continue, so a blank at the start of the
      // first header line goes on to the token check and fails.
      if (!req.headers.empty() && halvio::isHttpWhitespace(static_cast<char>(input))) {
        // An obsolete folded line: one blank stands for the fold.
        if (!req.headers.back().value.empty()) req.headers.back().value.push_back(' ');
        // Further blanks are skipped there: the value "a", CR LF, three blanks and "b" gives "a
        // b".
        state_ = header_value_start;
        return more;
      }
      if (!is_token(input)) return bad;
      req.headers.push_back(header());
      req.headers.back().name.push_back(static_cast<char>(input));
      state_ = header_name;
      return more;
    case header_name:
      if (input == ':') {
        state_ = header_value_start;
        return more;
      }
      if (!is_token(input)) return bad;
      req.headers.back().name.push_back(static_cast<char>(input));
      return more;
    case header_value_start:
      if (halvio::isHttpWhitespace(static_cast<char>(input))) return more;
      state_ = header_value;
      // The byte already belongs to the value, or is the CR that ends an empty one, so
      // header_value must see it too; the state has changed, so this goes one call deep.
      return consume(req, input);
    case header_value:
      if (input == '\r') {
        state_ = expecting_newline_2;
        return more;
      }
      if (!halvio::isFieldValueByte(input)) return bad;
      req.headers.back().value.push_back(static_cast<char>(input));
      return more;
    // Blanks are stored as they come, because only the line end tells trailing ones from those
    // inside the value.
    case expecting_newline_2: {
      if (input != '\n') return bad;
      // Blanks and tabs before the line end are not part of the value.
      std::string& value = req.headers.back().value;
      while (!value.empty() && halvio::isHttpWhitespace(value.back())) value.pop_back();
      state_ = header_line_start;
      return more;
    }
    case expecting_newline_3:
      return input == '\n' ? complete : bad;
  }
  return bad;
}

}  // namespace server
}  // namespace http
