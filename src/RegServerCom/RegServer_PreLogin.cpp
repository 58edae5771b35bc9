/*
 * Talks to the registration server before a login. One path fetches the pre-login settings,
 * follows a redirection, stores the result with the registration and applies the values to the
 * settings store. The other asks for a temporary password or tests for a super PIN, and goes round
 * again after a redirection or an e-mail lookup. Both turn the server's codes into a phrase
 * through handleRegServerStatus. A refresh takes its turn among the other exchanges before it uses
 * the first path.
 */
#include "RegServerCom/RegServer.h"

#include "IniFile/IniFile.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/Registration.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {
// "Failed to obtain the URL of the Registration Server belonging to user
// "%1"."
const quint32 kRegServerPreLoginOtherServerPhrase = 67;
// The settings text stored when the server sent none.
const char kRegServerPreLoginNoSettings[] = "#";
} // namespace

bool CRegServer::preLogin(const QString &distributor, bool &settingsChanged, QString &url, CPhrase &phrase)
{
    settingsChanged = false;
    const QString ownServer = getRegServerName();
    QString serverName = ownServer;
    CRegistration registration {QString()};
    for (;;) {
        if (!registration.setName(serverName, &phrase))
            return false;
        // The reply variables start fresh in each round, so nothing from a redirecting server is
        // mixed into the next answer.
        url = QString();
        QString replyDistributor = distributor;
        QString settings;
        QString otherServer;
        QByteArray list;
        CRegResult::Code code = registration.getPreLoginSettings(replyDistributor, settings, otherServer, list, url);
        code = handleRegServerStatus(code, QString(), phrase, true, PT_Password);
        if (code == CRegResult::SuperPinNotSupported) {
            // The server has no pre-login: a success without settings.
            replyDistributor = distributor;
            settings.clear();
            list.clear();
            phrase = CPhrase();
        } else if (code == CRegResult::OtherRegServer) {
            // At most one redirection is followed.
            if (serverName != ownServer)
                return false;
            // Handed over before the redirection is followed, while serverName still names the
            // server that sent the list.
            if (!list.isEmpty())
                newRegServerList(list, serverName, serverName);
            if (!checkRegServer(otherServer, phrase))
                return false;
            serverName = otherServer;
            continue;
        } else if (code != CRegResult::Success) {
            return false;
        }
        // A distributor was asked for but the reply names none: reported as an unknown promotion,
        // with the distributor as the phrase's text. The branch for a server without pre-login put
        // the distributor back, so it passes here.
        if (!distributor.isEmpty() && replyDistributor.isEmpty()) {
            handleRegServerStatus(CRegResult::UnknownPromotion, distributor, phrase, false, PT_Password);
            return false;
        }
        setPreLoginRegData(replyDistributor,
            settings.isEmpty() ? QString::fromLatin1(kRegServerPreLoginNoSettings) : settings, list, serverName,
            serverName);
        processPreLoginSettings(settingsChanged, settings, true);
        m_PingDone.store(true);
        return true;
    }
}

// Leaves settingsChanged alone when there are no settings, so the caller must initialise it. Other
// text sets it to true, even if no values are parsed from it. Both ways mark the pre-login as
// done.
void CRegServer::processPreLoginSettings(bool &settingsChanged, const QString &settings, bool log)
{
    if (settings.isEmpty() || settings == QLatin1String(kRegServerPreLoginNoSettings)) {
        m_PreLoginDone.store(true);
        return;
    }
    const CIniFile ini(settings.toUtf8(), CPath(), false, false);
    const QList<CIniValue> values = ini.getValueList(QString(QLatin1String("")));
    settingsChanged = true;
    if (!values.isEmpty()) {
        CSettings *store = CKernel::sSettings();
        if (log) {
            KM_LOG << "PRE-LOGIN SETTINGS:";
            for (const CIniValue &value : values) {
                // A credential among them is named, never shown.
                const bool secret = store && CSetting::isSecret(int(store->getSettingID(value.m_Key)));
                KM_LOG << qPrintable(value.m_Key + QLatin1Char('=')
                    + (secret ? QStringLiteral("<redacted>") : value.m_Value));
            }
            KM_LOG << "---";
        }
        if (store)
            store->setFromIniValues(values, CSetting::PreLoginSettings);
    }
    m_PreLoginDone.store(true);
}

bool CRegServer::updatePreLoginSettings()
{
    // No registration counts as success without asking the server, which is why
    // refreshPreLoginSettings checks the ID again.
    if (getRegistrationID() == 0)
        return true;
    bool settingsChanged = false;
    QString url;
    CPhrase phrase;
    return preLogin(getDistributor(), settingsChanged, url, phrase);
}

void CRegServer::getPreLoginSettingsForChangedRegistrationStatus()
{
    // Counted before the two ways part, so this is the number of requests, not of finished
    // refreshes.
    m_PreLoginRefreshCount.fetch_add(1);
    if (CRegExchangeTurn::heldHere()) {
        refreshPreLoginSettings();
        return;
    }
    // Asked for on the main thread (the hub's signal): the pre-login asks
    // the server and may load another stored registration, so it takes its
    // place in the registration's line and runs on the exchange thread.
    // It may mark the stored password wrong: a login decided on this device
    // waits for it.
    CRegExchangeTurn::instance()->queueTaskExchange(
        [] {
            // The object is looked up when the task runs, not captured, because it may be gone by
            // then.
            if (CRegServer::exists())
                CKernel::sRegServer()->refreshPreLoginSettings();
        },
        true);
}

void CRegServer::refreshPreLoginSettings()
{
    // Without a registration row there is no password to mark: saving would
    // store an empty registration.
    if (!updatePreLoginSettings() || getRegistrationID() == 0)
        return;
    // Saved before the signal, so that its receivers find the new state. A failed pre-login
    // reaches neither step.
    setAndSavePasswordWrong(true, QStringLiteral(""));
    emit doRegistrationStatusChanged();
}

// Mode 1 tests for a super PIN, other values send a password. The loop repeats for two reasons: a
// redirection to an authorized server, or a user name found for an e-mail address.
CRegResult::Code CRegServer::preLoginCall(
    int mode, QString userName, QString &url, CPhrase &phrase, QStringList *userList)
{
    QString serverName = getRegServerName();
    QStringList asked;
    CRegistration registration {QString()};
    bool retriedWithFoundName = false;
    CRegResult::Code result = CRegResult::Success;
    for (;;) {
        bool selected = false;
        if (!selectUserName(userName, phrase, &selected))
            return CRegResult::Failed;
        if (selected && !hasRegistrationStatus(StatusNoValidDevice)) {
            userName = getRegUserName();
            serverName = getRegServerName();
        }
        // A redirection back to a server already asked ends the loop.
        if (asked.contains(serverName))
            return result;
        asked.append(serverName);
        if (!registration.setName(serverName, &phrase))
            return CRegResult::UnknownRegServer;
        url = QString();
        QString otherServer;
        const QString distributor = getDistributor();
        CRegResult::Code code = mode == 1
            ? registration.testSuperPin(userName, distributor, url, otherServer)
            : registration.sendPassword(userName, distributor, url, otherServer);
        // Kept beyond the round: if the redirection leads to a server already asked, the loop
        // returns this OtherRegServer.
        result = handleRegServerStatus(code, userName, phrase, true, PT_Password);
        if (result == CRegResult::OtherRegServer) {
            bool fetchFailed = false;
            if (isRegServerAccessAuthorized(otherServer, &fetchFailed)) {
                serverName = otherServer;
                continue;
            }
            // A refused server keeps the phrase it has; a server that could not be fetched gets
            // its own.
            if (fetchFailed)
                phrase = CPhrase(kRegServerPreLoginOtherServerPhrase, userName);
            return result;
        }
        CSettings *settings = CKernel::sSettings();
        if (result != CRegResult::UnknownUser || !settings
            || !settings->getSettingAsBool(CSetting::ALLOW_EMAIL_LOGIN))
            return result;
        QString found;
        code = lookUpEmailUser(userName, retriedWithFoundName, phrase, userList, found);
        if (code != CRegResult::Success)
            return code;
        // The found name is a new question, so servers asked about the old name may be asked
        // again. The flag tells the next lookup that the name came from an earlier one.
        asked.clear();
        userName = found;
        retriedWithFoundName = true;
    }
}

CRegResult::Code CRegServer::requestTemporarPassword(
    QString userName, QString &url, CPhrase &phrase, QStringList *userList)
{
    return preLoginCall(0, userName, url, phrase, userList);
}

CRegResult::Code CRegServer::testForSuperPin(QString userName, QString &url, CPhrase &phrase, QStringList *userList)
{
    return preLoginCall(1, userName, url, phrase, userList);
}
