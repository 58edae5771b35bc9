#pragma once

// CSuperPIN: the process-wide holder of the super PIN and the local key.
//
// The super PIN is a random 32-byte secret of the user's account, kept by
// the registration server in a package under the user's password and shown
// to the user as a 62-character text. Its salted hash, the hashed super PIN,
// is the local key that encrypts the local installation (crypt type 1);
// the super PIN itself protects backups (crypt type 2). This class holds
// those keys, the two status values, the local package text, the text forms
// of super PIN and recovery code, the hashes, and the key tag, file header
// and file key of encrypted local files.
//
// Threads: logins, unlocks and package loads replace the key members on
// whichever thread runs them; the crypters, encrypted files and the key
// store copy them on any thread. One mutex guards every member below it;
// getters copy under it, setters replace under it, and the signal is
// emitted after the mutex is released. superPinStateChanged reaches the
// signal hub through a queued connection.
//
// Created by the first instance() (thread-safe), destroyed at process exit,
// which wipes every key member.

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "cryptography/KeyAES.h"
#include "kernel/Kernel.h"
#include "misc/RegResult.h"

class QuaZip;

class CSuperPIN : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CSuperPIN)

public:
    enum EncryptionStatus {
        ES_Undetermined = 0,
        ES_EncryptedLocked = 1,
        ES_NotEncrypted = 2,
        ES_EncryptedUnlocked = 3,
    };
    Q_ENUM(EncryptionStatus)

    // Failure reasons of the package operations.
    enum Reason {
        R_None = 0,
        R_NotSupported = 1,
        R_NoPackage = 2,
        R_ServerError = 3,
        R_Corrupt = 4,
        R_WrongPassword = 5,
        R_WrongSuperPin = 6,
        R_WrongRecoveryCode = 7,
        R_WrongPin = 8,
        R_SuperPinRequired = 9,
        R_CredentialMissing = 10,
        R_SuperPinMissing = 11,
        R_Failed = 12,
    };
    Q_ENUM(Reason)

    // Results of verifyFileMagic.
    enum FileMagicResult {
        FM_NewerFormat = 0,
        FM_Plain = 1,
        FM_LocalKey = 2,
        FM_NoLocalKey = 3,
        FM_ForeignKey = 4,
    };

    static constexpr int SuperPinSize = 32;
    static constexpr int SuperPinTextSymbols = 54;
    static const char s_SuperPinHashPrefix[]; // "~spin#~"

    static CSuperPIN *instance();
    static bool exists();
    static bool isDestroyed();

    // --- State; a change of a status or of the exported flag emits the signal.
    EncryptionStatus getEncryptionStatus() const;
    void setEncryptionStatus(EncryptionStatus status);
    EncryptionStatus getSuperPinStatus() const;
    void setSuperPinStatus(EncryptionStatus status);
    // 3 becomes 1 (after a password change the super PIN is loaded again).
    void resetSuperPinStatus();
    int getSuperPinExported() const;
    void setSuperPinExported(int exported);
    CKeyAES getSuperPin() const;
    CKeyAES getHashedSuperPin() const;
    CKeyAES getTempPassPhrase() const;
    bool setTempPassPhrase(const CKeyAES &passPhrase);
    // Length of the lock PIN from the setting screen-lock-pin; 4 when it
    // holds no number of at most 3 digits.
    static int getPinLength();

    // --- Codes and hashes. Parsers never log.
    // The 32 bytes of a super-PIN text (its UTF-8 bytes), or an empty key.
    CKeyAES stringToSuperPin(const CKeyAES &text) const;
    static QString superPintoString(const CKeyAES &superPin);
    bool isSuperPin(const QString &text) const;
    static bool isRecoveryCode(const QString &text);
    // CRC-8/NRSC-5: polynomial 0x31, initial 0xFF, no reflection, no final XOR.
    static unsigned char crc_8(const unsigned char *data, int size);
    // Bit b is bit 7 - (b mod 8) of byte b div 8.
    static bool set_bits(int size, unsigned char *buffer, int bitPos, unsigned char value);
    static unsigned get_bits(int size, const unsigned char *buffer, int bitPos);
    // "~spin#~" and the URL-safe Base64 of pbkdf(superPin, built-in salt, 14).
    QString superPinHash(const unsigned char *superPin) const;
    static bool isSuperPinHash(const QString &text);
    // The lock-PIN hash of older installations.
    QString legacyPinHash(const QString &pin) const;

    // --- Local key.
    // The key tag of a local key made with this super-PIN hash salt.
    void setFileMagic(const CKeyAES &salt);
    // The 16-byte header of a file encrypted under the local key.
    void getFileMagic(unsigned char (&header)[16]) const;
    // Classifies a file header (FileMagicResult); stores its version byte
    // once the first four bytes match.
    int verifyFileMagic(const unsigned char (&header)[16], unsigned char *version) const;
    // The 32-byte key of encrypted files under the given header; false while
    // no local key is loaded.
    bool getSaltedKey(const unsigned char (&salt)[16], unsigned char *key) const;

    // A zip archive on a new encrypted-file device (crypt mode 2 while the
    // status is 3, else 0). The caller owns the archive and its device
    // (getIoDevice()), which must outlive the archive.
    QuaZip *newZipFile(const QString &path);

    // --- Local package (SuperPIN_LocalPackage.cpp). The JSON package in the
    // registration row from which the password recovers the local key and a
    // lock PIN recovers the password. Runs on the caller's thread.
    //
    // Takes the stored package text and derives the status (1 or 2).
    void superPinDataLoaded(const QByteArray &text);
    // The package text while the status is 3, otherwise empty.
    QByteArray getSuperPinData() const;
    // Opens the package with the password or the PIN; sets and returns the
    // status. A held credential is compared, in constant time, with the one
    // given before the key derivation is skipped.
    EncryptionStatus loadLocalSuperPinData(
        CKeyAES passPhrase, const QString &pin, CKeyAES *hashSaltOut, Reason &reason);
    // Writes a new package (fresh salts and blobs); hashSalt keeps the local
    // key's salt. The members change only after the database write.
    bool saveLocalSuperPinData(const CKeyAES &passPhrase, const CKeyAES &pin, bool encrypt,
        bool unpackLoginData, CKeyAES *hashSalt, Reason &reason);
    EncryptionStatus unlockLocalInstallation(
        const QString &password, Reason &reason, CRegResult::Code &code);
    bool unlockInstallationWithPin(const QString &pin, Reason &reason);
    // A null pin keeps the held PIN; an empty one removes it.
    bool rewriteLocalPinPackage(const QString &password, const QString &pin, Reason &reason);
    bool setPinUsage(bool usePassword, const QString &pin, Reason &reason);
    // Switches the local encryption on or off and re-encrypts everything.
    // Switching off keeps the old key material in the package until every
    // re-encryption step succeeded.
    bool encryptLocalInstallation(const CKeyAES &passPhrase, const QString &pin, bool encrypt,
        Reason &reason, CRegResult::Code &code);
    // Re-encrypts all locally stored data for the current status; the names
    // of the steps that failed (logged), empty when all succeeded. A failed
    // database step ends it before the later steps.
    QStringList reencryptEverything(bool encrypt);

    // --- Server PIN package (SuperPIN_ServerPackage.cpp). The registration
    // server keeps the super PIN under the user's password and the password
    // under the super PIN; these exchange and open that package. They block
    // on the registration-server request of the calling thread.
    //
    // A new package under the password: {"p-phrase-salt", "p-phrase-iter",
    // "enc-s-pin-pkg", "enc-p-phrase-pkg"}; empty on failure (reason set).
    QString createSuperPinPackage(
        const CKeyAES &passPhrase, const CKeyAES &superPin, Reason &reason);
    // The super-PIN hash of a typed super PIN (empty when it is none); with a
    // password and `package`, also a package under that password.
    QString getServerSuperPinHash(
        const QString &superPinText, const QString &password, QString *package);
    // Makes a new super PIN and registers it with its package.
    bool createAndUploadSuperPin(const CKeyAES &passPhrase, Reason &reason);
    // One "superpinexchange"; authorised by the device, or by the credential.
    CRegResult::Code superPinExchange(const CKeyAES &credential, bool authorized, Reason &reason,
        unsigned long long &capabilities, QString &package, QString &recoveryData);
    // Fetches the package (when none is given) and opens it with the
    // password, super PIN or recovery code; a super PIN or recovery code
    // replaces `credential` by the password.
    EncryptionStatus loadServerPinPackage(CKeyAES &credential, bool authorized, Reason &reason,
        CRegResult::Code &code, unsigned long long capabilities, const QString &package);
    // Makes the super PIN available; hands the account password back in
    // `password`; re-creates the package when it is still under oldPassword.
    EncryptionStatus initServerSuperPackage(QString &password, const QString &oldPassword,
        bool authorized, Reason &reason, CRegResult::Code &code, unsigned long long capabilities,
        const QString &package);
    // Opens the package with oldPassword and builds one under newPassword
    // into `package` for the caller to upload.
    EncryptionStatus createNewSuperPinPackage(QString &oldPassword, bool authorized,
        const QString &newPassword, QString &package, Reason &reason, CRegResult::Code &code);
    // The user exported the super PIN: tells the server once.
    void superPinExported();
    // The recovery key of a user name (the registered one when empty).
    CKeyAES superPinKey(QString userName) const;
    // The super-PIN text in recovery data; empty when it does not decrypt.
    QString recoveryDataToSuperPin(const QString &recoveryData, QString userName) const;
    // The recovery page's link with the super PIN under the recovery key.
    // The key comes from the user name and a constant only: the link is as
    // secret as the super PIN itself and is never logged.
    QString recoveryUrl();
    QString getSuperPinAsString();
    bool loadSuperPin();

    // --- For tests only.
    // Back to the state right after construction (keys wiped).
    void resetForTesting();
    // Loads a local key as an unlock would: hashed super PIN =
    // hmac(superPin, hashSalt), key tag from hashSalt, status 3.
    void installLocalKeyForTesting(const CKeyAES &superPin, const CKeyAES &hashSalt);
    // Loads a super PIN as the server package would; super-PIN status 3.
    void installSuperPinForTesting(const CKeyAES &superPin);

signals:
    void superPinStateChanged();

protected:
    CSuperPIN();
    ~CSuperPIN() override;

private:
    // The package's key material, computed aside and committed together.
    struct LocalPackage
    {
        QByteArray text;
        CKeyAES hashedSuperPin;
        CKeyAES hashSalt;
    };
    bool buildLocalPackage(const CKeyAES &passPhrase, const CKeyAES &pin, bool encrypt,
        const CKeyAES *hashSalt, const QVariantMap &retained, LocalPackage &out, Reason &reason);
    // Writes the text to the registration row; false (logged) on failure.
    static bool writeLocalPackage(const QByteArray &text);
    // Commits a written package to the members and the settings.
    void commitLocalPackage(const LocalPackage &package, const CKeyAES &passPhrase,
        const CKeyAES &pin, bool encrypt);
    // Opens the old key material a switch-off keeps; false when there is none.
    bool loadRetainedKey(const QVariantMap &package, const CKeyAES &passPhrase);
    void setLocalKey(const CKeyAES &hashedSuperPin, const CKeyAES &hashSalt);

    void storeSuperPin(const CKeyAES &superPin);
    void storePassPhrase(const CKeyAES &passPhrase);
    CKeyAES passPhraseCopy() const;

    // The built-in salts, from their settings.
    static CKeyAES superPinHashSalt();
    static QByteArray legacyPinHashSalt();

    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    QByteArray m_SuperPinData;
    CKeyAES m_Pin;
    CKeyAES m_PassPhrase;
    EncryptionStatus m_EncryptionStatus;
    CKeyAES m_HashedSuperPin;
    unsigned char m_FileMagic[8];
    EncryptionStatus m_SuperPinStatus;
    CKeyAES m_SuperPin;
    int m_SuperPinExported;
    CKeyAES m_TempPassPhrase;
};

// The type of the process-wide instance; adds nothing.
class CSuperPINSingleton : public CSuperPIN
{
public:
    CSuperPINSingleton() = default;
    ~CSuperPINSingleton() override = default;
};
