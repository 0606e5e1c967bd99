#include "base/error.h"

#include <cctype>
#include <cstring>

namespace corvanel {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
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
