#pragma once

#include <QHash>
#include <QString>

// A Host Server's version as its ping answered, asked for ahead of the step
// that stores the server's new host entry, so that this step waits for no
// server. Made by CSpaceManager::probeServerHostsOfXml on the main thread;
// handed by value to the step.
struct SServerHostProbe
{
    // The ping named a version (then the entry takes serverVersion).
    bool changed = false;
    QString serverVersion;
};

// By host key (scheme, host and port of the server's URL).
using TServerHostProbes = QHash<QString, SServerHostProbe>;
