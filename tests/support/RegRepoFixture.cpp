/*
 * Turns the current process into one logged-in device that talks to a double known only by its
 * URL, control port and key blocks. setUp() works in a fixed order: settings, DISTRIBUTOR file,
 * server list, Spaces, registration data, device key, the account on the double and last the
 * server's key. Later steps build on what earlier ones put into process-wide singletons, so they
 * can't be moved freely. The first step that fails ends setUp() and leaves its reason in
 * m_LastError.
 */
#include "support/RegRepoFixture.h"

#include <QDir>

#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DoubleProcess.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/RegServerDouble.h"
#include "support/SpaceFixture.h"

const char CRegRepoFixture::s_Password[] = "pw-Repository-1";
const char CRegRepoFixture::s_ShadowKey[] = "shadow-Repository-5";

// 32 equal bytes, which setUp() turns into an AES key; being fixed, the value needs no exchange
// between devices in separate processes.
QByteArray CRegRepoFixture::sharedSecret()
{
    return QByteArray(32, 'u');
}

CRegRepoFixture::CRegRepoFixture(const QString &folder, const Double &server, quint64 deviceID, const QString &userName)
    : m_Folder(folder)
    , m_Server(server)
    , m_DeviceID(deviceID)
    , m_UserName(userName)
{
}

// The Spaces go first, while the singletons are still as setUp() left them. The exists() test
// covers a setUp() that stopped before CSuperPIN was used.
CRegRepoFixture::~CRegRepoFixture()
{
    m_Spaces.reset();
    if (CSuperPIN::exists())
        CSuperPIN::instance()->resetForTesting();
    CSettings::setProgramDirectoryForTesting(CPath());
}

CRegRepoFixture::Double CRegRepoFixture::describe(CRegServerDouble &server)
{
    return {server.baseUrl(), server.port(), server.publicKey(), server.publicKey2()};
}

// Fetches the double's whole state and walks down from the users to this user's store. A missing
// step on that path converts to an empty value, so the result is then an empty list.
QList<QVariantMap> CRegRepoFixture::storedParcels(const QString &type, const QString &globalID)
{
    bool ok = false;
    const QVariantList store = control(QStringLiteral("state"), QVariantMap(), &ok)
                                   .value(QStringLiteral("users")).toMap().value(m_UserName).toMap()
                                   .value(QStringLiteral("store")).toList();
    QList<QVariantMap> found;
    for (const QVariant &parcel : store) {
        const QVariantMap map = parcel.toMap();
        // Tests for null, not for empty: the default argument matches each global ID, while a
        // non-null empty string matches only parcels whose global ID is empty or absent.
        if (map.value(QStringLiteral("type")).toString() == type
            && (globalID.isNull() || map.value(QStringLiteral("globalid")).toString() == globalID))
            found.append(map);
    }
    return found;
}

// The parcel is taken by value because the user entry is set here, replacing one the caller may
// have given.
bool CRegRepoFixture::placeParcel(QVariantMap parcel)
{
    parcel.insert(QStringLiteral("user"), m_UserName);
    bool ok = false;
    control(QStringLiteral("parcel"), parcel, &ok);
    return ok;
}

// The client object starts no process; it only carries the call to a double that someone else
// runs. The error text is taken over only on a refusal, and only when the caller passed `ok`.
QVariantMap CRegRepoFixture::control(const QString &route, const QVariantMap &args, bool *ok)
{
    CDoubleProcess client;
    const QVariantMap reply = client.control(route, args, ok, QStringLiteral("127.0.0.1"), m_Server.controlPort);
    if (ok && !*ok)
        m_LastError = client.lastError();
    return reply;
}

bool CRegRepoFixture::setUp()
{
    CSAES::aes_sead_openssl(0);
    if (!QDir().mkpath(m_Folder)) {
        m_LastError = QStringLiteral("no folder");
        return false;
    }
    const QString home = LoginTestUtil::initSettingsIn(m_Folder);
    // The program folder has to exist before writeDistributor() opens a file in it, since QFile
    // creates no folders.
    if (home.isEmpty() || !QDir().mkpath(QDir(m_Folder).filePath(QStringLiteral("program")))) {
        m_LastError = QStringLiteral("no settings");
        return false;
    }
    CTask::setApplicationState(CTask::AppStateRunning);
    HVPG::applicationPass = HVPG::applicationPassPhrase();
    if (!CRegRequestFixture::writeDistributor(
            m_Folder, home, m_Server.baseUrl, m_Server.publicKey, m_Server.publicKey2, m_LastError))
        return false;

    CRegServer *rs = CRegServer::instance();
    // The server list starts from the DISTRIBUTOR file's server, as at boot;
    // before the registration row is stored, which it leaves unnamed.
    rs->resetPreLoginRegData();
    m_Spaces.reset(new CSpaceFixture(QDir(m_Folder).filePath(QStringLiteral("device")), m_UserName));
    if (!m_Spaces->isValid()) {
        m_LastError = QStringLiteral("no Space fixture");
        return false;
    }
    // A reopened folder already holds this device's registration, so the device ID, password hash,
    // shadow key and shared secret are set only for a new one. The names and the encryption status
    // are set both times.
    const bool reopened = m_Spaces->isReopened();
    CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    rs->setRegServerName(QStringLiteral("Alpha"));
    rs->setRegUserName(m_UserName);
    if (!reopened) {
        rs->setRegServerDeviceID(m_DeviceID);
        if (!rs->setLocalUserPasswordMD5(rs->getMD6Hash(QLatin1String(s_Password), nullptr), nullptr)) {
            m_LastError = QStringLiteral("no password hash");
            return false;
        }
        rs->setShadowKey(QLatin1String(s_ShadowKey));
        rs->setUserSharedSecret(CKeyAES::fromByteArray(sharedSecret()));
        // The row was stored from the service's login data, which may still
        // hold an earlier device's user key: a new device knows none.
        bool changed = false;
        if (!rs->setUserKeyData(QString(), 0, changed)) {
            m_LastError = QStringLiteral("registration not saved");
            return false;
        }
    }

    // Device 8 gets the key ID "8::Alpha". makeKey() keeps a pair that is already stored, so a
    // reopened device can present the same public blocks again.
    const QString deviceKey = QStringLiteral("%1::Alpha").arg(m_DeviceID);
    QString publicKey;
    QString publicKey2;
    if (!CRegRequestFixture::makeKey(deviceKey, publicKey, publicKey2)) {
        m_LastError = QStringLiteral("no device key");
        return false;
    }
    // The user comes before the device, because the device entry names its user. `ok` holds the
    // answer of the last call made, and control() has already stored the reason of a refusal.
    bool ok = false;
    control(QStringLiteral("user"),
        {{"name", m_UserName}, {"password", QLatin1String(s_Password)}, {"shadowkey", QLatin1String(s_ShadowKey)}},
        &ok);
    if (ok)
        control(QStringLiteral("device"),
            {{"id", m_DeviceID}, {"user", m_UserName}, {"publickey", publicKey}, {"publickey2", publicKey2}}, &ok);
    if (!ok)
        return false;
    return CRegRequestFixture::fetchServerKey(m_LastError);
}
