#pragma once

#include <QHostAddress>
#include <QList>

class QScriptEngine;

// The library of functions a proxy auto-config script may call: host-name
// tests, DNS lookups, the machine's own addresses, day, date and time ranges,
// and the IPv6-aware "Ex" forms. Installed into a script engine's global
// object before the script runs; the functions keep no state and run on the
// thread that evaluates the script (a host lookup on a worker it waits for). They give the script no file, process or
// network access beyond host lookups and the list of interface addresses.
void registerFunctions(QScriptEngine *engine);

// Where "myIpAddress" and "myIpAddressEx" read the machine's interface
// addresses: QNetworkInterface::allAddresses unless a test installs a source
// of its own. Null puts the default back; returns the previous source.
using PacInterfaceAddressSource = QList<QHostAddress> (*)();
PacInterfaceAddressSource setPacInterfaceAddressSourceForTesting(PacInterfaceAddressSource source);

// Host lookups ("dnsResolve", "isResolvable", "isInNet" and the "Ex" forms)
// run on a worker and are abandoned after a time-out: the name then counts
// as not resolvable. A few seconds, so that a script stays within its
// running limit and one slow name server does not stop every later query.
constexpr qint64 kPacDefaultLookupTimeoutMs = 3000;
qint64 pacLookupTimeoutMs();
// Where the lookups go: the system resolver (getaddrinfo) unless a test
// installs its own, which then runs on the worker. An abandoned worker
// touches only what is never destroyed, so it may outlive the script's
// objects and the process's statics. Null puts the default
// back; returns the previous one.
using PacHostResolver = QList<QHostAddress> (*)(const QString &host);
PacHostResolver setPacHostResolverForTesting(PacHostResolver resolver);
// Called on a lookup's worker before the system resolver is asked (not
// with a resolver of a test's own): a test holds a worker there, so that
// the real lookup runs late, as a slow name server makes it. Null removes
// it; returns the previous one.
using PacLookupGate = void (*)(const QString &host);
PacLookupGate setPacLookupGateForTesting(PacLookupGate gate);
qint64 setPacLookupTimeoutForTesting(qint64 timeoutMs);
// Names whose lookup worker has not ended yet.
int pacRunningLookupsForTesting();
