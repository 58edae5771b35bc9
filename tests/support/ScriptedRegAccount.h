/*
 * Answers the calls that account logic makes to the outside world, so a test can drive that logic
 * with prepared results. The overrides look up their answers by key in one QVariantMap at the
 * moment of the call and fall back to a default where the key is absent; the base class then acts
 * on these answers as on real ones. Afterwards a test reads the recorded call texts and the stored
 * profile and picture. The connect counter lets the same call answer differently the next time, so
 * the order of connects matters.
 */
#pragma once

// CScriptedRegAccount: the registration client, key store, super PIN and
// backup importer behind CRegAccount as a test's script answers them; the
// steps of CRegAccount (the throttle, the e-mail retry, the server switch,
// the private-key gate, the import's order) run for real on top. Every
// primitive call is recorded as one text, in order. Install it with
// CRegAccount::CScopedInstanceForTesting. Header-only; main thread.
//
// Script keys (all optional):
//   resetCode, resetPhrase          the temporary-password request
//   activationOk, activationCode    the activation e-mail
//   emailCode, emailPhrase          the new account e-mail (realEmail:
//                                   the registration client's own)
//   pictureOk, profileOk            the stores
//   ownPicture (bytes), ownModified (date-time)
//   connect: list of maps {code, status, deviceid, shadowkey, servername},
//            one per "connect" in order (the last one repeats)
//   server (default "Alpha"), emailLogin, authorized
//   users (list), usersCode         the e-mail look-up
//   privateKey, removeCode, infoCode, info
//   encryptOk, encryptReason, encryptCode
//   superPin, recoveryUrl
//   parcels (count), readOk, notEnabled, importOk, importCount, importErrors

#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "RegServerCom/RegAccount.h"
#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegistrationData.h"

class CScriptedRegAccount : public CRegAccount
{
public:
    explicit CScriptedRegAccount(const QVariantMap &script = QVariantMap())
        : m_Script(script)
    {
    }

    // Swaps the answers in the middle of a test. Connects start again at the first entry of the
    // new list, while calls, storedProfile and storedPicture keep what earlier steps left there.
    void setScript(const QVariantMap &script)
    {
        m_Script = script;
        m_Connects = 0;
    }

    QStringList calls;
    // The profile the last store received.
    CUserProfile storedProfile;
    // The bytes of the last stored picture, as calls holds only their size. They are kept even
    // when pictureOk makes the store report failure.
    QByteArray storedPicture;

    // The base's own-picture reading, for a test that stores the file.
    QByteArray realOwnPicture(QDateTime *modified) { return CRegAccount::loadOwnProfilePicture(modified); }

protected:
    // The fallback counts only for an absent key: a value that is present but does not convert to
    // a number gives 0, whatever the fallback.
    int value(const char *key, int fallback = 0) const
    {
        return m_Script.value(QLatin1String(key), fallback).toInt();
    }
    bool flag(const char *key, bool fallback) const { return m_Script.value(QLatin1String(key), fallback).toBool(); }
    QString text(const char *key, const QString &fallback = QString()) const
    {
        return m_Script.value(QLatin1String(key), fallback).toString();
    }
    // An absent key and a key set to 0 differ here: the first gives a default-constructed phrase,
    // the second a phrase built from the number 0.
    CPhrase phrase(const char *key) const
    {
        return m_Script.contains(QLatin1String(key)) ? CPhrase(quint32(value(key))) : CPhrase();
    }

    CRegResult::Code sendTemporaryPasswordRequest(const QString &userName, CPhrase &out) override
    {
        calls << QStringLiteral("reset %1").arg(userName);
        out = phrase("resetPhrase");
        return CRegResult::Code(value("resetCode"));
    }
    bool sendActivationEmail(CRegResult::Code &code) override
    {
        calls << QStringLiteral("activationEmail");
        code = CRegResult::Code(value("activationCode"));
        return flag("activationOk", true);
    }
    CRegResult::Code sendNewEmail(const QString &email, CPhrase &out) override
    {
        calls << QStringLiteral("email %1").arg(email);
        // The call is already recorded, so it shows in calls on both roads. On the real one the
        // base fills the phrase and supplies the code, and emailPhrase and emailCode are not read.
        if (flag("realEmail", false))
            return CRegAccount::sendNewEmail(email, out);
        out = phrase("emailPhrase");
        return CRegResult::Code(value("emailCode"));
    }
    bool storeProfilePicture(const QByteArray &picture) override
    {
        calls << QStringLiteral("picture %1").arg(picture.size());
        storedPicture = picture;
        return flag("pictureOk", true);
    }
    bool storeProfile(const CUserProfile &profile) override
    {
        // All five fields go into one arg() call, so a "%1" inside a field stays as text and is
        // not replaced by a later field.
        calls << QStringLiteral("profile %1|%2|%3|%4|%5")
                     .arg(profile.m_Name, profile.m_Email, profile.m_Phone, profile.m_Mobile, profile.m_Notes);
        storedProfile = profile;
        return flag("profileOk", true);
    }
    // The scripted road writes through modified, so it must point to an object; without
    // ownModified that object becomes an invalid date-time. The key realOwnPicture sends the call
    // on to the base after recording it.
    QByteArray loadOwnProfilePicture(QDateTime *modified) override
    {
        calls << QStringLiteral("ownPicture");
        if (flag("realOwnPicture", false))
            return CRegAccount::loadOwnProfilePicture(modified);
        *modified = m_Script.value(QStringLiteral("ownModified")).toDateTime();
        return m_Script.value(QStringLiteral("ownPicture")).toByteArray();
    }

    ConnectReply sendConnect(const QString &regServerName, const ConnectRequest &request) override
    {
        calls << QStringLiteral("connect %1|%2|%3|%4|%5")
                     .arg(regServerName, request.userName, request.passwordHash, request.deviceName,
                         request.distributorCode);
        // With two entries the first connect takes index 0, the second index 1 and the third
        // qMin(2, 1) = 1, the last entry again. Without entries the map is empty, so code and
        // status are 0 and the texts are empty.
        const QVariantList replies = m_Script.value(QStringLiteral("connect")).toList();
        const QVariantMap answer
            = replies.isEmpty() ? QVariantMap() : replies.value(qMin(m_Connects, replies.size() - 1)).toMap();
        ++m_Connects;
        ConnectReply reply;
        reply.code = CRegResult::Code(answer.value(QStringLiteral("code"), 0).toInt());
        reply.status = answer.value(QStringLiteral("status"), 0).toLongLong();
        reply.deviceId = answer.value(QStringLiteral("deviceid")).toString();
        reply.shadowKey = answer.value(QStringLiteral("shadowkey")).toString();
        reply.serverName = answer.value(QStringLiteral("servername")).toString();
        return reply;
    }
    // This and emailLoginAllowed() add nothing to calls, so a test comparing the whole list need
    // not expect them.
    QString regServerName() override { return text("server", QStringLiteral("Alpha")); }
    bool emailLoginAllowed() override { return flag("emailLogin", false); }
    bool isRegServerAccessAuthorized(const QString &name) override
    {
        calls << QStringLiteral("authorized %1").arg(name);
        return flag("authorized", false);
    }
    // Has no script key: the answer is Success for every record, and only the recorded text shows
    // which device and server were asked about.
    CRegResult::Code checkActivated(CRegistrationData *record) override
    {
        calls << QStringLiteral("activated %1|%2").arg(record->getRegServerDeviceID()).arg(record->getRegServerName());
        return CRegResult::Success;
    }
    // The phrase argument is left as the caller passed it; names is replaced, and becomes empty
    // without a users key.
    CRegResult::Code lookUpUsers(const QString &email, CPhrase &, QStringList &names) override
    {
        calls << QStringLiteral("users %1").arg(email);
        names = m_Script.value(QStringLiteral("users")).toStringList();
        return CRegResult::Code(value("usersCode"));
    }
    bool hasPrivateKey(const QString &keyId) override
    {
        calls << QStringLiteral("key %1").arg(keyId);
        return flag("privateKey", false);
    }
    CRegResult::Code removeDevice(CRegistrationData *record) override
    {
        calls << QStringLiteral("remove %1").arg(record->getRegServerDeviceID());
        return CRegResult::Code(value("removeCode"));
    }
    QString getDeviceInfo(CRegistrationData *record, CRegResult::Code &code) override
    {
        calls << QStringLiteral("info %1").arg(record->getRegServerDeviceID());
        code = CRegResult::Code(value("infoCode"));
        return text("info");
    }

    // The reason and code are filled whatever the result, so a script can combine a success with a
    // code, or a failure with any reason.
    bool encryptLocalInstallation(bool enable, CSuperPIN::Reason &reason, CRegResult::Code &code) override
    {
        calls << QStringLiteral("encrypt %1").arg(enable ? QStringLiteral("on") : QStringLiteral("off"));
        reason = CSuperPIN::Reason(value("encryptReason"));
        code = CRegResult::Code(value("encryptCode"));
        return flag("encryptOk", true);
    }
    QString superPinText() override
    {
        calls << QStringLiteral("superPin");
        return text("superPin");
    }
    QString superPinRecoveryUrl() override
    {
        calls << QStringLiteral("recoveryUrl");
        return text("recoveryUrl");
    }
    void markSuperPinExported() override { calls << QStringLiteral("exported"); }
    // Appends default-constructed parcels to what the list already holds. The count, notEnabled
    // and the result come from separate keys, so a failed read can still deliver parcels.
    bool readSpaceParcels(CParcelList &list, bool &notEnabled) override
    {
        calls << QStringLiteral("parcels");
        for (int i = 0; i < value("parcels"); ++i)
            list.append(CParcel());
        notEnabled = flag("notEnabled", false);
        return flag("readOk", true);
    }
    // Gives one empty Space element per parcel without looking into the parcel, so only the number
    // carries through: parcels = 3 leads to "spaces 3" and three elements.
    QList<QDomElement> spacesFromParcels(const CParcelList &list) override
    {
        calls << QStringLiteral("spaces %1").arg(list.size());
        QList<QDomElement> spaces;
        for (int i = 0; i < list.size(); ++i)
            spaces << m_Document.createElement(QStringLiteral("Space"));
        return spaces;
    }
    // The reported count comes from importCount and not from the elements: two elements without
    // that key record "import 2" but report 0.
    bool importSpaces(
        const QList<QDomElement> &elements, int &count, QStringList &errors, const TServerHostProbes *) override
    {
        calls << QStringLiteral("import %1").arg(elements.size());
        count = value("importCount");
        errors = m_Script.value(QStringLiteral("importErrors")).toStringList();
        return flag("importOk", true);
    }

private:
    QVariantMap m_Script;
    // Connects answered since the script was last set; it picks the entry of the connect list.
    int m_Connects = 0;
    // Creates the Space elements, which are never attached to its tree.
    QDomDocument m_Document;
};
