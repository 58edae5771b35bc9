#pragma once

// HVPG: the key store's operations by key ID: generate, look up, export,
// import, delete, encrypt to a key and decrypt with a key. Every key lives
// as an armoured key block (CSAsymKey) in a tbl_hvpgkey row
// (CDBHVPGCacheEntry), packed under the application pass phrase; private
// parts are under a key pass phrase the caller gives (the shortcuts use the
// default key pass phrase).
//
// Callers create an HVPG on the stack for a few calls on their own thread
// and read getError() after a failure; the object keeps nothing else.
// applicationPass is set once at start-up (CRegServer::importHVPGKeyFromFile)
// before any task thread runs, and only read afterwards.
//
// Keys are never cached: every encryption and decryption opens the stored
// block anew.

#include <functional>

#include <QByteArray>
#include <QString>

#include "cryptography/SAsymKey.h"
#include "misc/SErrorBuffer.h"

class HVPG
{
public:
    enum ErrorCode {
        ErrDatabase = -1,
        ErrNoDevice = -29733,
        ErrKeyNotFound = -29734,
        ErrKeyExists = -29735,
    };

    // The package pass phrase of every key block; empty until start-up.
    static QByteArray applicationPass;

    HVPG();

    CSErrorBuffer *getError() { return &m_Error; }
    static bool keyNotFound(int code);

    // The built-in pass phrases, from their settings; never logged.
    static QByteArray applicationPassPhrase();
    static QByteArray defaultKeyPassPhrase();

    bool keyExist(const QString &keyID, unsigned int version);
    bool deleteKey(const QString &keyID);

    // A Diffie-Hellman key (version 1000), then an RSA key (2000).
    bool generateKey(std::function<bool()> abort, const QString &keyID, const QByteArray &passPhrase);
    // An RSA key: 3072 bits, 1024 for the temporary key.
    bool generateNewKey(std::function<bool()> abort, const QString &keyID, const QByteArray &passPhrase);
    // One key, stored in one transaction with its predicted row ID as key code.
    bool generateAKey(std::function<bool()> abort, CSAsymKey::KeyType type, int size,
        const QString &keyID, const QByteArray &passPhrase);

    // publicKey1000 from the version-1000 row (when there is one),
    // publicKeyNewest from the newest row unless that is the 1000 row.
    bool exportPublicKey(std::function<bool()> abort, const QString &keyID,
        const QByteArray &passPhrase, QByteArray &publicKey1000, QByteArray &publicKeyNewest);
    // The stored blocks, private parts still under their pass phrases.
    bool exportPrivateKey(const QString &keyID, QByteArray &privateKey1000, QByteArray &privateKeyNewest);

    // A key block received from elsewhere; its device name must be keyID.
    bool importKey(std::function<bool()> abort, const QString &keyID, const QByteArray &keyBlock);
    // An own private key block; the key ID, empty on failure. A block that is
    // stored already gives its key ID with ErrKeyExists.
    QString importPrivateKey(std::function<bool()> abort, const QByteArray &keyBlock,
        const QByteArray &passPhrase);

    // To the newest key of the key ID (RSA whenever the key ID has an RSA
    // row, whatever the length of the data).
    QByteArray encrypt(std::function<bool()> abort, const QByteArray &data, const QString &keyID,
        const QByteArray &passPhrase);
    QByteArray encrypt(std::function<bool()> abort, const QByteArray &data, const QString &keyID);
    // With the newest key of keyID, or with an empty keyID the row that the
    // message's "Key-Code: " names.
    QByteArray decrypt(std::function<bool()> abort, const QByteArray &message, const QString &keyID,
        const QByteArray &passPhrase);
    QByteArray decrypt(std::function<bool()> abort, const QByteArray &message,
        const QByteArray &passPhrase);
    QByteArray decrypt(std::function<bool()> abort, const QByteArray &message);

    // Writes every row again in the form the current local encryption
    // status calls for; unchanged and undecryptable rows are not written.
    // False when a write failed (the run ends there).
    static bool reencryptHVPGKeys();
    // Takes over the keys of a key file (rows keep the file's IDs) and
    // deletes it; a missing file gives true; a failure keeps file and rows
    // as they were.
    static bool loadKeyFile(const QString &path);
    // Sets applicationPass, then loadKeyFile(path).
    static bool importHVPGKeyFromFile(const QByteArray &passPhrase, const QString &path);

    // Empties applicationPass, as at load.
    static void resetApplicationPassForTesting();

private:
    Q_DISABLE_COPY(HVPG)

    // Stores a new row of a key block (import and generation).
    bool storeBlock(const QString &keyID, unsigned int version, const QByteArray &block,
        unsigned int expectedID);
    void copyError(CSAsymKey &key);

    CSErrorBuffer m_Error;
};
