#pragma once

// An invitation to a Space that the registration received (a tbl_invitation
// row). Its values come from the invitation document, an XML text that the
// inviter wrote: every getter reads its element by tag from the document
// last taken in, and nothing of it is logged. A password-protected
// invitation carries the Space URL, the Space key and the rights encrypted
// with the invitation password until decryptMessage() opens it.
//
// Any thread may read an invitation that a shared pointer hands out: the
// document is read under a small mutex of its own.

#include <mutex>

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QString>
#include <QtGlobal>

#include "IniFile/XMLReader.h"
#include "db/InvitationEnums.h"

class CInvitation : public CInvitationEnums
{
public:
    // The document's command: a plain invitation, or one whose Space URL, key
    // and rights are encrypted with an invitation password.
    enum InvitationType {
        INV_TYPE_INVITE = 100,
        INV_TYPE_PASSWORD = 101,
    };

    CInvitation();
    // Copies parse the text again, so that no two share one document tree.
    CInvitation(const CInvitation &other);
    CInvitation &operator=(const CInvitation &other);
    ~CInvitation();

    // Takes in an invitation document: it must be XML with a "Command" and
    // the elements "SpaceURL", "SpaceKey" and "SpaceRights". Otherwise false,
    // and the invitation stays as it was (text, document, command, texts).
    bool setInvitationDetails(const QString &document);
    // The text as tbl_invitation keeps it: the plain Space key and URL of an
    // invitation (command 100) encrypted by the local crypter, as
    // "<SpaceKey>local:<hex></SpaceKey>" (as tbl_space keeps them). Other
    // texts stay as they are; empty when the encryption failed.
    static QString toStoredText(const QString &text);
    // The text of a stored row with its key and URL decrypted; `wasClear`
    // tells that the row held them plain (an older row, to be stored
    // again). False when they cannot be decrypted.
    static bool fromStoredText(const QString &stored, QString &text, bool &wasClear);
    // Opens a password-protected invitation: decrypts the three texts with
    // the password (all or none); then the command is a plain invitation.
    // True at once for an invitation that is not protected.
    bool decryptMessage(const QString &password);
    // The document as last taken in; empty before.
    QString getInvitationText() const;

    // The command of the document (0 before one was taken in).
    int getType() const { return m_Command; }

    // The Space's URL with its credentials, the Space key (Base64) and the
    // invitee's rights (decimal), as the document carries them or, once a
    // protected invitation is opened, in plain. Never logged.
    QString getSpaceUrlText() const { return m_SpaceUrlText; }
    QString getSpaceKeyText() const { return m_SpaceKeyText; }
    QString getRightsText() const { return m_RightsText; }

    // ---- Values the invitation store keeps with the row. Each setter with
    // `store` writes the row first (tbl_invitation); a failed write returns
    // false and leaves the object as it was. Without `store` only the object
    // changes.
    InvitationFlags getFlags() const;
    // Equal flags: true, nothing written.
    bool setFlags(InvitationFlags flags, bool store = false);
    bool setWasRead(bool read, bool store);
    bool wasRead() const { return getFlags().testFlag(IF_Read); }
    // A CSpace::WebAccess value: 2 (enabled) with IF_WebAccessEnabled, else
    // 1 (disabled) with IF_WebAccessDisabled, else 0 (default).
    int getWebAccess() const;
    // Any other value leaves the flags as they are.
    bool setWebAccess(int access, bool store);

    // A CSpace::DefaultJoinMode value; -1 (none) when the inviter set none.
    int getDefaultJoinMode() const;
    // Replaces the mode also when equal.
    bool setDefaultJoinMode(int mode, bool store = false);

    // The ID of the registration-server message that carried it; 0 when it
    // came in no message.
    quint32 getServerMessageID() const;
    void setServerMessageID(quint32 id);
    // How long the Space keeps its data: a CSpace::DataRetentionType (0 for
    // none) and its period. Only ever lengthened: another type than the
    // current (unless that is none) or a shorter period is refused (false);
    // the same type and period is true without a write.
    qint32 getDataRetentionType() const;
    quint32 getDataRetentionPeriod() const;
    bool setDataRetention(qint32 type, quint32 period, bool store);

    // The status flags (ATransfer::HostServerStatus) a Host Server reported
    // when it refused the Space as disabled; memory only.
    quint32 getServerStatusFlags() const;
    void setServerStatusFlags(quint32 flags);

    // ---- Values of the document; a missing element gives the default.
    QString getSpaceName() const;
    // The text in Latin-1.
    QByteArray getSpaceGlobalID() const;
    // The inviter's registration user name.
    QString getInvitor() const;
    // The inviter's display name, else getInvitor().
    QString getInvitorDisplayName() const;
    QString getRegServerName() const;
    // In local time; invalid when missing or 0.
    QDateTime getInvitationTime() const;
    QString getComment() const;
    // "TotalFileCount" / "TotalSize", else the older "FileCount" /
    // "FileSystemSize"; 0 without either.
    quint64 getFileCount() const;
    quint64 getSize() const;
    QString getOwnerName() const;
    // 2000 when missing.
    int getLogPageSize() const;
    // Flags of the host entry of the Space's server (CDBHostFlag::Flag).
    quint32 getServerFlags() const;
    // In UTC; invalid when missing or 0.
    QDateTime getCreationTime() const;
    // All bits set (-1) when missing.
    quint32 getVersionCount() const;
    QString getSpaceOrigName() const;
    QByteArray getGlobalServerID() const;
    QString getCreatorUserName() const;
    QString getCreatorRegServer() const;

    // The row ID of the received invitation.
    unsigned int getID() const;
    void setID(unsigned int id);
    // The Space's shared settings were read from its server, or need not be;
    // memory only.
    bool isSettingsChecked() const;
    void setSettingsChecked(bool checked);

private:
    // One consistent copy of the store's values.
    struct Values {
        quint32 id = 0;
        quint32 serverMessageID = 0;
        InvitationFlags flags;
        bool settingsChecked = false;
        qint32 dataRetentionType = 0;
        quint32 dataRetentionPeriod = 0;
        int defaultJoinMode = -1;
        quint32 serverStatusFlags = 0;
    };
    Values values() const;

    QString text(const char *tag, const QString &defaultValue = QString(), bool *found = nullptr) const;
    bool has(const char *tag) const;
    qint64 number(const char *tag, qint64 defaultValue) const;
    quint64 unsignedNumber(const char *tag, quint64 defaultValue) const;
    QDateTime time(const char *tag, Qt::TimeSpec spec) const;

    // Guarded by m_ReaderMutex, with the reader:
    QString m_InvitationText;
    CXMLReader m_Reader;
    // Set with the document, read without locking by its owner's thread.
    int m_Command = 0;
    QString m_SpaceUrlText;
    QString m_SpaceKeyText;
    QString m_RightsText;
    // Guarded by m_ValueMutex (the store's setters run on several threads):
    Values m_Values;

    mutable std::mutex m_ValueMutex;
    mutable std::mutex m_ReaderMutex;
};

