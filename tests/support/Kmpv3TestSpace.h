#pragma once

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <memory>

#include "db/TransferUrl.h"

class CHostServerDouble;
class CHostServerProtocolV3;
class CPath;
class CSpace;
class CSpaceFixture;
class QTemporaryDir;

// One Space of the KMPv3 Host Server double for the command tests: the
// double reset to a host version with spid 7 (key "K7") and no requests in
// its journal, that Space added to a fresh CSpaceFixture (so replies verify
// with its key), and a temporary folder for the local files of blobs.
// clear() puts back the settings the commands read ("block-size-v3",
// "enable-proxy-caching") as reset() found them. A test function calls
// reset() in init() and clear() in cleanup(). One thread.
class CKmpv3TestSpace
{
public:
    CKmpv3TestSpace();
    ~CKmpv3TestSpace();
    CKmpv3TestSpace(const CKmpv3TestSpace &) = delete;
    CKmpv3TestSpace &operator=(const CKmpv3TestSpace &) = delete;

    static constexpr qint64 kSpid = 7;

    // False (see lastError()) when any step failed.
    bool reset(CHostServerDouble &server, const QString &name, const QString &hostVersion = QStringLiteral("3.7.2"));
    void clear();
    QString lastError() const { return m_LastError; }

    unsigned spaceId() const;
    QSharedPointer<CSpace> space() const { return m_Space; }
    // The Space URL: spid as user name, the key as password.
    CTransferUrl url() const { return m_Url; }

    // A client of a host with this version and no time offset.
    static std::unique_ptr<CHostServerProtocolV3> newClient(int major = 3, int minor = 7, int patch = 2);

    // Writes a local file into the temporary folder; an empty path when that failed.
    CPath writeFile(const QString &name, const QByteArray &content) const;
    QString filePath(const QString &name) const;
    // The content of a local file, or "<unreadable>".
    static QByteArray readFile(const CPath &path);

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<QTemporaryDir> m_Dir;
    QSharedPointer<CSpace> m_Space;
    CTransferUrl m_Url;
    QString m_LastError;
    QString m_BlockSize;
    QString m_ProxyCaching;
    bool m_SettingsSaved = false;
};
