#include "base/error.h"

#include <cstring>

#include "base/unicode.h"

namespace corvanel {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  return asciiLower(strerror_r(errnum, buf, sizeof buf));
}

std::string sysErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string out;
  out.reserve(op.size() + path.size() + 40);
  out.append(op);
  if (!path.empty()) {
    out.push_back(' ');
    out.append(path);
  }
  out.append(": ");
  out.append(errnoText(errnum));
  return out;
}

}  // namespace corvanel
