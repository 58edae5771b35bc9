#pragma once

#include <memory>

#include <QList>
#include <QString>
#include <QVariantMap>

class CRegServerDouble;
class CSpaceFixture;

// One device of a key-repository account against a running registration-
// server double: settings, a DISTRIBUTOR file (signed at run time) that
// names the double "Alpha" and pins its key, real Spaces on a real database
// (CSpaceFixture) kept in `folder`, the registration of `userName` on
// device `deviceID` logged in with a fixed user shared secret, the device's
// key known to the double, and the double's key in the key store. Reopening
// the same folder continues the same device. Used in the test process and in
// the child programs of the two-device tests; one per process at a time.
class CRegRepoFixture
{
public:
    struct Double
    {
        QString baseUrl;
        quint16 controlPort = 0;
        QString publicKey;
        QString publicKey2;
    };
    static const char s_Password[];
    static const char s_ShadowKey[];
    // The user shared secret every device of the tests' account has.
    static QByteArray sharedSecret();

    CRegRepoFixture(const QString &folder, const Double &server, quint64 deviceID,
        const QString &userName = QStringLiteral("anna"));
    ~CRegRepoFixture();
    CRegRepoFixture(const CRegRepoFixture &) = delete;
    CRegRepoFixture &operator=(const CRegRepoFixture &) = delete;

    // Everything above; false with the reason in lastError().
    bool setUp();
    QString lastError() const { return m_LastError; }
    CSpaceFixture &spaces() { return *m_Spaces; }

    // The connection facts of a running double.
    static Double describe(CRegServerDouble &server);
    // A control call on the double; ok false when it refused.
    QVariantMap control(const QString &route, const QVariantMap &args, bool *ok);
    // The parcels the double keeps for the account, of a type (and a global
    // id, when given).
    QList<QVariantMap> storedParcels(const QString &type, const QString &globalID = QString());
    // Places a parcel as it is ("type", "status", "publickeyid", "globalid",
    // "content") in the account's store; false when the double refused.
    bool placeParcel(QVariantMap parcel);

private:
    QString m_Folder;
    Double m_Server;
    quint64 m_DeviceID;
    QString m_UserName;
    std::unique_ptr<CSpaceFixture> m_Spaces;
    QString m_LastError;
};
