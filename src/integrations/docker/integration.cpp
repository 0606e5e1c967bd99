// Docker setup: the client must be on the search path; the engine is asked nothing until the
// first collection pass.
#include "integrations/docker/integration.h"

#include "integrations/docker/docker.h"
#include "integrations/integration_setup.h"
#include "integrations/server_hints.h"

namespace corvanel {

// The lambda refers to the caller's `ctx`, so it must not be kept beyond this call. Setup and the
// quick test share one check and cannot disagree about whether the client is there.
bool integrateDocker(const CollectionContext& ctx) {
  return runOnOffSetup(dockerIntegrationConfigFile, [&ctx] { return testDockerConnection(ctx); });
}

namespace {

// Adapts the check to the two-argument form of `quickTest`. The config goes unused, as it holds no
// settings to try.
TestOutcome dockerQuickTest(const CollectionContext& ctx, const DockerConfig&) {
  return testDockerConnection(ctx);
}

// Must be a constant expression, because `bindUnit` takes it as a template argument.
constexpr IntegrationParts<DockerConfig, Docker> kParts{.read = parseDockerConfigFile,
                                                        .configured = enabledIsTrue<DockerConfig>,
                                                        .quickTest = dockerQuickTest,
                                                        .collect = getDockerStatistics};

}  // namespace

constexpr IntegrationRow kDockerIntegration{.statusName = "Docker",
                                            .menuNumber = 8,
                                            .menuLabel = "Docker",
                                            .shortName = "docker",
                                            .configFile = kDockerConfigFile,
                                            .presence = Presence::CommandFound,
                                            .names = {"docker"},
                                            .unit = bindUnit<kParts>(),
                                            .setup = integrateDocker,
                                            .serverHint = kDockerServerHint};

}  // namespace corvanel
