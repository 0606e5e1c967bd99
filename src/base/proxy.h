// Which proxy, if any, a request goes through: the conventional proxy variables of the
// environment, read the same way for every request, with loopback always direct.
#pragma once

#include <string>
#include <string_view>

namespace corvanel {

// True for "localhost", names under ".localhost", 127.0.0.0/8, ::1 and ::ffff:127.x.y.z
// (IPv6 addresses may be given in brackets).
bool isLoopbackHost(std::string_view host);

// The proxy URL a request to scheme://host:port goes through, or "" for a direct connection.
// http takes HTTP_PROXY, else http_proxy; https takes HTTPS_PROXY, else https_proxy; other
// schemes and loopback hosts are never proxied. NO_PROXY (else no_proxy) lists exceptions
// separated by commas: "*" for all, an IP address, a CIDR block ("10.0.0.0/8"), or a domain
// ("example.com", ".example.com" or "*.example.com", each covering its subdomains), any of them
// optionally with ":port".
std::string proxyForUrl(std::string_view scheme, std::string_view host, int port);

}  // namespace corvanel
