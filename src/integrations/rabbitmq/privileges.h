// The management user's tags and virtual hosts against what the collector reads: the node list
// and other users' connections need the monitoring tag (or administrator), and the exchange and
// queue lists show only the virtual hosts the user has a permission on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "integrations/privilege_check.h"
#include "integrations/rabbitmq/rabbitmq.h"

namespace corvanel {

// The checked part of a /api/whoami answer: the user's name and whether a tag covers the reads;
// the tags come as a list or (older brokers) as one comma-separated text.
struct RabbitmqWhoami {
  std::string name;
  std::vector<std::string> tags;
};
[[nodiscard]] Result<RabbitmqWhoami> parseRabbitmqWhoami(std::string_view body);

// The command that gives the monitoring tag and keeps the user's other tags (set_user_tags
// replaces them all), each word in single quotes for a POSIX shell.
std::string rabbitmqMonitoringCommand(const RabbitmqWhoami& who);

// The virtual hosts in vhosts that are not in accessible, in vhosts' order.
std::vector<std::string> rabbitmqVhostsWithoutAccess(const std::vector<std::string>& vhosts,
                                                     const std::vector<std::string>& accessible);
// The command that lets user read (list) vhost: no configure or write rights.
std::string rabbitmqReadCommand(std::string_view vhost, std::string_view user);

// GET /api/whoami; with the monitoring or administrator tag, the virtual hosts and the one
// amq.direct exchange of each that the user may list (three GETs at most through ctx.http, each
// with the connection test's time limit).
PrivilegeCheck checkRabbitmqPrivileges(const CollectionContext& ctx, const RabbitmqConfig& config);

}  // namespace corvanel
