#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include "db/DBFlags.h"
#include "db/ServerEnums.h"
#include "db/TransferUrl.h"
#include "kernel/Kernel.h"

class CDBQuery;
class CEncryptedXMLReader;
class CEncryptedXMLWriter;
class CPath;
class QDomElement;

// A storage server (depot) of the logged-in registration, kept in tbl_server.
// The space manager creates each record from its row, owns it through a
// shared pointer and hands it out locked (debug_lockServer); callers read
// and change a record only while they hold its lock, and release it with
// unlockServer() or a CServerUnlockingPointer. Any thread. The getters and
// setters take no lock themselves.
class CServer : public QObject, public CKernel, public CServerEnums
{
    Q_OBJECT
    Q_DISABLE_COPY(CServer)

public:
    CServer(quint32 serverID, QFlags<FlagsEnum> flags);
    ~CServer() override;

    quint32 getServerID() const { return m_ServerID; }
    QString getServerName() const { return m_ServerName; }
    QByteArray getServerGlobalID() const { return m_ServerGlobalID; }
    QString getOwnerName() const { return m_OwnerName; }
    // Null when unknown.
    QDateTime getCreationTime() const { return m_CreationTime; }
    CTransferUrl getServerURL() const { return m_ServerURL; }
    quint32 getRepositoryID() const { return m_RepositoryID; }
    QString getContractNumber() const { return m_ContractNumber; }
    QString getPublicKeyID() const { return m_PublicKeyID; }
    QFlags<FlagsEnum> getServerFlags() const { return m_Flags; }
    // 0 when the server gave none.
    quint32 getLogPageSize() const { return m_LogPageSize; }

    bool isCompanyDepot() const { return m_Flags.testFlag(IsCompanyServer); }
    bool isMyCloudServer() const { return m_Flags.testFlag(IsMyCloudServer); }
    bool isRegServerDepot() const { return m_Flags.testFlag(IsRegServerDepot); }
    // In memory only.
    void setMyCloudServer() { m_Flags |= IsMyCloudServer; }
    void setNotMyCloudServer() { m_Flags &= ~Flags(IsMyCloudServer); }

    // The owner as the address book shows him.
    QString getOwnerDisplayName() const;
    // Logical scheme, host and port of the URL: the key of the space
    // manager's host information ("kmp://host:443").
    QString getEncodedServerString() const;
    // The host flags with which the Space protocols address a server of
    // these flags; the setting "enable-https-hostserver" forces the two
    // HTTPS flags off ("false") or on ("true").
    static QFlags<CDBHostFlag::Flag> getSpaceServerFlags(QFlags<FlagsEnum> flags);
    QFlags<CDBHostFlag::Flag> getSpaceServerFlags() const;

    // Fills the record from the current row of a tbl_server query. False,
    // logged, with only the server ID read, when no user is logged in or the
    // URL cannot be decrypted or is empty. The row's flags are ORed into the
    // constructor's.
    bool setServerDetails(CDBQuery &row);

    // ---- Server elements and access files (Server_Xml.cpp) -------------------
    // The record as XML children: the writer's order is RepositoryName,
    // globalDepotID, HostUrl, OwnerName, RepositoryCreated (UTC, "dd.MM.yyyy
    // hh:mm:ss"), then HostName, logPageSize, RepositoryID, ContractNumber
    // and ServerFlags when set; only the flags that describe the server
    // travel.

    void exportServerToXml(CEncryptedXMLWriter &writer) const;
    // A server access file: the master crypter for a company server (or
    // when asked), else the logged-in user's crypter.
    bool exportDataToFile(const CPath &path, bool master) const;
    // From the direct children (a later one of a name wins); false without
    // name or URL, and with a public key ID but no repository ID or
    // contract number.
    bool importServerFromXml(const QDomElement &element);
    // From a loaded access document (first match anywhere); fills a missing
    // time (now) and global ID (from the repository ID, else a new one).
    bool importServerFromXml(CEncryptedXMLReader &reader);
    // The user's crypter first, then the master crypter, which marks the
    // record IsCompanyServer; false when neither reads the data.
    bool importDataFromFile(const CPath &path);
    bool importServerFromBytes(const QByteArray &bytes);

    // ---- Changes of name and URL (Server_Changes.cpp) ------------------------
    // The caller holds the record's lock; the Space locks these take come
    // after it, one at a time.

    // A new name and/or URL (an empty one stays as it is): both in the row in
    // one transaction, the URL encrypted; then, unless the URL is the current
    // one, the URL of the server's Spaces; the backup file; with `notify` one
    // change notice per member address. The record changes in memory only
    // after the commit. False when the transaction, a column or the URL's
    // encryption fails: nothing changed then, nothing sent.
    bool setServerParameters(const QString &name, const CTransferUrl &url, bool notify);
    // The same with the current name.
    bool setServerURL(const CTransferUrl &url, bool notify);
    // Puts the Spaces on this server (in the set's order, stopping at the
    // first that fails: those before keep the new server); with `notify`
    // and Spaces given, the current URL is re-applied and the members told.
    bool addSpaces(const QSet<unsigned int> &spaceIDs, bool notify);
    // Queues one change-server message per registered member address of the
    // server's Spaces (the own address too), in ascending address order,
    // each with the URL, the log page size and every global Space ID.
    void sendServerChangeToUsers();

    // Recursive; waits as long as another thread holds the record. Records
    // the caller's position for diagnostics (see KM_LOCK_SERVER).
    void debug_lockServer(const char *file, quint32 line);
    void unlockServer();
    int getLockDepth() const { return m_LockDepth; }
    QString getLockHolderFile() const { return m_LockHolderFile; }
    quint32 getLockHolderLine() const { return m_LockHolderLine; }

private:
    // Changed only by the thread holding m_Lock:
    int m_LockDepth = 0;
    QString m_LockHolderFile;
    quint32 m_LockHolderLine = 0;
    QRecursiveMutex m_Lock;

    // Read and changed under m_Lock by the callers:
    quint32 m_ServerID;
    QString m_ServerName;
    QByteArray m_ServerGlobalID;
    QString m_OwnerName;
    QDateTime m_CreationTime;
    CTransferUrl m_ServerURL;
    quint32 m_RepositoryID = 0;
    QString m_ContractNumber;
    QString m_PublicKeyID;
    QFlags<FlagsEnum> m_Flags;
    quint32 m_LogPageSize = 0;
};


#define KM_LOCK_SERVER(server) (server)->debug_lockServer(__FILE__, __LINE__)

// Unlocks a locked record once when it goes, and keeps it alive until then.
class CServerUnlocker
{
    Q_DISABLE_COPY(CServerUnlocker)

public:
    explicit CServerUnlocker(const QSharedPointer<CServer> &server);
    virtual ~CServerUnlocker();

private:
    CServer *m_Server;
    QSharedPointer<CServer> m_Keep;
};

// What the space manager's fetches and lookups hand out: a record locked by
// the calling thread, unlocked when the last copy goes (copies share one
// unlocker), on every path of the caller. Constructed from a record the
// calling thread has just locked; takes no lock itself. Stays on the thread
// that locked it: never capture it in a queued call.
class CServerUnlockingPointer
{
public:
    CServerUnlockingPointer() = default;
    explicit CServerUnlockingPointer(const QSharedPointer<CServer> &server);

    CServer *operator->() const { return m_Server.data(); }
    CServer &operator*() const { return *m_Server; }
    CServer *data() const { return m_Server.data(); }
    // The record itself, for comparing or keeping it after the hold (kept
    // alone it is not locked).
    const QSharedPointer<CServer> &get() const { return m_Server; }
    bool isNull() const { return m_Server.isNull(); }
    explicit operator bool() const { return !m_Server.isNull(); }
    // Gives up this copy now (the record unlocked if it was the last one).
    void clear();

private:
    QSharedPointer<CServer> m_Server;
    QSharedPointer<CServerUnlocker> m_Unlocker;
};
