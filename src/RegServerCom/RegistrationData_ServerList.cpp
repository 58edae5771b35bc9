// CRegistrationData: the registration's server list (the map of
// CRegServerData records), its service URL getters, its packed and stored
// forms and the fetch of a fresh list from a server.
//
// Who hands which bytes to unpackRegServerList:
//   loading a row        RegServerList column  own server     "- List From DB -"         encrypted, forced
//   pre-login reset      pre-login list        pre-login one  "* Temp Pre-login List *"  encrypted, forced
//   newRegServerList     a server's reply      the caller's   the caller's               plain, not forced,
//                        (signed by the maker; the signature checked and cut off first)

#include "RegServerCom/RegistrationData.h"

#include <QMutexLocker>

#include "IniFile/IniFile.h"
#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServerAccess.h"
#include "RegServerCom/Registration.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/Signature.h"
#include "cryptography/StaticMasterCrypter.h"
#include "db/DBAPI.h"
#include "db/TransferUrl.h"
#include "fs/File.h"
#include "kernel/DistributorData.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "misc/ServerVersionNumber.h"

namespace {

const char kRegServerListName[] = "[Reg Server List]";
const char kRegServerListRule[] = "--------------------------";

QString regServerListFlag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The refused text between two rules (server lists hold URLs only).
void regServerListLogText(const QString &text)
{
    KM_CRITICAL << kRegServerListRule;
    KM_CRITICAL << text;
    KM_CRITICAL << kRegServerListRule;
}

CPath regServerListFilePath()
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CPath();
    CPath path = settings->getKMHome();
    path.append(CPath(QStringLiteral("reg-server-list.ini")));
    return path;
}

} // namespace

// ---- Service URLs

CRegServerData CRegistrationData::getRegServerByName(const QString &name) const
{
    QMutexLocker locker(&m_RegDataMutex);
    // An unknown name yields a default-constructed record and not an error. A known one yields a
    // copy, which the caller can read after the lock is gone.
    return m_RegServerList.value(name);
}

// Unlike the getters below, an unknown name returns an empty URL at once, without passing through
// settingsAppliedUrl. The record is copied inside the inner block so that picking the URL and
// applying the settings happen without the mutex.
CTransferUrl CRegistrationData::getRegServerUrlByName(const QString &name) const
{
    CRegServerData record;
    {
        QMutexLocker locker(&m_RegDataMutex);
        auto it = m_RegServerList.constFind(name);
        if (it == m_RegServerList.constEnd())
            return CTransferUrl();
        record = it.value();
    }
    return settingsAppliedUrl(record.getRegServerUrl());
}

CTransferUrl CRegistrationData::getNotificationUrl(const QString &name) const
{
    return settingsAppliedUrl(getRegServerByName(name).getNotificationUrl());
}

CTransferUrl CRegistrationData::getRedirectorUrl(const QString &name) const
{
    return settingsAppliedUrl(getRegServerByName(name).getRedirectorUrl());
}

// A test URL wins and is returned as set, without settingsAppliedUrl; an empty string means no
// override. m_VersionMutex is released at the end of the block, before getRegServerByName takes
// m_RegDataMutex, so the two locks are not nested here. The program update and log upload getters
// follow the same pattern.
CTransferUrl CRegistrationData::getPingUrl() const
{
    {
        QMutexLocker locker(&m_VersionMutex);
        if (!m_PingUrlForTesting.isEmpty())
            return CTransferUrl::fromEncoded(m_PingUrlForTesting.toUtf8());
    }
    return settingsAppliedUrl(getRegServerByName(getRegServerName()).getPingUrl());
}

CTransferUrl CRegistrationData::getUpdateProgramUrl() const
{
    {
        QMutexLocker locker(&m_VersionMutex);
        if (!m_UpdateProgramUrlForTesting.isEmpty())
            return CTransferUrl::fromEncoded(m_UpdateProgramUrlForTesting.toUtf8());
    }
    return settingsAppliedUrl(getRegServerByName(getRegServerName()).getUpdateProgramUrl());
}

CTransferUrl CRegistrationData::getLogUploadrUrl() const
{
    {
        QMutexLocker locker(&m_VersionMutex);
        if (!m_LogUploadUrlForTesting.isEmpty())
            return CTransferUrl::fromEncoded(m_LogUploadUrlForTesting.toUtf8());
    }
    return settingsAppliedUrl(getRegServerByName(getRegServerName()).getLogUploadrUrl());
}

void CRegistrationData::setPingUrlForTesting(const QString &pingUrl)
{
    QMutexLocker locker(&m_VersionMutex);
    m_PingUrlForTesting = pingUrl;
}

void CRegistrationData::setServiceUrlsForTesting(const QString &updateProgramUrl, const QString &logUploadUrl)
{
    QMutexLocker locker(&m_VersionMutex);
    m_UpdateProgramUrlForTesting = updateProgramUrl;
    m_LogUploadUrlForTesting = logUploadUrl;
}

// ---- Loading and accessors

bool CRegistrationData::loadRegServerListFromIniFile(CIniFile &file, const QString &name, bool force)
{
    // unpackRegServerList and readRegServerListFile already hold this mutex when they call in, so
    // it has to be recursive; with a plain one the second lock by the same thread would deadlock.
    QMutexLocker locker(&m_RegDataMutex);
    // The new list is built aside and assigned to m_RegServerList in one step at the end, so a
    // refusal leaves the list in use untouched.
    QMap<QString, CRegServerData> list;
    bool allValid = true;
    const QStringList groups = file.getGroupList();
    for (const QString &group : groups) {
        if (group.isEmpty())
            continue;
        const CRegServerData record(group, file);
        // One invalid record spoils the whole list for an unforced load. Under force it is still
        // kept, as long as it has a usable URL.
        if (!record.isValid())
            allValid = false;
        // Two selections: with several URLs, two neighbours of the rotation.
        if (record.getRegServerUrl().isEmpty() || !record.getRegServerUrl().isValid())
            continue;
        list.insert(group, record);
    }
    CSettings *settings = CKernel::sSettings();
    const CDistributorData distributor = settings ? settings->getDistributorData() : CDistributorData();
    // The distributor's own server is present whatever the source held: a missing one is inserted
    // empty and then given to setDefaultIfRequired. It therefore also satisfies the name check
    // below, so a source without any groups is accepted when the required name is the
    // distributor's server.
    auto own = list.find(distributor.regServerName);
    if (own == list.end())
        own = list.insert(distributor.regServerName, CRegServerData());
    own.value().setDefaultIfRequired(distributor);

    if (allValid && (name.isEmpty() || list.contains(name))) {
        m_RegServerList = list;
        return true;
    }
    // Logged for a forced load too, which goes on to take the list. With valid records A and B and
    // a required name C, force installs the list and returns true; without force the result is
    // false and the old list stays.
    if (allValid)
        KM_CRITICAL << "Reg Server List does not contain Reg Server" << name << regServerListFlag(force);
    if (!force)
        return false;
    m_RegServerList = list;
    return true;
}

CVersionNumber CRegistrationData::getRegServerVersionByName(const QString &serverName) const
{
    const std::tuple<int, int, int> version = getRegServerByName(serverName).getVersionNumber();
    return CVersionNumber(uint(std::get<0>(version)), uint(std::get<1>(version)), uint(std::get<2>(version)));
}

QString CRegistrationData::getRegServerUrlList(const QString &regServerName) const
{
    QMutexLocker locker(&m_RegDataMutex);
    auto it = m_RegServerList.constFind(regServerName);
    if (it == m_RegServerList.constEnd())
        return QString();
    return it.value().getRegServerUrlList();
}

bool CRegistrationData::haveSentPublicKey(const QString &serverName) const
{
    QMutexLocker locker(&m_RegDataMutex);
    auto it = m_RegServerList.constFind(serverName);
    // A server missing from the list counts as having the key, so no key appears to be pending for
    // a name that setSentPublicKey would ignore.
    return it == m_RegServerList.constEnd() || it.value().getSentPublicKey();
}

void CRegistrationData::setSentPublicKey(const QString &serverName, bool sent)
{
    QMutexLocker locker(&m_RegDataMutex);
    auto it = m_RegServerList.find(serverName);
    // Changed in memory only; unlike setRegServerUrl and setRegServerVersion, nothing is saved
    // from here.
    if (it != m_RegServerList.end())
        it.value().setSentPublicKey(sent);
}

void CRegistrationData::setRegServerUrl(const QString &url)
{
    // The name is fetched before the mutex is taken, and the save comes after the inner block has
    // released it, so the database write does not run under this method's lock.
    const QString own = getRegServerName();
    {
        QMutexLocker locker(&m_RegDataMutex);
        auto it = m_RegServerList.find(own);
        if (it == m_RegServerList.end())
            it = m_RegServerList.insert(own, CRegServerData());
        if (!it.value().setRegServerUrl(url))
            return;
    }
    saveRegServerList();
}

void CRegistrationData::setRegServerVersion(const QString &serverName, const QString &version)
{
    {
        QMutexLocker locker(&m_RegDataMutex);
        auto it = m_RegServerList.find(serverName);
        if (it == m_RegServerList.end())
            return;
        bool ok = false;
        const std::tuple<int, int, int> parsed = serverVersionNumberFromString(version, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
        if (!it.value().setServerVersionNumber(parsed))
            return;
    }
    saveRegServerList();
}

void CRegistrationData::setListedRegServerForTesting(const QString &serverName)
{
    QMutexLocker locker(&m_RegDataMutex);
    if (serverName.isEmpty()) {
        m_RegServerList.clear();
        return;
    }
    CRegServerData record;
    record.setRegServerName(serverName);
    m_RegServerList.insert(serverName, record);
}

// ---- Packed and stored forms

QByteArray CRegistrationData::packRegServerList()
{
    QMap<QString, CRegServerData> list;
    {
        QMutexLocker locker(&m_RegDataMutex);
        list = m_RegServerList;
    }
    CIniFile ini(QByteArray(), CPath(QLatin1String(kRegServerListName)), true, false);
    for (const CRegServerData &record : qAsConst(list))
        record.save(ini);
    return ini.getBytes();
}

// A failed decryption and text without the reg-server-url marker are refused even when required is
// true. That flag reaches the loader as force and overrides just invalid records and a missing
// requiredServer. A false return leaves m_RegServerList as it was.
bool CRegistrationData::unpackRegServerList(const QByteArray &list, const QString &requiredServer,
    const QString &source, bool encrypted, bool required)
{
    QByteArray plain = list;
    // An empty column holds no list: nothing to decrypt.
    if (!list.isEmpty() && encrypted) {
        plain.clear();
        if (!CStaticMasterCrypter().decrypt(&CTask::isApplicationRunning, list, plain)) {
            KM_CRITICAL << "Failed to decrypt Reg Server List from database" << source;
            return false;
        }
    }
    QMutexLocker locker(&m_RegDataMutex);
    const QString text = QString::fromUtf8(plain);
    // Empty text skips this test and loads as a list with no groups, which leaves just the
    // distributor's server in place. Other text without the marker has no server URL to offer, and
    // a forced load of it could replace a good list.
    if (!text.isEmpty() && !text.contains(QLatin1String("reg-server-url"))) {
        KM_CRITICAL << "Corrupted Reg Server List, from:" << source << "Require Reg Server:" << requiredServer
                    << regServerListFlag(required);
        regServerListLogText(text);
        return false;
    }
    CIniFile ini(plain, CPath(QLatin1String(kRegServerListName)), true, false);
    if (!loadRegServerListFromIniFile(ini, requiredServer, required)) {
        KM_CRITICAL << "Rejected Reg Server List, from: " << source << "Require Reg Server:" << requiredServer
                    << regServerListFlag(required);
        regServerListLogText(text);
        return false;
    }
    return true;
}

bool CRegistrationData::readRegServerListFile()
{
    const QString own = getRegServerName();
    QMutexLocker locker(&m_RegDataMutex);
    CIniFile ini(true, regServerListFilePath(), true, false);
    // With force set the loader returns true on every path, so a file with no usable entries still
    // replaces the list, with the distributor's server alone.
    return loadRegServerListFromIniFile(ini, own, true);
}

void CRegistrationData::removeRegServerListFile()
{
    const CPath path = regServerListFilePath();
    if (!path.isEmpty() && CFile::exists(path))
        CFile::remove(path);
}

bool CRegistrationData::saveRegServerList()
{
    const QByteArray packed = packRegServerList();
    const quint32 id = getRegistrationID();
    // Registration ID 0 means that there is no row to write yet: the packed list is parked in
    // m_PreLoginRegServerList and the call succeeds.
    if (id == 0) {
        QMutexLocker locker(&m_RegDataMutex);
        m_PreLoginRegServerList = packed;
        return true;
    }
    // The update counts its row: a refusing trigger or a vanished row is a
    // failure, and the list in memory keeps its new content.
    if (!CDBAPI().updateRegServerList(id, packed)) {
        KM_CRITICAL << "Unabled to save reg server list to the database";
        return false;
    }
    return true;
}

bool CRegistrationData::newRegServerList(const QByteArray &list, const QString &requiredServer, const QString &source)
{
    // The list names every server's URL: one forged reply could send every
    // later request elsewhere. Only a list the maker signed is taken; the
    // list in use stays otherwise.
    if (CSignature::verifyWithKMSystems(list) != 1) {
        KM_WARNING << "Refused a registration server list without a valid signature. Source:" << source;
        return false;
    }
    // The signature is cut off after the check, so the parser sees just the data part. The load is
    // not forced: one invalid record, or a list without requiredServer, keeps the current list.
    if (!unpackRegServerList(CSignature::splitDataFromSignature(list).first, requiredServer, source, false, false))
        return false;
    saveRegServerList();
    const quint32 id = getRegistrationID();
    QMutexLocker locker(&m_RegDataMutex);
    // Marked per registration ID once the list is in use, so that isRegServerAccessAuthorized
    // stops asking the server for this registration. A refused list leaves no mark, and the next
    // unknown name triggers another fetch.
    m_ReceivedRegServerList.insert(id, true);
    return true;
}

CRegResult::Code CRegistrationData::getRegServerList(CRegServerData *server, QByteArray &list)
{
    // One exchange through the request builder: an empty reply is a failed
    // connection, and the authorization is the logged-in registration's.
    CRegistration request(server);
    CRegResult::Code code = CRegResult::Failed;
    const QString reply = request.getRegServerList(code);
    if (code != CRegResult::Success) {
        KM_CRITICAL << "Failed to getRegServerList" << int(code);
        return code;
    }
    CXMLReader reader;
    if (!reader.loadInXMLByString(reply)) {
        KM_CRITICAL << "Failed to parse XML";
        return CRegResult::Failed;
    }
    list = reader.getStringValue(QStringLiteral("list")).toUtf8();
    return CRegResult::Success;
}

// A listed name is accepted without any traffic. For an unlisted one the answer is false straight
// away if this registration has already received a list. Otherwise the own server is asked, its
// list installed and the name looked up again. fetchFailed turns true only when the exchange
// fails, not when the list is refused or lacks the name.
bool CRegistrationData::isRegServerAccessAuthorized(const QString &name, bool *fetchFailed)
{
    if (fetchFailed)
        *fetchFailed = false;
    const quint32 id = getRegistrationID();
    const QString own = getRegServerName();
    CRegServerData ownRecord;
    {
        QMutexLocker locker(&m_RegDataMutex);
        if (m_RegServerList.contains(name))
            return true;
        if (m_ReceivedRegServerList.value(id, false))
            return false;
        // A copy, because the request works through a pointer to it while the lock is released and
        // the map may change.
        ownRecord = m_RegServerList.value(own);
    }
    // No lock while the server is asked.
    QByteArray list;
    if (getRegServerList(&ownRecord, list) != CRegResult::Success) {
        if (fetchFailed)
            *fetchFailed = true;
        return false;
    }
    // The list must contain the own server, not name: a valid list without name is installed and
    // the answer is still false.
    if (!newRegServerList(list, own, own))
        return false;
    QMutexLocker locker(&m_RegDataMutex);
    return m_RegServerList.contains(name);
}
