/*
 * Sets up a registration-server double and a real Space so that both sides agree on one user, its
 * devices and the server's keys. start() launches the double once; each setUp() then makes a new
 * Space fixture, resets the double, loads its address and keys into the kernel's server object and
 * registers the same user on the double. After that, a test queues messages through the double and
 * reads its queues and journal back. Set-up steps that fail return false and, as a rule, leave the
 * reason in m_LastError.
 */
#include "support/DeviceMessageFixture.h"

#include "IniFile/IniFile.h"
#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"
#include "support/RegRequestFixture.h"
#include "support/SpaceFixture.h"

namespace {

// The callback that setUp() hands to importKey(); it answers true whenever it is asked.
bool deviceMessageFixtureGoOn()
{
    return true;
}

} // namespace

const char CDeviceMessageFixture::s_Server[] = "fixture-regserver";

CDeviceMessageFixture::CDeviceMessageFixture() = default;

CDeviceMessageFixture::~CDeviceMessageFixture()
{
    // The Space fixture goes first, while the double can still answer, and only then is the double
    // stopped. Both calls do nothing harmful if the test has already made them.
    tearDown();
    stop();
}

bool CDeviceMessageFixture::start()
{
    // These two settings belong to the whole process, not to this object, and stop() does not put
    // them back.
    CTask::setApplicationState(CTask::AppStateRunning);
    HVPG::applicationPass = HVPG::applicationPassPhrase();
    if (!m_Reg.start(QLatin1String(s_Server))) {
        m_LastError = m_Reg.lastError();
        return false;
    }
    return true;
}

void CDeviceMessageFixture::stop()
{
    if (m_Reg.isRunning())
        m_Reg.stop();
}

bool CDeviceMessageFixture::setUp()
{
    // The new fixture is constructed before reset() destroys the old one, so a setUp() without a
    // tearDown() before it would have two alive for a moment.
    m_Spaces.reset(new CSpaceFixture);
    CRegServer *rs = CKernel::sRegServer();
    // All keys and list entries below are filed under s_Server, so a kernel that works with
    // another server name must stop here.
    if (!m_Spaces->isValid() || rs->getRegServerName() != QLatin1String(s_Server)) {
        m_LastError = QStringLiteral("space fixture not valid or on another server");
        return false;
    }
    // Has to come before the addUser() calls further down, as a later reset would drop those users
    // again.
    if (!m_Reg.reset()) {
        m_LastError = m_Reg.lastError();
        return false;
    }
    const QString server = QLatin1String(s_Server);
    // The list is built in memory: the section [fixture-regserver] with a single reg-server-url
    // line that holds the double's base URL.
    CIniFile list(("[" + server + "]\nreg-server-url=" + m_Reg.baseUrl() + "\n").toUtf8(),
        CPath(QStringLiteral("[Reg Server List]")), true, false);
    if (!rs->loadRegServerListFromIniFile(list, server, true)) {
        m_LastError = QStringLiteral("server list refused");
        return false;
    }
    HVPG hvpg;
    // Both public keys of the double are imported under the one ID "regserver::fixture-regserver".
    // Device keys use the same pattern with the device ID in front, see addRemoteUser().
    const QString serverKeyID = QStringLiteral("regserver::") + server;
    if (!hvpg.importKey(&deviceMessageFixtureGoOn, serverKeyID, m_Reg.publicKey().toUtf8())
        || !hvpg.importKey(&deviceMessageFixtureGoOn, serverKeyID, m_Reg.publicKey2().toUtf8())) {
        m_LastError = QStringLiteral("server key not imported");
        return false;
    }
    rs->setRegServerDeviceID(s_OwnDevice);
    // Must be the same text as the "shadowkey" given to addUser() below, or the two sides would
    // hold different values.
    rs->setShadowKey(QStringLiteral("SHADOW-DEVICE-MESSAGES"));
    // A logged-in registration: an active account with its password hash.
    rs->setAccountActive(true);
    if (!rs->setLocalUserPasswordMD5(rs->getMD6Hash(QStringLiteral("device-messages-pw"), nullptr), nullptr)) {
        m_LastError = QStringLiteral("password hash not taken");
        return false;
    }
    // The password hash is read back from the kernel rather than computed again, so the double
    // receives exactly the value that the kernel holds.
    if (!m_Reg.addUser({{"name", m_Spaces->userName()}, {"email", QStringLiteral("me@example.org")},
            {"shadowkey", QStringLiteral("SHADOW-DEVICE-MESSAGES")},
            {"md5password", rs->getLocalUserPasswordMD5()}})) {
        m_LastError = m_Reg.lastError();
        return false;
    }
    // Calls addUser() a second time for this name and then adds devices 42 and 43 with new keys.
    // The journal is cleared last, so serviceCommands() starts from an empty list in each test.
    return addRemoteUser(m_Spaces->userName(), {s_OwnDevice, s_OtherOwnDevice}) && m_Reg.clearJournal();
}

void CDeviceMessageFixture::tearDown()
{
    m_Spaces.reset();
}

// Stops at the first failure; the user and the devices added up to then stay on the double until
// the next reset.
bool CDeviceMessageFixture::addRemoteUser(const QString &name, const QList<quint64> &devices)
{
    if (!m_Reg.addUser({{"name", name}, {"email", name + QStringLiteral("@example.org")}})) {
        m_LastError = m_Reg.lastError();
        return false;
    }
    for (quint64 id : devices) {
        QString key;
        QString key2;
        // The key ID joins device and server, for example "42::fixture-regserver". makeKey() fills
        // key and key2, which addDevice() then passes to the double.
        if (!CRegRequestFixture::makeKey(QStringLiteral("%1::%2").arg(id).arg(QLatin1String(s_Server)), key, key2)
            || !m_Reg.addDevice(id, name, key, key2)) {
            m_LastError = QStringLiteral("device %1 not added: %2").arg(id).arg(m_Reg.lastError());
            return false;
        }
    }
    return true;
}

QVariantList CDeviceMessageFixture::queueOf(quint64 device)
{
    // The queues are keyed by the device ID as decimal text. Each missing level yields an empty
    // value, so an unknown device and an empty queue both give an empty list.
    return m_Reg.state().value(QStringLiteral("queues")).toMap().value(QString::number(device)).toList();
}

QStringList CDeviceMessageFixture::serviceCommands()
{
    QStringList found;
    for (const QVariant &entry : m_Reg.journal()) {
        const QVariantMap map = entry.toMap();
        if (map.value(QStringLiteral("page")).toString() == QLatin1String("service.htm"))
            found.append(map.value(QStringLiteral("command")).toString());
    }
    return found;
}

int CDeviceMessageFixture::queueForged(const QString &user, const QString &text, const QVariantMap &origin)
{
    QVariantMap args = origin;
    // Inserted after the origin was copied, so these three entries win over entries of the same
    // name in `origin`.
    args.insert(QStringLiteral("user"), user);
    args.insert(QStringLiteral("message"), text);
    args.insert(QStringLiteral("mtype"), QStringLiteral("forged"));
    bool ok = false;
    const QVariantMap queued = m_Reg.control(QStringLiteral("usermessage"), args, &ok);
    if (!ok)
        return -1;
    // An empty list gives -1, like a refused call; a message without an "id" would give 0.
    const QVariantList messages = queued.value(QStringLiteral("messages")).toList();
    return messages.isEmpty() ? -1 : messages.first().toMap().value(QStringLiteral("id")).toInt();
}

QString CDeviceMessageFixture::armour(const QString &body)
{
    // This is the four characters backslash, r, backslash, n and not a real line break, so the
    // armour is a single line of text. The body goes in as the hex of its UTF-8 bytes: "Hi"
    // becomes 4869.
    const QString lineEnd = QStringLiteral("\\r\\n");
    return QStringLiteral("-----BEGIN INVITATION DOCUMENT-----") + lineEnd + QStringLiteral("Version: 1.0") + lineEnd
        + lineEnd + QString::fromLatin1(body.toUtf8().toHex()) + lineEnd
        + QStringLiteral("-----END INVITATION DOCUMENT-----") + lineEnd;
}

QVariantMap CDeviceMessageFixture::deviceOrigin(const QString &user, const QString &server, quint64 device)
{
    // The device ID travels as text, which keeps every digit of a 64-bit number in JSON.
    return {{QStringLiteral("senderkind"), QStringLiteral("device")}, {QStringLiteral("senderusername"), user},
        {QStringLiteral("senderregserver"), server}, {QStringLiteral("senderdeviceid"), QString::number(device)}};
}

QVariantMap CDeviceMessageFixture::regServerOrigin()
{
    return {{QStringLiteral("senderkind"), QStringLiteral("regserver")}};
}
