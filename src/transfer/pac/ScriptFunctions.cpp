/*
 * Supplies the native functions that a proxy auto-config script calls and installs them in an
 * engine's global object. Each one first checks its argument count and answers undefined when it
 * does not fit, then works from text, the clock, the interface list or resolve(). Lookups from
 * different engines meet in one process-wide table under one mutex, where detached workers publish
 * their answers and script threads wait for them. The test hooks are atomics read when a call
 * needs them, so a change takes effect without registering the functions again.
 */
#include "ScriptFunctions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QNetworkInterface>
#include <QRegExp>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QStringList>
#include <QUrl>

#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "platform/tsan/TsanAnnotations.h"

// The script functions and their helpers live in a namespace of their own:
// their names (findString, getTime) are common enough to meet another file's
// in a unity batch.
namespace PacFunctions {

// Null stands for the default source; interfaceAddresses() reads this on each call, so a source
// installed later also serves engines that already exist.
std::atomic<PacInterfaceAddressSource> g_InterfaceAddressSource {nullptr};

// The order carries meaning: WeekdayRange compares these indexes with Qt's day number modulo 7, so
// Sunday has to stay at 0.
const char *const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
// DateRange adds 1 to the index to get QDate's month number, so "jan" at index 0 becomes 1 and
// "dec" at index 11 becomes 12.
const char *const kMonthNames[] = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// Compares the whole text without regard to case and returns the index of the match, or -1. N is
// deduced from the array, so the loop follows the table's length. Callers use the -1 to recognise
// an argument that is no name, such as a closing "GMT".
template <int N>
int findString(const QString &text, const char *const (&names)[N])
{
    for (int i = 0; i < N; ++i)
    {
        if (text.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

bool isSpecialAddress(const QHostAddress &address)
{
    if (address.isNull())
        return true;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
    {
        const quint32 value = address.toIPv4Address();
        return value == 0 || value == 0xFFFFFFFFu;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
    {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        return std::all_of(bytes.c, bytes.c + 16, [](quint8 byte) { return byte == 0; });
    }
    return false;
}

bool isIPv4(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol;
}

bool isIPv6(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol;
}

// Exactly 127.0.0.1 and ::1; the rest of 127.0.0.0/8 counts as an ordinary address.
bool isSkippedLoopbackV4(const QHostAddress &address)
{
    return isIPv4(address) && address.toIPv4Address() == 0x7F000001u;
}

// Requires fifteen zero bytes followed by a 1, which is ::1 in network byte order. The protocol
// test comes first so that an IPv4 address is never judged by its IPv6 form.
bool isSkippedLoopbackV6(const QHostAddress &address)
{
    if (!isIPv6(address))
        return false;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 0; i < 15; ++i)
    {
        if (bytes.c[i] != 0)
            return false;
    }
    return bytes.c[15] == 1;
}

// Coordinated Universal Time when the call's last argument says "GMT",
// whatever that argument is otherwise; local time else.
QDateTime getTime(QScriptContext *context)
{
    const qint64 now = CClock::instance()->currentMSecsSinceEpoch();
    const int count = context->argumentCount();
    // The count test keeps the index from becoming -1 when the script passed no arguments. The
    // argument is only looked at here, not removed, so the range functions have to stop at it
    // themselves when they collect their values.
    if (count > 0
        && context->argument(count - 1).toString().compare(QLatin1String("gmt"), Qt::CaseInsensitive) == 0)
        return QDateTime::fromMSecsSinceEpoch(now, Qt::UTC);
    return QDateTime::fromMSecsSinceEpoch(now, Qt::LocalTime);
}

bool addressLessThanComparison(const QHostAddress &a, const QHostAddress &b)
{
    if (isIPv4(a) && isIPv4(b))
        return a.toIPv4Address() < b.toIPv4Address();
    const Q_IPV6ADDR left = a.toIPv6Address();
    const Q_IPV6ADDR right = b.toIPv6Address();
    return std::memcmp(left.c, right.c, 16) < 0;
}

// Prints the addresses in the spelling the script used: `written` maps Qt's normalized text of an
// address to the script's own. An address has to be entered there under its toString() form,
// otherwise an empty item appears in the list.
QString addressListToString(const QList<QHostAddress> &addresses, const QHash<QString, QString> &written)
{
    QStringList texts;
    for (const QHostAddress &address : addresses)
        texts << written.value(address.toString());
    return texts.join(QLatin1Char(';'));
}

// Read once when a new lookup starts. A lookup already under way keeps the resolver it began with,
// and a call that joins it gets that resolver's answer.
std::atomic<PacHostResolver> g_HostResolver {nullptr};
std::atomic<PacLookupGate> g_LookupGate {nullptr};
std::atomic<qint64> g_LookupTimeoutMs {kPacDefaultLookupTimeoutMs};
// Abandoned lookups are not piled up without end: beyond this many names
// whose lookup still runs, a further name counts as not resolvable at once.
const int kPacMaxRunningLookups = 8;

// The system resolver, called directly: a worker abandoned by its script
// may still wait here when the process exits, so it touches nothing that
// exit destroys (QHostInfo would put its answer into Qt's global lookup
// cache, which is gone by then). `name` is the ACE form, made by the caller.
QList<QHostAddress> platformLookup(const QByteArray &name)
{
    // QUrl::toAce() gives an empty result for a host it cannot convert; such a name ends here as
    // not resolvable, without asking the system.
    if (name.isEmpty())
        return {};
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may report the same address once for each type; naming
    // one keeps the list short. No connection is made from these entries.
    hints.ai_socktype = SOCK_STREAM;
    // Asks for IPv4 or IPv6 answers only where the machine has an address of that family
    // configured.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name.constData(), nullptr, &hints, &found) != 0 || !found)
        return {};
    QList<QHostAddress> addresses;
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        if (!entry->ai_addr || (entry->ai_family != AF_INET && entry->ai_family != AF_INET6))
            continue;
        const QHostAddress address(entry->ai_addr);
        // Drops repeats but keeps the resolver's order, which matters because DNSResolve answers
        // with the first usable entry.
        if (!address.isNull() && !addresses.contains(address))
            addresses << address;
    }
    ::freeaddrinfo(found);
    return addresses;
}

// What one lookup's worker hands back; shared with the worker, which may
// outlive the script's wait.
struct LookupState
{
    // Waited on with runningLookupsMutex(), which also guards the two fields below; there is no
    // mutex per lookup. Several script threads may wait here for the same name, hence notify_all()
    // in the worker.
    std::condition_variable done;
    bool finished = false;
    QList<QHostAddress> addresses;
};

// The lookups whose worker still runs, by name: a script that asks for a
// name again while its lookup hangs waits for that lookup, not a new one.
std::mutex &runningLookupsMutex()
{
    // Allocated and never deleted: a detached worker may still lock it while the process destroys
    // its statics.
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}

// Guarded by runningLookupsMutex().
QHash<QString, std::shared_ptr<LookupState>> &runningLookups()
{
    static auto *running = new QHash<QString, std::shared_ptr<LookupState>>;
    return *running;
}

// A literal stands for itself; anything else is looked up on a worker of
// its own. The system resolver cannot be interrupted: a lookup that takes
// longer than the time-out is abandoned (its worker ends on its own) and
// the name counts as not resolvable, so the script goes on and stays under
// its running limit.
QList<QHostAddress> resolve(const QString &host)
{
    // An address literal returns before the table is touched, so it costs no worker and still gets
    // its answer when the limit on running lookups has been reached.
    const QHostAddress literal(host);
    if (!literal.isNull())
        return {literal};
    const qint64 timeoutMs = g_LookupTimeoutMs.load();
    // Held from the table search until the wait begins, so two threads asking for the same name
    // cannot both start a worker. The wait releases it, which is what lets a worker publish its
    // result.
    std::unique_lock<std::mutex> locker(runningLookupsMutex());
    std::shared_ptr<LookupState> state = runningLookups().value(host);
    if (!state) {
        // Only a new name is refused: with eight lookups running, a ninth name gets an empty list
        // at once, while a name already in the table is waited for as usual. The table is shared,
        // so lookups of other scripts count too.
        if (runningLookups().size() >= kPacMaxRunningLookups) {
            KM_INFO << "Refused a host lookup of the proxy auto-config script: earlier lookups still run. Running:"
                    << runningLookups().size();
            return {};
        }
        state = std::make_shared<LookupState>();
        runningLookups().insert(host, state);
        const PacHostResolver resolver = g_HostResolver.load();
        // The name's ACE form is made here, on the script's thread: the
        // worker calls nothing of Qt's that keeps global state.
        const QByteArray ace = resolver ? QByteArray() : QUrl::toAce(host);
        // The gate goes with the system resolver only; an installed test resolver runs without it.
        const PacLookupGate gate = resolver ? nullptr : g_LookupGate.load();
        // Everything is captured by value, because the caller may have given up and returned long
        // before the worker ends. The copy of the shared pointer keeps the state, and its
        // condition variable, alive until the worker has notified.
        std::thread([state, resolver, gate, host, ace] {
            if (gate)
                gate(host);
            const QList<QHostAddress> addresses = resolver ? resolver(host) : platformLookup(ace);
            {
                // Taken only after the lookup itself, so a hanging name server holds up neither
                // other workers nor scripts asking for other names.
                std::lock_guard<std::mutex> guard(runningLookupsMutex());
                state->addresses = addresses;
                state->finished = true;
                // A finished lookup leaves the table, which frees its place under the limit and
                // means answers are not cached: the next call for the name starts a new lookup.
                // Callers already waiting still reach the result through their own shared pointer.
                if (runningLookups().value(host) == state)
                    runningLookups().remove(host);
            }
            state->done.notify_all();
        }).detach();
    }
    // The predicate covers spurious wake-ups and a worker that finished before the wait began. A
    // caller that joins a running lookup gets the full time-out of its own, counted from here.
    const bool finished
        = state->done.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&state] { return state->finished; });
    // Copied while the lock is still held, since the worker writes the list under it. After a
    // time-out the state is left alone and the empty list stands for "not resolvable".
    const QList<QHostAddress> addresses = finished ? state->addresses : QList<QHostAddress>();
    // Released before logging and before events are processed, so that neither keeps workers from
    // publishing and no event handler runs with this non-recursive mutex held.
    locker.unlock();
    if (!finished)
        KM_INFO << "Abandoned a host lookup of the proxy auto-config script. Timeout ms:" << timeoutMs;
    // The engine looks at its thread's events (the run's abort timer) by the
    // CPU time the script uses, which a wait does not use: a script that
    // loops over lookups would run far past its limit. The abort timer gets
    // its chance here.
    QCoreApplication::processEvents();
    return addresses;
}

QList<QHostAddress> interfaceAddresses()
{
    const PacInterfaceAddressSource source = g_InterfaceAddressSource.load();
    return source ? source() : QNetworkInterface::allAddresses();
}

// Inclusive on both ends; a start after the end wraps around.
template <typename T>
bool inRange(const T &value, const T &start, const T &end)
{
    // Uses only operator<, so it serves int, QDate and QTime alike. With 1 to 5, the value 3
    // passes both tests. With 5 to 1 the last line applies: 6 passes because it is not below 5, 0
    // because it is not above 1, and 3 fails both.
    if (!(end < start))
        return !(value < start) && !(end < value);
    return !(value < start) || !(end < value);
}

QString argumentText(QScriptContext *context, int index)
{
    return context->argument(index).toString();
}

QScriptValue IsPlainHostName(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 1)
        return engine->undefinedValue();
    return QScriptValue(!argumentText(context, 0).contains(QLatin1Char('.')));
}

QScriptValue DNSDomainIs(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 2)
        return engine->undefinedValue();
    return QScriptValue(argumentText(context, 0).endsWith(argumentText(context, 1), Qt::CaseInsensitive));
}

QScriptValue LocalHostOrDomainIs(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 2)
        return engine->undefinedValue();
    const QString host = argumentText(context, 0);
    if (!host.contains(QLatin1Char('.')))
        return QScriptValue(true);
    return QScriptValue(host.compare(argumentText(context, 1), Qt::CaseInsensitive) == 0);
}

QScriptValue IsResolvable(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 1)
        return engine->undefinedValue();
    const QList<QHostAddress> addresses = resolve(argumentText(context, 0));
    return QScriptValue(std::any_of(addresses.begin(), addresses.end(),
        [](const QHostAddress &address) { return isIPv4(address) && !isSpecialAddress(address); }));
}

QScriptValue IsInNet(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 3)
        return engine->undefinedValue();
    const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(
        argumentText(context, 1) + QLatin1Char('/') + argumentText(context, 2));
    if (subnet.first.isNull() || subnet.second < 0)
        return QScriptValue(false);
    const QList<QHostAddress> addresses = resolve(argumentText(context, 0));
    return QScriptValue(std::any_of(addresses.begin(), addresses.end(), [&subnet](const QHostAddress &address) {
        return isIPv4(address) && !isSpecialAddress(address) && address.isInSubnet(subnet);
    }));
}

QScriptValue DNSResolve(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 1)
        return engine->undefinedValue();
    // The first usable IPv4 address in the resolver's order wins. When there is none, or the
    // lookup was abandoned or refused, the script gets an empty string.
    for (const QHostAddress &address : resolve(argumentText(context, 0)))
    {
        if (isIPv4(address) && !isSpecialAddress(address))
            return QScriptValue(address.toString());
    }
    return QScriptValue(QString());
}

QScriptValue MyIpAddress(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 0)
        return engine->undefinedValue();
    for (const QHostAddress &address : interfaceAddresses())
    {
        if (isIPv4(address) && !isSpecialAddress(address) && !isSkippedLoopbackV4(address))
            return QScriptValue(address.toString());
    }
    return QScriptValue(QString());
}

QScriptValue DNSDomainLevels(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 1)
        return engine->undefinedValue();
    return QScriptValue(int(argumentText(context, 0).count(QLatin1Char('.'))));
}

QScriptValue ShExpMatch(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 2)
        return engine->undefinedValue();
    const QRegExp pattern(argumentText(context, 1), Qt::CaseSensitive, QRegExp::Wildcard);
    return QScriptValue(pattern.exactMatch(argumentText(context, 0)));
}

QScriptValue WeekdayRange(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    const int count = context->argumentCount();
    if (count < 1 || count > 3)
        return engine->undefinedValue();
    const int start = findString(argumentText(context, 0), kDayNames);
    if (start < 0)
        return engine->undefinedValue();
    // A second argument that is no day name, typically "GMT", leaves a range of the single start
    // day.
    int end = count > 1 ? findString(argumentText(context, 1), kDayNames) : -1;
    if (end < 0)
        end = start;
    // Qt counts Monday 1 to Sunday 7; the day names start with Sunday 0.
    const int today = getTime(context).date().dayOfWeek() % 7;
    // For "fri" to "mon" the indexes are 5 and 1, so the range wraps: Saturday (6) and Sunday (0)
    // are inside, Wednesday (3) is not.
    return QScriptValue(inRange(today, start, end));
}

// Reduces the arguments to a list of positive numbers and lets their count, and partly their size,
// decide what they mean. Seven arguments are allowed so that two full dates can be followed by
// "GMT".
QScriptValue DateRange(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    const int count = context->argumentCount();
    if (count < 1 || count > 7)
        return engine->undefinedValue();
    QList<int> values;
    for (int i = 0; i < count; ++i)
    {
        const QScriptValue argument = context->argument(i);
        // Month names become 1 to 12. Text that is no month gives -1 + 1 = 0, so "GMT" ends the
        // list below, as does a number under 1; whatever follows is ignored.
        const int value = argument.isNumber() ? argument.toInt32()
                                              : findString(argument.toString(), kMonthNames) + 1;
        if (value < 1)
            break;
        values << value;
    }
    const QDate today = getTime(context).date();
    // Has to be asked of the original argument: in `values`, the day 3 and the month "mar" are
    // both 3.
    const bool firstIsNumber = context->argument(0).isNumber();
    switch (values.size())
    {
    case 1:
    {
        const int a = values.at(0);
        if (a > 999)
            return QScriptValue(today.year() == a);
        if (firstIsNumber)
            return QScriptValue(today.day() == a);
        return QScriptValue(today.month() == a);
    }
    case 2:
    {
        const int a = values.at(0);
        const int b = values.at(1);
        if (a >= 1000 && b >= 1000)
            return QScriptValue(inRange(today.year(), a, b));
        if (firstIsNumber && context->argument(1).isNumber())
            return QScriptValue(inRange(today.day(), a, b));
        return QScriptValue(inRange(today.month(), a, b));
    }
    case 4:
    {
        const int a = values.at(0);
        const int b = values.at(1);
        const int c = values.at(2);
        const int d = values.at(3);
        // Both second values fitting a month means day, month, day, month within the current year.
        // From 15 "dec" to 10 "jan" the end lies before the start, so inRange() wraps and 5
        // January is inside.
        if (b <= 12 && d <= 12)
            return QScriptValue(inRange(today, QDate(today.year(), b, a), QDate(today.year(), d, c)));
        return QScriptValue(inRange(today, QDate(b, a, today.day()), QDate(d, c, today.day())));
    }
    case 6:
        // The script writes day, month, year, while QDate takes year, month, day, hence the
        // reversed indexes.
        return QScriptValue(inRange(today, QDate(values.at(2), values.at(1), values.at(0)),
            QDate(values.at(5), values.at(4), values.at(3))));
    default:
        return engine->undefinedValue();
    }
}

QScriptValue TimeRange(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    const int count = context->argumentCount();
    if (count < 1 || count > 7)
        return engine->undefinedValue();
    QList<int> values;
    for (int i = 0; i < count; ++i)
    {
        const QScriptValue argument = context->argument(i);
        // The first argument that is not a number ends the list, which is how a closing "GMT"
        // stays out of the count that selects the form below.
        if (!argument.isNumber())
            break;
        values << argument.toInt32();
    }
    const QTime now = getTime(context).time();
    switch (values.size())
    {
    case 1:
        return QScriptValue(now.hour() == values.at(0));
    case 2:
        // Only hours are compared, so 9 to 17 holds until the end of the 17th hour, at 17:59:59.
        // 22 to 6 wraps past midnight: 23 is inside and 7 is not.
        return QScriptValue(inRange(now.hour(), values.at(0), values.at(1)));
    case 4:
        // Both ends are at second 0, so 8, 30, 17, 0 includes 17:00:00 exactly but not 17:00:30.
        return QScriptValue(inRange(now, QTime(values.at(0), values.at(1), 0), QTime(values.at(2), values.at(3), 0)));
    case 6:
        return QScriptValue(inRange(now, QTime(values.at(0), values.at(1), values.at(2)),
            QTime(values.at(3), values.at(4), values.at(5))));
    default:
        return engine->undefinedValue();
    }
}

QScriptValue IsResolvableEx(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 1)
        return engine->undefinedValue();
    const QList<QHostAddress> addresses = resolve(argumentText(context, 0));
    return QScriptValue(std::any_of(addresses.begin(), addresses.end(),
        [](const QHostAddress &address) { return isIPv4(address) || isIPv6(address); }));
}

QScriptValue IsInNetEx(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 2)
        return engine->undefinedValue();
    // The prefix arrives in one argument, such as "2001:db8::/32". No family test is needed
    // further down, since isInSubnet() is false for an address of the other protocol.
    const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(argumentText(context, 1));
    if (subnet.first.isNull() || subnet.second < 0)
        return QScriptValue(false);
    const QList<QHostAddress> addresses = resolve(argumentText(context, 0));
    return QScriptValue(std::any_of(addresses.begin(), addresses.end(), [&subnet](const QHostAddress &address) {
        return !isSpecialAddress(address) && address.isInSubnet(subnet);
    }));
}

// Returns the usable addresses of both families, joined by semicolons in the resolver's order; a
// failed lookup gives an empty string.
QScriptValue DNSResolveEx(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 1)
        return engine->undefinedValue();
    QStringList texts;
    for (const QHostAddress &address : resolve(argumentText(context, 0)))
    {
        if ((isIPv4(address) || isIPv6(address)) && !isSpecialAddress(address))
            texts << address.toString();
    }
    return QScriptValue(texts.join(QLatin1Char(';')));
}

QScriptValue MyIpAddressEx(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 0)
        return engine->undefinedValue();
    QStringList texts;
    for (const QHostAddress &address : interfaceAddresses())
    {
        // The two loopback tests apply to different families, so an address has to pass both. The
        // remaining addresses keep the order of the interface source.
        if ((isIPv4(address) || isIPv6(address)) && !isSpecialAddress(address)
            && !isSkippedLoopbackV4(address) && !isSkippedLoopbackV6(address))
            texts << address.toString();
    }
    return QScriptValue(texts.join(QLatin1Char(';')));
}

QScriptValue SortIpAddressList(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 1)
        return engine->undefinedValue();
    QList<QHostAddress> v6;
    QList<QHostAddress> v4;
    QHash<QString, QString> written;
    const QStringList parts = argumentText(context, 0).split(QLatin1Char(';'), Qt::KeepEmptyParts);
    for (const QString &part : parts)
    {
        QHostAddress address;
        // Parts that are no address, including empty ones between two semicolons, are left out of
        // the result rather than failing the call.
        if (!address.setAddress(part))
            continue;
        if (isIPv6(address))
            v6 << address;
        else if (isIPv4(address))
            v4 << address;
        else
            continue;
        written.insert(address.toString(), part);
    }
    std::stable_sort(v6.begin(), v6.end(), addressLessThanComparison);
    std::stable_sort(v4.begin(), v4.end(), addressLessThanComparison);
    QString result = addressListToString(v6, written);
    // The separator is added only between two non-empty groups, so a list of one family gets no
    // stray semicolon at either end.
    if (!v6.isEmpty() && !v4.isEmpty())
        result += QLatin1Char(';');
    result += addressListToString(v4, written);
    return QScriptValue(result);
}

QScriptValue GetClientVersion(QScriptContext *context, QScriptEngine *engine)
{
    const CTsanOwnCodeScope watched;
    if (context->argumentCount() != 0)
        return engine->undefinedValue();
    return QScriptValue(QStringLiteral("1.0"));
}

} // namespace PacFunctions

void registerFunctions(QScriptEngine *engine)
{
    using namespace PacFunctions;
    // The names are what scripts call, and they are case-sensitive there; an entry missing here is
    // an unknown function to the script, even if it is implemented above.
    const struct
    {
        const char *name;
        QScriptEngine::FunctionSignature function;
    } entries[] = {
        {"isPlainHostName", IsPlainHostName},
        {"dnsDomainIs", DNSDomainIs},
        {"localHostOrDomainIs", LocalHostOrDomainIs},
        {"isResolvable", IsResolvable},
        {"isInNet", IsInNet},
        {"dnsResolve", DNSResolve},
        {"myIpAddress", MyIpAddress},
        {"dnsDomainLevels", DNSDomainLevels},
        {"shExpMatch", ShExpMatch},
        {"weekdayRange", WeekdayRange},
        {"dateRange", DateRange},
        {"timeRange", TimeRange},
        {"isResolvableEx", IsResolvableEx},
        {"isInNetEx", IsInNetEx},
        {"dnsResolveEx", DNSResolveEx},
        {"myIpAddressEx", MyIpAddressEx},
        {"sortIpAddressList", SortIpAddressList},
        {"getClientVersion", GetClientVersion},
    };
    QScriptValue global = engine->globalObject();
    for (const auto &entry : entries)
    {
        // The 0 only sets the function's script-visible `length` property. It does not limit the
        // arguments, which is why the functions count them themselves.
        global.setProperty(QString::fromLatin1(entry.name), engine->newFunction(entry.function, 0),
            QScriptValue::KeepExistingFlags);
    }
}

PacInterfaceAddressSource setPacInterfaceAddressSourceForTesting(PacInterfaceAddressSource source)
{
    return PacFunctions::g_InterfaceAddressSource.exchange(source);
}

// Applies to lookups started after the exchange. A worker already running goes on calling the old
// resolver, so that function has to stay usable until the worker ends.
PacHostResolver setPacHostResolverForTesting(PacHostResolver resolver)
{
    return PacFunctions::g_HostResolver.exchange(resolver);
}

PacLookupGate setPacLookupGateForTesting(PacLookupGate gate)
{
    return PacFunctions::g_LookupGate.exchange(gate);
}

qint64 pacLookupTimeoutMs()
{
    return PacFunctions::g_LookupTimeoutMs.load();
}

// Read at the start of each lookup call, so a wait already in progress keeps its old limit.
qint64 setPacLookupTimeoutForTesting(qint64 timeoutMs)
{
    return PacFunctions::g_LookupTimeoutMs.exchange(timeoutMs);
}

// Also counts lookups whose script has given up waiting, because an entry goes only when its
// worker publishes a result.
int pacRunningLookupsForTesting()
{
    std::lock_guard<std::mutex> locker(PacFunctions::runningLookupsMutex());
    return PacFunctions::runningLookups().size();
}
