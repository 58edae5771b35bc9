/*
 * Builds a logged-in registration with its own database and its own server double, and reads back
 * from the double's journal what the client sent. setUp() prepares the folder, settings, database
 * and double, then writes the DISTRIBUTOR file, fills the registration singleton and ends in
 * resetDouble(), which can be called again between tests. The static helpers need no fixture
 * object, as they work on process-wide state such as the settings and the key store, and
 * CRegRepoFixture uses them too.
 */
#include "support/RegRequestFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/SAsymKey.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/DistributorTestUtil.h"
#include "support/LoginTestUtil.h"

const char CRegRequestFixture::s_Password[] = "pw-Requests-1";
const char CRegRequestFixture::s_ShadowKey[] = "shadow-Requests-77";

namespace {

bool regRequestGoOn()
{
    return true;
}

} // namespace

CRegRequestFixture::CRegRequestFixture() = default;

CRegRequestFixture::~CRegRequestFixture()
{
    tearDown();
}

// Two pairs are made under one key ID, a Diffie-Hellman one and an RSA one, and the export returns
// a block for each. A key ID that exists already is only exported, which saves the slow
// generation. The output strings are written only on success, so a caller's old values survive a
// failure.
bool CRegRequestFixture::makeKey(const QString &keyID, QString &publicKey, QString &publicKey2)
{
    HVPG hvpg;
    const QByteArray pass = HVPG::defaultKeyPassPhrase();
    if (!hvpg.keyExist(keyID, 0)
        && (!hvpg.generateAKey(&regRequestGoOn, CSAsymKey::KT_DH, 256, keyID, pass)
            || !hvpg.generateAKey(&regRequestGoOn, CSAsymKey::KT_RSA, 1024, keyID, pass)))
        return false;
    QByteArray first;
    QByteArray second;
    if (!hvpg.exportPublicKey(&regRequestGoOn, keyID, pass, first, second))
        return false;
    publicKey = QString::fromLatin1(first);
    publicKey2 = QString::fromLatin1(second);
    return true;
}

// A failed step returns at once and leaves in place what was built so far; tearDown() clears that
// up.
bool CRegRequestFixture::setUp()
{
    CSAES::aes_sead_openssl(0);
    if (!m_Root.isValid()) {
        m_LastError = QStringLiteral("no temporary folder");
        return false;
    }
    const QString home = LoginTestUtil::initSettingsIn(m_Root.path());
    if (home.isEmpty() || !QDir().mkpath(m_Root.filePath(QStringLiteral("program")))) {
        m_LastError = QStringLiteral("no settings");
        return false;
    }
    CTask::setApplicationState(CTask::AppStateRunning);
    HVPG::applicationPass = HVPG::applicationPassPhrase();
    // Owned through a plain pointer that tearDown() deletes, so setUp() must not run twice without
    // a tearDown() in between.
    m_Db = new CDBFixture;
    if (!m_Db->isValid()) {
        m_LastError = QStringLiteral("no database");
        return false;
    }
    if (!m_Double.start()) {
        m_LastError = m_Double.lastError();
        return false;
    }
    // Has to wait until the double runs, because its port and key blocks, which go into the file,
    // are known only then.
    if (!writeDistributor(m_Root.path(), home, m_Double.baseUrl(), m_Double.publicKey(), m_Double.publicKey2(),
            m_LastError))
        return false;
    // The ID joins the device number and the server name. It has to agree with the two values set
    // on the registration server object below and with the device that resetDouble() adds.
    if (!makeKey(QStringLiteral("7::Alpha"), m_DevicePublicKey, m_DevicePublicKey2)) {
        m_LastError = QStringLiteral("no device key");
        return false;
    }
    CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    CRegServer *rs = CRegServer::instance();
    // The server list starts from the DISTRIBUTOR file's server, as at boot.
    rs->resetPreLoginRegData();
    rs->setRegServerName(QStringLiteral("Alpha"));
    rs->setRegUserName(QStringLiteral("anna"));
    rs->setRegServerDeviceID(7);
    // The hash is made from the same s_Password that resetDouble() gives to the double as plain
    // text; change one without the other and the two sides disagree about the password.
    if (!rs->setLocalUserPasswordMD5(rs->getMD6Hash(QLatin1String(s_Password), nullptr), nullptr)) {
        m_LastError = QStringLiteral("no password hash");
        return false;
    }
    rs->setShadowKey(QLatin1String(s_ShadowKey));
    return resetDouble();
}

// The pointer is set to null after the delete because the destructor calls this method again. An
// empty path replaces the program folder that the test had set.
void CRegRequestFixture::tearDown()
{
    m_Double.stop();
    delete m_Db;
    m_Db = nullptr;
    if (CSuperPIN::exists())
        CSuperPIN::instance()->resetForTesting();
    CSettings::setProgramDirectoryForTesting(CPath());
}

bool CRegRequestFixture::resetDouble()
{
    // A removed registration takes the device key out of the key store:
    // a new pair then, which the double learns below.
    HVPG deviceKeys;
    if (!deviceKeys.keyExist(QStringLiteral("7::Alpha"), 2)
        && !makeKey(QStringLiteral("7::Alpha"), m_DevicePublicKey, m_DevicePublicKey2)) {
        m_LastError = QStringLiteral("no device key");
        return false;
    }
    // The order matters: the reset comes first, then the user, then the device that names her. The
    // chain stops at the first refusal, so lastError() belongs to the call that failed.
    if (!m_Double.reset()
        || !m_Double.addUser({{"name", "anna"}, {"password", QLatin1String(s_Password)},
            {"email", "anna@example.org"}, {"shadowkey", QLatin1String(s_ShadowKey)}})
        || !m_Double.addDevice(7, QStringLiteral("anna"), m_DevicePublicKey, m_DevicePublicKey2)) {
        m_LastError = m_Double.lastError();
        return false;
    }
    // The journal is cleared last, so that a request made by fetchServerKey() does not show up
    // among those a test counts.
    return fetchServerKey(m_LastError) && m_Double.clearJournal();
}

bool CRegRequestFixture::writeDistributor(const QString &root, const QString &home, const QString &baseUrl,
    const QString &publicKey, const QString &publicKey2, QString &error)
{
    // The pin is the SHA-256 of both key blocks joined in this order with nothing between them,
    // written as 64 hex digits. Swapped or trimmed blocks would give a different pin.
    const QString pin = QString::fromLatin1(
        QCryptographicHash::hash((publicKey + publicKey2).toUtf8(), QCryptographicHash::Sha256).toHex());
    const QByteArray ini = "code=acme\nreg-server-name=Alpha\nreg-server-url=" + baseUrl.toUtf8()
        + "\nserver-key-pins=regserver::Alpha=" + pin.toUtf8() + "\n";
    const QByteArray signedFile = signDistributorWithDevKey(ini, root);
    QFile file(QDir(root).filePath(QStringLiteral("program/DISTRIBUTOR")));
    // A failed signature, a file that can't be opened and a short write all end in the same error.
    if (signedFile.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(signedFile) != signedFile.size()) {
        error = QStringLiteral("no DISTRIBUTOR file");
        return false;
    }
    // Closing writes out the buffered data before initSettings() reads the file.
    file.close();
    CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
    // The server name is read back as proof that the file was found and accepted.
    if (CKernel::sSettings()->getDistributorData().regServerName != QLatin1String("Alpha")) {
        error = QStringLiteral("DISTRIBUTOR file not read");
        return false;
    }
    return true;
}

// A stored key ends the call without a request. Otherwise getBalanceServer() is called for its
// side effect of bringing in the server key: its return value is dropped and only the result code
// counts.
bool CRegRequestFixture::fetchServerKey(QString &error)
{
    HVPG hvpg;
    if (hvpg.keyExist(QStringLiteral("regserver::Alpha"), 2))
        return true;
    CRegistration registration(QStringLiteral("Alpha"));
    CRegResult::Code code = CRegResult::Success;
    registration.getBalanceServer(code);
    if (code != CRegResult::Success) {
        error = QStringLiteral("server key not fetched: %1").arg(int(code));
        return false;
    }
    return true;
}

// Fetches the journal anew on each call. The page filter keeps out pings and key requests, which
// go to other pages.
QVariantList CRegRequestFixture::serviceRequests()
{
    QVariantList found;
    for (const QVariant &entry : m_Double.journal()) {
        if (entry.toMap().value(QStringLiteral("page")).toString() == QLatin1String("service.htm"))
            found.append(entry);
    }
    return found;
}

QStringList CRegRequestFixture::serviceCommands()
{
    QStringList commands;
    for (const QVariant &entry : serviceRequests())
        commands.append(entry.toMap().value(QStringLiteral("command")).toString());
    return commands;
}

// The body starts after the authorization element or, without one, after the request time; with
// neither the result is a null string. With a start at 40 and the closing root tag at 52, the 12
// characters between are returned. A missing closing tag gives -1, which is less than the start,
// so the result is null again. The search for it runs from the end, so the same text inside the
// body does not cut it short.
QString CRegRequestFixture::bodyOf(const QVariantMap &entry)
{
    const QString document = entry.value(QStringLiteral("request")).toString();
    int from = document.indexOf(QLatin1String("</authorization>"));
    if (from >= 0) {
        from += int(qstrlen("</authorization>"));
    } else {
        from = document.indexOf(QLatin1String("</requesttime>"));
        if (from < 0)
            return QString();
        from += int(qstrlen("</requesttime>"));
    }
    const int to = document.lastIndexOf(QLatin1String("</kavrimond>"));
    return to < from ? QString() : document.mid(from, to - from);
}

// The loop has no early exit, so a later request of the command overwrites an earlier one.
QString CRegRequestFixture::lastBody(const QString &command)
{
    QString body;
    for (const QVariant &entry : serviceRequests()) {
        const QVariantMap map = entry.toMap();
        if (map.value(QStringLiteral("command")).toString() == command)
            body = bodyOf(map);
    }
    return body;
}

// Takes the highest device ID the double knows plus one: with device 7 alone the key ID is
// "8::Alpha", and with no devices "1::Alpha". Call it right before the login, since a device added
// in between would shift the number. The public blocks are dropped because only the stored pair is
// needed.
bool CRegRequestFixture::prepareNextDeviceKey()
{
    quint64 next = 1;
    const QVariantMap devices = m_Double.state().value(QStringLiteral("devices")).toMap();
    for (auto it = devices.constBegin(); it != devices.constEnd(); ++it)
        next = qMax(next, it.key().toULongLong() + 1);
    QString key;
    QString key2;
    return makeKey(QStringLiteral("%1::Alpha").arg(next), key, key2);
}
