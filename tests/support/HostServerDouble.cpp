/*
 * Steers a Host Server double that runs as a child process. start() launches the script and keeps
 * its port; most other calls pack their arguments into a map and send it to a named route through
 * control(), which also refreshes the last error. The base path is mirrored here because URLs are
 * put together locally, so start(), reset() and setBasePath() have to keep it in step with the
 * double. The fault helpers only fill in a map for addFault() or addKmpv3Fault().
 */
#include "HostServerDouble.h"

#include <QUrl>

namespace {

QString hostServerDoubleScript()
{
    return QStringLiteral(KM_TEST_DOUBLES_DIR "/hostserver/hostserver.py");
}

} // namespace

CHostServerDouble::CHostServerDouble() = default;

CHostServerDouble::~CHostServerDouble()
{
    stop();
}

bool CHostServerDouble::start(int timeoutMs, const QStringList &options)
{
    // Ends an earlier process first, so one object can be started again. This also sets the port
    // to 0, which is what port() goes on returning if the start below fails.
    stop();
    m_BasePath = QStringLiteral("/srv");
    if (!m_Process.start(hostServerDoubleScript(), options, timeoutMs)) {
        m_LastError = m_Process.lastError();
        return false;
    }
    m_Port = m_Process.ports().value(0);
    return true;
}

void CHostServerDouble::stop()
{
    m_Process.stop();
    m_Port = 0;
}

bool CHostServerDouble::isRunning() const
{
    return m_Process.isRunning();
}

qint64 CHostServerDouble::processId() const
{
    return m_Process.processId();
}

QString CHostServerDouble::serverUrl(const QString &scheme) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(m_Port).arg(m_BasePath);
}

QString CHostServerDouble::spaceUrl(const QString &id, const QString &scheme)
{
    // The key is fetched anew for each URL, so the URL carries the one the Space has now. An
    // unknown Space and a Space with an empty key both give an empty URL.
    const QString key = spaceKey(id);
    if (key.isEmpty())
        return QString();
    return QStringLiteral("%1://%2:%3@127.0.0.1:%4%5").arg(scheme, id, key).arg(m_Port).arg(m_BasePath);
}

QString CHostServerDouble::httpUrl(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_Port).arg(path);
}

QVariantMap CHostServerDouble::control(const QString &route, const QVariantMap &args, bool *ok)
{
    const QVariantMap reply = m_Process.control(route, args, ok);
    m_LastError = m_Process.lastError();
    return reply;
}

bool CHostServerDouble::reset()
{
    bool ok = false;
    control(QStringLiteral("reset"), QVariantMap(), &ok);
    // The mirrored path changes only after the double has confirmed; after a refused reset the
    // URLs keep the path used before.
    if (ok)
        m_BasePath = QStringLiteral("/srv");
    return ok;
}

bool CHostServerDouble::setBasePath(const QString &path)
{
    bool ok = false;
    const QVariantMap reply = control(QStringLiteral("settings"), {{QStringLiteral("base"), path}}, &ok);
    // Taken from the reply and not from the argument, so the URLs follow the path in the form the
    // double reports.
    if (ok)
        m_BasePath = reply.value(QStringLiteral("base")).toString();
    return ok;
}

bool CHostServerDouble::setKmpsPassword(const QString &password)
{
    bool ok = false;
    control(QStringLiteral("settings"), {{QStringLiteral("kmpsPassword"), password}}, &ok);
    return ok;
}

bool CHostServerDouble::setServerVersion(const QString &version)
{
    bool ok = false;
    control(QStringLiteral("settings"), {{QStringLiteral("version"), version}}, &ok);
    return ok;
}

bool CHostServerDouble::setNextCodes(const QStringList &hexCodes)
{
    bool ok = false;
    control(QStringLiteral("settings"), {{QStringLiteral("nextCodes"), hexCodes}}, &ok);
    return ok;
}

bool CHostServerDouble::setRandomSeed(quint32 seed)
{
    // Printed before the call, so the seed is in the test's output even when the double refuses
    // it.
    qInfo("Host Server double: random fault seed %u", seed);
    bool ok = false;
    control(QStringLiteral("settings"), {{QStringLiteral("seed"), seed}}, &ok);
    return ok;
}

bool CHostServerDouble::createSpace(const QString &id, const QString &hexKey)
{
    bool ok = false;
    control(QStringLiteral("space"), {{QStringLiteral("id"), id}, {QStringLiteral("key"), hexKey}}, &ok);
    return ok;
}

QString CHostServerDouble::spaceKey(const QString &id)
{
    // A missing entry turns into an empty map at each step and into an empty string at the end, so
    // an unknown id needs no check of its own.
    const QVariantMap spaces = state().value(QStringLiteral("spaces")).toMap();
    return spaces.value(id).toMap().value(QStringLiteral("key")).toString();
}

bool CHostServerDouble::setSpaceFlags(const QString &id, quint32 flags)
{
    bool ok = false;
    control(QStringLiteral("space/flags"), {{QStringLiteral("id"), id}, {QStringLiteral("flags"), flags}}, &ok);
    return ok;
}

bool CHostServerDouble::writeFile(const QString &id, const QString &path, const QByteArray &data)
{
    bool ok = false;
    // The data travels as Base64 because JSON text cannot carry arbitrary bytes: the two bytes 00
    // FF go out as "AP8=". readFile() undoes the same encoding.
    control(QStringLiteral("file"),
        {{QStringLiteral("op"), QStringLiteral("write")}, {QStringLiteral("id"), id}, {QStringLiteral("path"), path},
            {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}},
        &ok);
    return ok;
}

bool CHostServerDouble::appendFile(const QString &id, const QString &path, const QByteArray &data)
{
    bool ok = false;
    control(QStringLiteral("file"),
        {{QStringLiteral("op"), QStringLiteral("append")}, {QStringLiteral("id"), id}, {QStringLiteral("path"), path},
            {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}},
        &ok);
    return ok;
}

QByteArray CHostServerDouble::readFile(const QString &id, const QString &path, bool *exists)
{
    bool ok = false;
    const QVariantMap reply = control(QStringLiteral("file"),
        {{QStringLiteral("op"), QStringLiteral("read")}, {QStringLiteral("id"), id}, {QStringLiteral("path"), path}}, &ok);
    // Tells an empty file from a missing one, as both return no bytes. A failed call also sets it
    // to false, so false alone does not prove that the file is absent.
    if (exists)
        *exists = ok && reply.value(QStringLiteral("exists")).toBool();
    return QByteArray::fromBase64(reply.value(QStringLiteral("data")).toString().toLatin1());
}

bool CHostServerDouble::removeFile(const QString &id, const QString &path)
{
    bool ok = false;
    control(QStringLiteral("file"),
        {{QStringLiteral("op"), QStringLiteral("delete")}, {QStringLiteral("id"), id}, {QStringLiteral("path"), path}}, &ok);
    return ok;
}

QVariantList CHostServerDouble::records(const QString &id, const QString &path)
{
    // The success flag is not passed on: a refused call and a page without pieces both give an
    // empty list.
    return control(QStringLiteral("records"), {{QStringLiteral("id"), id}, {QStringLiteral("path"), path}})
        .value(QStringLiteral("records"))
        .toList();
}

bool CHostServerDouble::dropSessions()
{
    bool ok = false;
    control(QStringLiteral("sessions/clear"), QVariantMap(), &ok);
    return ok;
}

bool CHostServerDouble::setHeldInStore(const QString &id, const QString &name, bool held)
{
    bool ok = false;
    control(QStringLiteral("held"),
        {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("held"), held}}, &ok);
    return ok;
}

int CHostServerDouble::addFault(const QVariantMap &fault)
{
    bool ok = false;
    const QVariantMap reply = control(QStringLiteral("faults"), fault, &ok);
    // Without the test of ok a refused fault would be reported as number 0, which is what toInt()
    // makes of a missing value, and not as -1.
    return ok ? reply.value(QStringLiteral("id")).toInt() : -1;
}

int CHostServerDouble::failNext(const QString &kind, int httpStatus, int count)
{
    return addFault({{QStringLiteral("kind"), kind}, {QStringLiteral("action"), QStringLiteral("status")},
        {QStringLiteral("status"), httpStatus}, {QStringLiteral("count"), count}});
}

int CHostServerDouble::failNextWithCode(const QString &kind, int errorCode, int httpStatus, int count)
{
    // Both numbers are sent: failNextWithCode("putlog", 5) asks for error code 5 in a reply with
    // HTTP status 200, once. A client that looks at the HTTP status alone takes such a reply for a
    // success.
    return addFault({{QStringLiteral("kind"), kind}, {QStringLiteral("action"), QStringLiteral("xml")},
        {QStringLiteral("errorcode"), errorCode}, {QStringLiteral("status"), httpStatus},
        {QStringLiteral("count"), count}});
}

int CHostServerDouble::dropNext(const QString &kind, qint64 afterBytes, int count)
{
    QVariantMap fault {{QStringLiteral("kind"), kind}, {QStringLiteral("action"), QStringLiteral("drop")},
        {QStringLiteral("count"), count}};
    // 0 is a real limit, so "no limit given" is expressed by leaving the entry out and not by
    // sending -1: dropNext("getblob", 0) sends afterBytes 0, dropNext("getblob") sends none.
    if (afterBytes >= 0)
        fault.insert(QStringLiteral("afterBytes"), afterBytes);
    return addFault(fault);
}

int CHostServerDouble::stall(const QString &kind, int count)
{
    return addFault({{QStringLiteral("kind"), kind}, {QStringLiteral("action"), QStringLiteral("stall")},
        {QStringLiteral("count"), count}});
}

int CHostServerDouble::hold(const QString &kind, int count)
{
    return addFault({{QStringLiteral("kind"), kind}, {QStringLiteral("action"), QStringLiteral("hold")},
        {QStringLiteral("count"), count}});
}

int CHostServerDouble::release()
{
    bool ok = false;
    const QVariantMap reply = control(QStringLiteral("release"), QVariantMap(), &ok);
    // 0 means that the call worked and nothing was waiting; -1 means that the call itself failed.
    return ok ? reply.value(QStringLiteral("released")).toInt() : -1;
}

int CHostServerDouble::heldCount()
{
    bool ok = false;
    // Asks the route directly because state() drops the success flag. A test that polls this must
    // not take -1 for "nothing held".
    const QVariantMap reply = control(QStringLiteral("state"), QVariantMap(), &ok);
    return ok ? reply.value(QStringLiteral("held")).toInt() : -1;
}

bool CHostServerDouble::clearFaults()
{
    bool ok = false;
    control(QStringLiteral("faults/clear"), QVariantMap(), &ok);
    return ok;
}

QVariantList CHostServerDouble::requests()
{
    return control(QStringLiteral("journal")).value(QStringLiteral("requests")).toList();
}

bool CHostServerDouble::clearRequests()
{
    bool ok = false;
    control(QStringLiteral("journal/clear"), QVariantMap(), &ok);
    return ok;
}

QVariantMap CHostServerDouble::state()
{
    return control(QStringLiteral("state"));
}

// The type of the first argument picks the protocol: a number comes here and uses the KMPv3 route,
// a text id goes to the other overload and its "space" route.
bool CHostServerDouble::createSpace(qint64 spid, const QString &key, qint64 rid)
{
    bool ok = false;
    control(QStringLiteral("kmpv3/space"),
        {{QStringLiteral("spid"), spid}, {QStringLiteral("key"), key}, {QStringLiteral("rid"), rid}}, &ok);
    return ok;
}

QString CHostServerDouble::spaceUrl(qint64 spid)
{
    // The names in a JSON object are text, so the Space with spid 42 is looked up as "42".
    const QVariantMap space =
        kmpv3State().value(QStringLiteral("spaces")).toMap().value(QString::number(spid)).toMap();
    // Tests the whole entry and not its key, so a KMPv3 Space with an empty key still gets a URL,
    // unlike in the overload for text ids.
    if (space.isEmpty())
        return QString();
    return QStringLiteral("kmp://%1:%2@127.0.0.1:%3%4")
        .arg(spid)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(space.value(QStringLiteral("key")).toString())))
        .arg(m_Port)
        .arg(m_BasePath);
}

bool CHostServerDouble::setKmpv3Settings(const QVariantMap &settings)
{
    bool ok = false;
    control(QStringLiteral("kmpv3/settings"), settings, &ok);
    return ok;
}

int CHostServerDouble::addKmpv3Fault(const QVariantMap &fault)
{
    bool ok = false;
    const QVariantMap reply = control(QStringLiteral("kmpv3/fault"), fault, &ok);
    return ok ? reply.value(QStringLiteral("id")).toInt() : -1;
}

bool CHostServerDouble::clearKmpv3Faults()
{
    bool ok = false;
    control(QStringLiteral("kmpv3/faults/clear"), QVariantMap(), &ok);
    return ok;
}

int CHostServerDouble::failNextKmpv3(const QString &command, int errorCode, int count)
{
    // These faults are matched by "command" where the others use "kind", and the error code is
    // called "err" here, not "errorcode". Mixing up the two sets of names would build a different
    // fault entry.
    return addKmpv3Fault({{QStringLiteral("command"), command}, {QStringLiteral("action"), QStringLiteral("exception")},
        {QStringLiteral("err"), errorCode}, {QStringLiteral("count"), count}});
}

int CHostServerDouble::stallKmpv3(const QString &command, int count)
{
    return addKmpv3Fault({{QStringLiteral("command"), command}, {QStringLiteral("action"), QStringLiteral("stall")},
        {QStringLiteral("count"), count}});
}

QVariantList CHostServerDouble::kmpv3Requests()
{
    QVariantList out;
    // Both protocols share one journal. The filter keeps its order, which kmpv3Requests(command)
    // and the tests that compare sequences build on.
    for (const QVariant &entry : requests()) {
        if (entry.toMap().value(QStringLiteral("protocol")).toString() == QLatin1String("kmpv3"))
            out.append(entry);
    }
    return out;
}

QList<QVariantMap> CHostServerDouble::kmpv3Requests(const QString &command)
{
    QList<QVariantMap> out;
    for (const QVariant &entry : kmpv3Requests()) {
        // Hands out maps instead of variants, so an entry can be passed straight to kmpv3Arg() or
        // kmpv3ArgNames().
        if (entry.toMap().value(QStringLiteral("command")).toString() == command)
            out.append(entry.toMap());
    }
    return out;
}

QString CHostServerDouble::kmpv3Arg(const QVariantMap &request, const QString &name)
{
    // The arguments are a list of [name, value] pairs, not a map, so their order and any repeated
    // name survive. The first match wins: [["boff","0"],["boff","5"]] gives "0" for "boff".
    for (const QVariant &pair : request.value(QStringLiteral("args")).toList()) {
        const QVariantList kv = pair.toList();
        if (kv.size() == 2 && kv.at(0).toString() == name)
            return kv.at(1).toString().isNull() ? QStringLiteral("") : kv.at(1).toString();
    }
    return QString();
}

QStringList CHostServerDouble::kmpv3ArgNames(const QVariantMap &request)
{
    QStringList names;
    // A pair without a name still adds an empty string, so the positions in the result match those
    // in "args".
    for (const QVariant &pair : request.value(QStringLiteral("args")).toList())
        names.append(pair.toList().value(0).toString());
    return names;
}

// For example 9007199254740993 (2^53 + 1) would arrive as 9007199254740992 if it passed through a
// double.
bool CHostServerDouble::setKmpv3NextMetaId(qint64 spid, qint64 mid)
{
    bool ok = false;
    // As text: the control route's JSON numbers are doubles, exact only to 2^53.
    control(QStringLiteral("kmpv3/nextmid"),
        {{QStringLiteral("spid"), spid}, {QStringLiteral("mid"), QString::number(mid)}}, &ok);
    return ok;
}

QVariantMap CHostServerDouble::kmpv3State()
{
    return control(QStringLiteral("kmpv3/state"), QVariantMap());
}

quint16 CHostServerDouble::secondListenerPort()
{
    // A reply without a port gives 0, so a test should check for 0 before it builds a URL from
    // this.
    return quint16(control(QStringLiteral("kmpv3/listener"), QVariantMap()).value(QStringLiteral("port")).toUInt());
}
