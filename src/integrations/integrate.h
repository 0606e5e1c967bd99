// The integrations' menus: `integrate` sets one up through its dialogue, `integration-disable`
// removes its config file.
#pragma once

#include "app/command_handlers.h"

namespace corvanel {

int integrateCmd(const integrateT& o);
int integrationDisableCmd();

}  // namespace corvanel
