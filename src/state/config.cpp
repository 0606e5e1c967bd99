// Placeholder until the configuration reader and writer land.
#include "state/config.h"

namespace corvanel {
Status readConfig(Config&) { return {}; }
Status writeConfig(const Config&) { return fail("not built yet"); }
Result<Config> parseConfigFile() { return Config{}; }
Status updateConfigFile(const Config& c) { return writeConfig(c); }
Status modifyConfigFile(const std::function<void(Config&)>&) { return fail("not built yet"); }
}  // namespace corvanel
