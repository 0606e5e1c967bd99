#include "integrations/integrate.h"

#include "app/console.h"

namespace corvanel {

int integrateCmd(const integrateT& o) {
  setVerbose(o.Verbose);
  return notAvailableYet("integrate");
}

int integrationDisableCmd() { return notAvailableYet("integration-disable"); }

}  // namespace corvanel
