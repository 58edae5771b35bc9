#pragma once

// The shortest poll interval, in seconds, that the agent takes from its
// settings for the registration server and for a Space's own log poll:
// 20 s. Tests that run whole agents against loopback servers lower it
// through the environment variable KM_TEST_POLL_FLOOR_S (1 to 20), read
// once per process; anything else keeps 20 s. Defined in Settings.cpp.
int kmShortestPollIntervalS();
