#pragma once

#include <QHostAddress>
#include <QList>

class QScriptEngine;

// The library of functions a proxy auto-config script may call: host-name
// tests, DNS lookups, the machine's own addresses, day, date and time ranges,
// and the IPv6-aware "Ex" forms. Installed into a script engine's global
// object before the script runs; the functions keep no state and run on the
// thread that evaluates the script. They give the script no file, process or
// network access beyond host lookups and the list of interface addresses.
void registerFunctions(QScriptEngine *engine);

// Where "myIpAddress" and "myIpAddressEx" read the machine's interface
// addresses: QNetworkInterface::allAddresses unless a test installs a source
// of its own. Null puts the default back; returns the previous source.
using PacInterfaceAddressSource = QList<QHostAddress> (*)();
PacInterfaceAddressSource setPacInterfaceAddressSourceForTesting(PacInterfaceAddressSource source);
