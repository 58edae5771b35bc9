#pragma once

#include <QFlags>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"
#include "db/DBAddressProfile.h"
#include "db/UserAddressEnums.h"

class CDBQuery;
class CUserProfile;

// A person in the address book of a registration (a tbl_addressbook row):
// the registration identity (user name, registration server, e-mail), the
// address flags, the minimum client version the person's registration
// server asks for, and the person's public profile with the registration-
// server user ID and the public-data secret that unlocks it.
//
// A plain value, copied freely; the address book (CUserManager) owns the
// entries and guards them with its lock, callers elsewhere work on copies.
// applyUserProfile() and the database form of updateAddressFlag() run while
// the caller holds the database lock and the address book's lock; the waits
// for the registration server (fetchUserProfile(), the pictures,
// loadUserProfile() as a whole) run on a copy with no lock held.
//
// The profile travels as one XML text in the column UserProfile:
//
//     <?xml version="1.0"?><Profile><UserID>77</UserID><PrivMod>5</PrivMod>
//     <PubDataSecret enc="local">…Base64…</PubDataSecret><PubMod>3</PubMod>
//     <Initials>AB</Initials><ProfilePic>p1</ProfilePic><FullName>…</FullName>
//     <ProfileEmail>…</ProfileEmail><Phone>…</Phone><Mobile>…</Mobile></Profile>
//
// The public-data secret is key material: it is stored encrypted with the
// local crypter (marked by the attribute), handed only to the registration-
// server client and the picture store, and logged only shortened.
class CUserAddress : public CUserAddressEnums
{
    Q_GADGET

public:
    // The symbol under which the local API shows an entry.
    enum Icon {
        AI_Default = 0,
        AI_Self = 1,
        AI_EmailInvited = 2,
        AI_Invited = 3,
    };
    Q_ENUM(Icon)

    CUserAddress() = default;
    CUserAddress(const CUserAddress &other) = default;
    CUserAddress &operator=(const CUserAddress &other) = default;
    // `other` with full name, e-mail, phone and mobile of `profile`; for an
    // entry whose public profile was never loaded (older databases).
    CUserAddress(const CUserAddress &other, const CUserProfile &profile);

    // The API text of an icon: "default", "self", "email_invited", "invited".
    static QString iconToString(Icon icon);

    // ---- Filling -----------------------------------------------------------

    // A non-empty version text is read in the kernel form; `flags` are taken
    // when given. A user name without server gets "KavrimondMaster".
    void setAddressDetails(quint32 id, const QString &userRegName, const QString &regServerName,
        const QString &regEmail, const QString &minimumClientVersion, const AFlags *flags);
    // From a row over the address-book columns, profile included.
    void setAddressDetails(const CDBQuery &row);
    // Clears the profile, then reads the stored form; an empty text leaves it
    // cleared, a text that does not parse is logged and leaves it cleared.
    void loadUserProfileFromDB(const QString &xml);
    // The stored form of the profile, the secret encrypted.
    QString packUserProfileForDB() const;
    // The same; false when the secret could not be encrypted (the text then
    // carries none).
    bool packUserProfileForDB(QString &text) const;

    // What became of a stored profile's sealed secret.
    enum ResealResult {
        // No sealed secret (none, or one in clear): the text as it was.
        RS_NothingSealed = 0,
        // Encrypted again under the current local key kind.
        RS_Resealed = 1,
        // The secret cannot be decrypted: the text as it was.
        RS_Unreadable = 2,
        // Decrypted but not encrypted again: the text as it was.
        RS_Failed = 3,
    };
    // The stored profile with its sealed secret encrypted again under the
    // current local key kind, everything else as before.
    static ResealResult resealStoredProfile(quint32 addressID, const QString &stored, QString &resealed);
    void clearUserProfile();

    // Takes a public secret text "counter:userID:secret": the user ID when
    // both numbers are set and it differs, the secret only when the counter
    // grows. True when anything was taken.
    bool setUserPublicSecret(const QString &text);
    // "counter:userID:secret"; empty without secret or with counter 0.
    static QString packUserPublicSecret(quint64 secretCounter, quint64 userID, const QString &secret);

    // ---- Identity ----------------------------------------------------------

    bool isSelf() const;
    bool isMasterUser() const;
    bool isInboxUser() const;
    // "$", four or more of 0-9 and A-Z, "-", four or more digits; ten or
    // more characters: a person known only by e-mail.
    static bool isMagicName(const QString &name);
    static bool isEmailAddress(const QString &text);

    // ---- Names -------------------------------------------------------------

    static QString getQualifiedName(QString name, QString email);
    QString getQualifiedName() const;
    // `isEmail` (may be null) tells whether the name shown is an e-mail.
    QString getDisplayName(bool *isEmail) const;

    // ---- Stored fields -----------------------------------------------------

    quint32 getAddressID() const { return m_AddressID; }
    QString getUserRegName() const { return m_UserRegName; }
    QString getRegServerName() const { return m_RegServerName; }
    QString getRegEmail() const { return m_RegEmail; }
    AFlags getFlags() const { return m_Flags; }
    quint64 getUserID() const { return m_Profile.UserID; }
    quint64 getSecretCounter() const { return m_Profile.PrivModCount; }
    QString getUserPublicDataSecret() const { return m_Profile.PubDataSecret; }
    quint64 getProfileCounter() const { return m_Profile.PubModCount; }
    QString getInitials() const { return m_Profile.Initials; }
    // The names the start-up conversions and snapshot records use.
    AFlags getAddressFlags() const { return m_Flags; }
    quint64 getPrivModCount() const { return m_Profile.PrivModCount; }
    // 0: the public profile was never loaded.
    quint64 getPubModCount() const { return m_Profile.PubModCount; }
    // The registration server of users that name none.
    static QString defaultRegServerName() { return QStringLiteral("KavrimondMaster"); }

    // ---- Profile; the login data's for the own entry ------------------------

    QString getFullName() const;
    // The profile e-mail, else the registration e-mail.
    QString getProfileEmail() const;
    QString getPhone() const;
    QString getMobile() const;
    QString getProfilePicureID() const;

    // ---- Pictures; a refused secret is forgotten, in memory only ------------

    QUrl getProfilePictureUrl() const;
    QByteArray getProfilePicture();
    void downloadProfilePicture();

    // ---- Versions ----------------------------------------------------------

    CVersionNumber getMinimumClientVersionNumber() const { return m_MinimumClientVersion; }
    // The protocol version of the entry's registration server; 0.0.0 when
    // unknown or without server name.
    CVersionNumber getRegServerVersionNumber() const;
    // No minimum client version yet and a server of 4.0.0 or later.
    bool hasToFetchMinimumClientVersionNumber() const;
    void scheduleCheckForRemoteUpdates() const;

    // ---- Flags -------------------------------------------------------------

    static AFlags applyPolicy(AFlags flags, VisibilityChangePolicy policy, bool existing);
    // False for equal flags; with `writeToDatabase` the row first, keeping
    // the old flags when that fails.
    bool updateAddressFlag(AFlags flags, bool writeToDatabase);
    // The symbol over the memberships of the person in all Spaces.
    Icon getIcon() const;

    // ---- Public profile ----------------------------------------------------

    // Fetches the public data from the registration server and stores what
    // changed, with one activity entry per change (none on a first load),
    // then fetches a new picture. False when nothing could be asked or the
    // answer is unusable, or when storing failed (the entry then stays as it
    // was). The three steps:
    bool loadUserProfile(bool &changed);

    // What the registration server answered for the public profile.
    struct CPublicProfileAnswer
    {
        quint64 profileCounter = 0;
        QString email;
        QString publicData;
        QString minimumClientVersion;
    };
    // Asks the registration server; false when nothing could be asked or the
    // answer is unusable.
    bool fetchUserProfile(CPublicProfileAnswer &answer) const;
    // Stores what the answer changed against the entry as it is now, as
    // loadUserProfile() does. `downloadPicture`: the new picture is to be
    // fetched (downloadProfilePicture()).
    bool applyUserProfile(const CPublicProfileAnswer &answer, bool &changed, bool &downloadPicture);
    // The same person at the same server in the same entry: an answer asked
    // for with `other` belongs to this entry.
    bool hasSameProfileSource(const CUserAddress &other) const;
    // Forgets the secret when it is still the one a server refused (in
    // memory only, as the picture getters do).
    void forgetPublicDataSecret(const QString &refused);

private:
    quint32 m_AddressID = 0;
    QString m_UserRegName;
    QString m_RegServerName;
    QString m_RegEmail;
    AFlags m_Flags = A_None;
    CVersionNumber m_MinimumClientVersion = CVersionNumber::s_Empty;
    // The profile, stored together in the column UserProfile.
    CDBAddressProfile m_Profile;
};

