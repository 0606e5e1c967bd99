// Path-segment escaping. "@" and ":" stay readable because node names such as
// "couchdb@127.0.0.1" are valid in a path segment and servers expect them as they are.
#include "base/url.h"

namespace corvanel {
namespace {

bool keepsAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '@' || c == ':';
}

}  // namespace

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A segment of only dots is a step up or nowhere to the client's path clean-up, which would
  // send the request to another endpoint; escaped dots are left alone.
  if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepsAsIs(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace corvanel
