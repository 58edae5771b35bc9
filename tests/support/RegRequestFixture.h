#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>

#include "support/RegServerDouble.h"

class CDBFixture;

// What the tests of the registration request builders share: settings and a
// database in a temporary folder, a DISTRIBUTOR file (signed at run time)
// that names the registration-server double "Alpha" with its URL and pins
// its key, the double itself with the user "anna" and her device 7, and the
// logged-in registration of that device. One object per test case; the
// test's thread only.
class CRegRequestFixture
{
public:
    static const char s_Password[];
    static const char s_ShadowKey[];

    CRegRequestFixture();
    ~CRegRequestFixture();
    CRegRequestFixture(const CRegRequestFixture &) = delete;
    CRegRequestFixture &operator=(const CRegRequestFixture &) = delete;

    // Everything above; false with the reason in lastError().
    bool setUp();
    void tearDown();
    // The double back to anna and device 7, its journal empty, and the
    // server key in the key store (fetched once when missing).
    bool resetDouble();
    QString lastError() const { return m_LastError; }

    CRegServerDouble &server() { return m_Double; }
    QString rootPath() const { return m_Root.path(); }

    // The requests to "service.htm" in the journal, in order.
    QVariantList serviceRequests();
    QStringList serviceCommands();
    // The body of a journal entry's document: what follows the envelope
    // head and the authorization element, up to the closing root tag.
    static QString bodyOf(const QVariantMap &entry);
    // The body of the last request of that command; empty when none.
    QString lastBody(const QString &command);

    // A key pair under the key ID in the agent's key store (made when
    // missing); its public blocks.
    static bool makeKey(const QString &keyID, QString &publicKey, QString &publicKey2);
    // A key for the next device the double hands out, so that a fresh
    // login need not make a large one.
    bool prepareNextDeviceKey();
    // A signed DISTRIBUTOR file in "<root>/program" that names the double
    // at `baseUrl` "Alpha" and pins its key blocks; then the settings read
    // it from the home folder. False with the reason in `error`.
    static bool writeDistributor(const QString &root, const QString &home, const QString &baseUrl,
        const QString &publicKey, const QString &publicKey2, QString &error);
    // The key of the registration server "Alpha" in the key store, fetched
    // once when missing. False with the reason in `error`.
    static bool fetchServerKey(QString &error);

private:
    QTemporaryDir m_Root;
    CDBFixture *m_Db = nullptr;
    CRegServerDouble m_Double;
    QString m_DevicePublicKey;
    QString m_DevicePublicKey2;
    QString m_LastError;
};
