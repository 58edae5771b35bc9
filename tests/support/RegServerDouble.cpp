/*
 * Runs a Python server script as a child process and steers it through a control route, so that
 * tests can prepare a registration server and look at what it received. start() comes first,
 * because it sets the host and ports that baseUrl() and control() use. The calls that change or
 * read the double's state pack their arguments into a map and go through control(), which also
 * refreshes m_LastError. The port numbers are zero while no double is started.
 */
#include "RegServerDouble.h"

#include <QDir>

#include "DistributorTestUtil.h"

namespace {

// The directory macro has to be a string literal, as the compiler joins it with the text that
// follows.
QString regServerDoubleScript()
{
    return QStringLiteral(KM_TEST_DOUBLES_DIR "/regserver/regserver.py");
}

// The double's key pair between runs: making its RSA key takes seconds.
QString regServerDoubleKeyCache()
{
    // cleanPath() resolves the ".." in the text, so the file lands beside the helpers folder and
    // not in it: "/b/helpers" gives "/b/regserver-double-keys.json".
    return QDir::cleanPath(QStringLiteral(KM_TEST_HELPERS_DIR "/../regserver-double-keys.json"));
}

} // namespace

CRegServerDouble::~CRegServerDouble()
{
    stop();
}

// Only stores the paths, which start() turns into arguments. baseUrl() takes its scheme from the
// certificate path as well, so changing it on a running double would make the URL disagree with
// the server.
void CRegServerDouble::setTls(const QString &certificateFile, const QString &keyFile)
{
    m_CertificateFile = certificateFile;
    m_KeyFile = keyFile;
}

// Stops an earlier child first, so one object runs at most one double. After a failed start both
// ports stay at the zero that stop() set.
bool CRegServerDouble::start(const QString &name, const QString &host, int timeoutMs)
{
    stop();
    QStringList arguments {QStringLiteral("--name"), name, QStringLiteral("--host"), host, QStringLiteral("--base"),
        m_BasePath, QStringLiteral("--key-cache"), regServerDoubleKeyCache()};
    if (!m_CertificateFile.isEmpty())
        arguments << QStringLiteral("--tls-cert") << m_CertificateFile << QStringLiteral("--tls-key") << m_KeyFile;
    if (!m_Process.start(regServerDoubleScript(), arguments, timeoutMs)) {
        m_LastError = m_Process.lastError();
        return false;
    }
    m_Host = host;
    // The first port serves the pages and the last one the control route. A single port 5000 is
    // used for both; with 5000 and 5001 control calls go to 5001. An empty list gives 0.
    m_Port = m_Process.ports().value(0);
    // With TLS the second port serves the control route in plain HTTP.
    m_ControlPort = m_Process.ports().value(m_Process.ports().size() - 1);
    return true;
}

void CRegServerDouble::stop()
{
    m_Process.stop();
    m_Port = 0;
    m_ControlPort = 0;
}

// A base path without a closing slash gets one, so "/reg" becomes "/reg/" and page names can be
// appended. The path is filled in last, so a percent sign followed by a digit in it is not taken
// for a placeholder. The result is usable only after start().
QString CRegServerDouble::baseUrl() const
{
    QString base = m_BasePath;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return QStringLiteral("%1://%2:%3%4")
        .arg(m_CertificateFile.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"), m_Host)
        .arg(m_Port)
        .arg(base);
}

// Asks the double for its whole state on each call, so it needs a running one; a refused call
// gives an empty string.
QString CRegServerDouble::publicKey()
{
    return state().value(QStringLiteral("publickey")).toString();
}

QString CRegServerDouble::publicKey2()
{
    return state().value(QStringLiteral("publickey2")).toString();
}

// m_LastError is overwritten by each call, also by one that succeeds, so read the reason of a
// failure before making the next call.
QVariantMap CRegServerDouble::control(const QString &route, const QVariantMap &args, bool *ok)
{
    const QVariantMap reply = m_Process.control(route, args, ok, m_Host, m_ControlPort);
    m_LastError = m_Process.lastError();
    return reply;
}

bool CRegServerDouble::reset()
{
    bool ok = false;
    control(QStringLiteral("reset"), QVariantMap(), &ok);
    return ok;
}

bool CRegServerDouble::setSettings(const QVariantMap &settings)
{
    // The server hands out the list the maker signed, as the real one does.
    QVariantMap effective = settings;
    const QString list = settings.value(QStringLiteral("regserverlist")).toString();
    // A list is signed only when it names a server URL and has no blank line; others go out as
    // given. So "reg-server-url=x" is signed, while a text with two line feeds in a row is not.
    if (list.contains(QLatin1String("reg-server-url")) && !list.contains(QLatin1String("\n\n")))
        effective.insert(QStringLiteral("regserverlist"), QString::fromUtf8(signWithDevKey(list.toUtf8())));
    bool ok = false;
    control(QStringLiteral("settings"), effective, &ok);
    return ok;
}

// Goes to the control route directly, because setSettings() would sign a list that names servers.
bool CRegServerDouble::setUnsignedServerList(const QString &list)
{
    bool ok = false;
    control(QStringLiteral("settings"), {{QStringLiteral("regserverlist"), list}}, &ok);
    return ok;
}

bool CRegServerDouble::addUser(const QVariantMap &user)
{
    bool ok = false;
    control(QStringLiteral("user"), user, &ok);
    return ok;
}

bool CRegServerDouble::addUser(const QString &name, const QString &password, const QString &email)
{
    return addUser({{QStringLiteral("name"), name}, {QStringLiteral("password"), password},
        {QStringLiteral("email"), email}});
}

bool CRegServerDouble::addDevice(const QVariantMap &device)
{
    bool ok = false;
    control(QStringLiteral("device"), device, &ok);
    return ok;
}

// The content travels as Base64 because the control arguments carry text, and arbitrary bytes
// would not survive as such.
bool CRegServerDouble::addUserBlob(const QString &user, const QString &globalID, const QByteArray &content)
{
    bool ok = false;
    control(QStringLiteral("userblob"),
        {{QStringLiteral("user"), user}, {QStringLiteral("globalid"), globalID},
            {QStringLiteral("content"), QString::fromLatin1(content.toBase64())}},
        &ok);
    return ok;
}

// Both key entries are sent even when the defaults leave them empty.
bool CRegServerDouble::addDevice(quint64 id, const QString &user, const QString &publicKey, const QString &publicKey2)
{
    return addDevice({{QStringLiteral("id"), id}, {QStringLiteral("user"), user},
        {QStringLiteral("publickey"), publicKey}, {QStringLiteral("publickey2"), publicKey2}});
}

bool CRegServerDouble::queueMessage(quint64 deviceId, const QString &message, const QString &mtype,
    const QString &spacehash, const QString &sender)
{
    bool ok = false;
    control(QStringLiteral("message"),
        {{QStringLiteral("device"), deviceId}, {QStringLiteral("message"), message}, {QStringLiteral("mtype"), mtype},
            {QStringLiteral("spacehash"), spacehash}, {QStringLiteral("sender"), sender}},
        &ok);
    return ok;
}

// A refusal gives -1, while a reply without a readable number would convert to 0, so callers
// should test for a negative value.
int CRegServerDouble::addFault(const QVariantMap &fault)
{
    bool ok = false;
    const QVariantMap reply = control(QStringLiteral("fault"), fault, &ok);
    return ok ? reply.value(QStringLiteral("id")).toInt() : -1;
}

// Shorthand for addFault() with the action "exception"; a `count` of 2 is passed on in the same
// map as the command and the code.
int CRegServerDouble::failNext(const QString &command, int primaryCode, int count)
{
    return addFault({{QStringLiteral("command"), command}, {QStringLiteral("action"), QStringLiteral("exception")},
        {QStringLiteral("primary"), primaryCode}, {QStringLiteral("count"), count}});
}

bool CRegServerDouble::clearFaults()
{
    bool ok = false;
    control(QStringLiteral("faults/clear"), QVariantMap(), &ok);
    return ok;
}

bool CRegServerDouble::setReply(const QString &command, const QVariantList &elements, int intresult, int count)
{
    bool ok = false;
    control(QStringLiteral("reply"),
        {{QStringLiteral("command"), command}, {QStringLiteral("elements"), elements},
            {QStringLiteral("intresult"), intresult}, {QStringLiteral("count"), count}},
        &ok);
    return ok;
}

// A refused call also gives an empty list, so an empty result alone does not prove that no request
// came in.
QVariantList CRegServerDouble::journal()
{
    return control(QStringLiteral("journal")).value(QStringLiteral("requests")).toList();
}

bool CRegServerDouble::clearJournal()
{
    bool ok = false;
    control(QStringLiteral("journal/clear"), QVariantMap(), &ok);
    return ok;
}

// Each call fetches a new snapshot, so a map kept from earlier does not follow later changes in
// the double.
QVariantMap CRegServerDouble::state()
{
    return control(QStringLiteral("state"));
}
