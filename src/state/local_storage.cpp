// Placeholder until local storage lands.
#include "state/local_storage.h"

namespace corvanel {
Status setItemInLocalStorage(std::string_view, std::string_view) { return fail("not built yet"); }
Status incrementItemInLocalStorage(std::string_view) { return fail("not built yet"); }
Result<std::string> getItemFromLocalStorage(std::string_view) { return fail("not built yet"); }
Status removeLocalStorage() { return fail("not built yet"); }
std::string getPid() { return ""; }
Status setPid(pid_t) { return fail("not built yet"); }
bool isRunning() { return false; }
}  // namespace corvanel
