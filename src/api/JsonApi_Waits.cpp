// The deadlines of the JSON functions that wait for a signal. Without one, a
// signal that never comes would keep the request open and its receiver
// objects alive for good; with one, the function answers instead.

#include "api/JsonApi.h"

namespace {

// Built-in deadlines, generous: each covers a wait for a server with its own
// network time-outs, on a busy agent.
constexpr int kJsonApiKeyRepositoryWaitMs = 120 * 1000; // reads keys from the registration server
constexpr int kJsonApiSpaceActivationWaitMs = 300 * 1000; // a join contacts the Space's server
constexpr int kJsonApiUserSearchWaitMs = 120 * 1000; // one registration-server search
constexpr int kJsonApiServerTestWaitMs = 180 * 1000; // a WebDAV test makes several requests

constexpr int kJsonApiSignalWaitCount = 4;

// Test overrides, 0 for none. Main thread only, like the handlers.
int g_JsonApiSignalWaitOverrides[kJsonApiSignalWaitCount] = {};

int jsonApiBuiltInDeadlineMs(CJsonApi::SignalWait wait)
{
    switch (wait) {
    case CJsonApi::SW_KeyRepository:
        return kJsonApiKeyRepositoryWaitMs;
    case CJsonApi::SW_SpaceActivation:
        return kJsonApiSpaceActivationWaitMs;
    case CJsonApi::SW_UserSearch:
        return kJsonApiUserSearchWaitMs;
    case CJsonApi::SW_ServerTest:
        return kJsonApiServerTestWaitMs;
    }
    return kJsonApiSpaceActivationWaitMs;
}

} // namespace

int CJsonApi::signalWaitDeadlineMs(SignalWait wait)
{
    const int index = int(wait);
    if (index >= 0 && index < kJsonApiSignalWaitCount && g_JsonApiSignalWaitOverrides[index] > 0)
        return g_JsonApiSignalWaitOverrides[index];
    return jsonApiBuiltInDeadlineMs(wait);
}

void CJsonApi::setSignalWaitDeadlineForTesting(SignalWait wait, int ms)
{
    const int index = int(wait);
    if (index >= 0 && index < kJsonApiSignalWaitCount)
        g_JsonApiSignalWaitOverrides[index] = ms > 0 ? ms : 0;
}
