// Status texts: the status line as received for HTTP/1.x, and the standard reason phrase after
// the code for HTTP/2 and HTTP/3, which send none.
#include <utility>

#include "base/http.h"

namespace corvanel {
namespace {

// The standard reason phrases, for protocols that send only the code.
constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view reasonPhrase(long code) {
  for (const auto& [known, phrase] : kReasonPhrases) {
    if (known == code) return phrase;
  }
  return {};
}

}  // namespace

std::string statusTextFromLine(std::string_view statusLine) {
  while (!statusLine.empty() && (statusLine.back() == '\r' || statusLine.back() == '\n')) {
    statusLine.remove_suffix(1);
  }
  const auto space = statusLine.find(' ');
  if (space == std::string_view::npos) return {};
  const std::string_view version = statusLine.substr(0, space);
  std::string_view rest = statusLine.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (version.starts_with("HTTP/2") || version.starts_with("HTTP/3")) {
    const std::string_view code = rest.substr(0, rest.find(' '));
    const bool digits =
        !code.empty() && code.find_first_not_of("0123456789") == std::string_view::npos;
    // A status code has three digits: a longer number is out of range, so the line has no status.
    if (digits && code.size() > 3) return {};
    const std::string_view reason =
        digits && code.size() == 3
            ? reasonPhrase((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'))
            : std::string_view();
    return reason.empty() ? std::string(code) : std::string(code) + " " + std::string(reason);
  }
  return std::string(rest);
}

}  // namespace corvanel
