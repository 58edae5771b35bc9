/*
 * Lets peer processes share one Space on a hosting-server double and checks that they end up with
 * the same files. start() prepares the double, then builds the Space's URL and the key pin that
 * startPeer() gives to each peer. A test then writes files into the peers' folders, waits for them
 * to arrive elsewhere and finishes with compareAndStop(). The journal methods show what the double
 * recorded, while the free functions make contents, hash files, poll for conditions and read the
 * peers' databases.
 */
#include "E2eSpace.h"

#include <cstdio>
#include <cstring>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include "support/LocalRoadRun.h"
#include "support/PeerProcess.h"

CE2eSpace::CE2eSpace(qint64 spid, const QString &key)
    : m_Spid(spid)
    , m_Key(key)
{
}

bool CE2eSpace::start()
{
    // The chain stops at the first step that fails, so lastError() of the double belongs to that
    // step. The Space is created after the reset, which would otherwise remove it.
    if (!m_Double.start() || !m_Double.reset() || !m_Double.setServerVersion(QStringLiteral("3.7.5"))
        || !m_Double.createSpace(m_Spid, m_Key)) {
        m_LastError = m_Double.lastError();
        return false;
    }
    m_Url = QStringLiteral("km2://%1:%2@127.0.0.1:%3/srv").arg(m_Spid).arg(m_Key).arg(m_Double.port());
    // The peers trust the double's hosting key (the statistics requests)
    // through their DISTRIBUTOR file, stored under the host's name, which
    // the hosting service gives as its own.
    bool named = false;
    m_Double.control(QStringLiteral("hosting/settings"), {{QStringLiteral("name"), QStringLiteral("127.0.0.1")}}, &named);
    const QVariantMap key = m_Double.control(QStringLiteral("hosting/key"));
    const QString publicKey = key.value(QStringLiteral("publickey")).toString();
    if (!named || publicKey.isEmpty()) {
        m_LastError = QStringLiteral("the hosting service of the double did not take its name or give its key");
        return false;
    }
    const QByteArray digest = QCryptographicHash::hash(
        (publicKey + key.value(QStringLiteral("publickey2")).toString()).toUtf8(), QCryptographicHash::Sha256)
                                  .toHex();
    m_KeyPin = QStringLiteral("127.0.0.1=") + QString::fromLatin1(digest);
    return true;
}

bool CE2eSpace::startPeer(CPeerProcess &peer, const CPeerProcess &other, int timeoutMs)
{
    // The peer is told the other's user and device, so `other` must know both even when it has not
    // been started yet.
    if (peer.start(other.user(), other.device(), m_Url, m_KeyPin, timeoutMs))
        return true;
    qWarning().noquote() << peer.user() << peer.lastError() << "\n" << peer.errorTail();
    return false;
}

bool CE2eSpace::startPair(CPeerProcess &a, CPeerProcess &b, const QString &blockSize)
{
    a.setBlockSize(blockSize);
    b.setBlockSize(blockSize);
    // Clearing the requests last leaves the journal with only what happens after both peers have
    // come up.
    return startPeer(a, b) && startPeer(b, a) && m_Double.clearRequests();
}

// Gives one line of text for each recorded request, in the double's order, for the log of a failed
// test.
QStringList CE2eSpace::journal()
{
    QStringList lines;
    for (const QVariant &value : m_Double.requests()) {
        const QVariantMap entry = value.toMap();
        if (entry.value(QStringLiteral("protocol")).toString() == QLatin1String("kmpv3")) {
            QStringList args;
            for (const QVariant &arg : entry.value(QStringLiteral("args")).toList()) {
                const QVariantList pair = arg.toList();
                // The "auth" argument is left out, as the double's verdict on it appears as auth=
                // in the line. A pair such as spid and 7 is written spid~7.
                if (pair.size() == 2 && pair.at(0).toString() != QLatin1String("auth"))
                    args << pair.at(0).toString() + QLatin1Char('~') + pair.at(1).toString();
            }
            // All texts go into a single arg() call, so a percent sign inside one of them is not
            // taken for a placeholder.
            lines << QStringLiteral("kmpv3 %1 %2 auth=%3 status=%4 err=%5 fault=%6")
                         .arg(entry.value(QStringLiteral("command")).toString(), args.join(QLatin1Char('/')),
                             entry.value(QStringLiteral("auth")).toString(),
                             entry.value(QStringLiteral("status")).toString(),
                             entry.value(QStringLiteral("err")).toString(),
                             entry.value(QStringLiteral("fault")).toString());
        } else {
            lines << QStringLiteral("%1 %2 %3 %4")
                         .arg(entry.value(QStringLiteral("method")).toString(),
                             entry.value(QStringLiteral("path")).toString(),
                             entry.value(QStringLiteral("status")).toString(),
                             entry.value(QStringLiteral("fault")).toString());
        }
    }
    return lines;
}

QSet<QString> CE2eSpace::commands()
{
    QSet<QString> names;
    for (const QVariant &entry : m_Double.kmpv3Requests())
        names << entry.toMap().value(QStringLiteral("command")).toString();
    return names;
}

// Returns the commands of requests that name a Space but were not accepted as signed; an empty
// list is the good result.
QStringList CE2eSpace::unsignedRequests()
{
    QStringList bad;
    for (const QVariant &value : m_Double.kmpv3Requests()) {
        const QVariantMap entry = value.toMap();
        // Requests that concern no Space are not expected to carry a signature.
        if (entry.value(QStringLiteral("spids")).toList().isEmpty())
            continue;
        // A request a fault answered before the signature check carries no
        // verdict.
        if (!entry.value(QStringLiteral("fault")).isNull() && entry.value(QStringLiteral("auth")).isNull())
            continue;
        // A missing verdict without a fault reads as false here, so such a request is reported as
        // well.
        if (entry.value(QStringLiteral("auth")).toBool() != true)
            bad << entry.value(QStringLiteral("command")).toString();
    }
    return bad;
}

// Lists the IDs in this Space's "protolog" as the double holds them. An unknown Space or log gives
// an empty list.
QStringList CE2eSpace::logIds()
{
    QStringList ids;
    const QVariantMap space
        = m_Double.kmpv3State().value(QStringLiteral("spaces")).toMap().value(QString::number(m_Spid)).toMap();
    const QVariantList entries = space.value(QStringLiteral("logs")).toMap().value(QStringLiteral("protolog")).toList();
    for (const QVariant &entry : entries)
        ids << entry.toMap().value(QStringLiteral("id")).toString();
    return ids;
}

QSet<QString> CE2eSpace::completeBlobs()
{
    QSet<QString> names;
    const QVariantMap space
        = m_Double.kmpv3State().value(QStringLiteral("spaces")).toMap().value(QString::number(m_Spid)).toMap();
    const QVariantMap blobs = space.value(QStringLiteral("blobs")).toMap();
    for (auto it = blobs.constBegin(); it != blobs.constEnd(); ++it) {
        // Blobs whose upload has not been completed are left out.
        if (it.value().toMap().value(QStringLiteral("complete")).toBool())
            names << it.key();
    }
    return names;
}

// Passes `ok` through, so a test can wrap a condition in it and gets the peers' error output and
// the journal only on failure.
bool CE2eSpace::reported(bool ok, const QList<const CPeerProcess *> &peers)
{
    if (ok)
        return true;
    for (const CPeerProcess *peer : peers)
        qWarning().noquote() << "Peer" << peer->user() << ":\n" << peer->errorTail(300);
    qWarning().noquote() << "Journal of the double:\n" << journal().join(QLatin1Char('\n'));
    return false;
}

// Compares two peers from the outside in: idle state, file names, file contents, an orderly stop
// and at last the databases, which are read only after both processes have ended. The first
// failure is kept and skips the later comparisons, but both peers are stopped in any case. An
// empty result means that they agree.
QString CE2eSpace::compareAndStop(CPeerProcess &a, CPeerProcess &b)
{
    QString failure;
    if (!a.waitUntilIdle(kFileMs) || !b.waitUntilIdle(kFileMs))
        failure = QStringLiteral("not idle: ") + a.lastError() + QLatin1Char(' ') + b.lastError();
    const QStringList filesA = localRoadFilesOnDisk(a.spaceFolder());
    if (failure.isEmpty() && filesA != localRoadFilesOnDisk(b.spaceFolder())) {
        // Sets are built only for the message: each difference names the files that one side has
        // and the other lacks.
        const QSet<QString> onA(filesA.begin(), filesA.end());
        const QStringList filesB = localRoadFilesOnDisk(b.spaceFolder());
        const QSet<QString> onB(filesB.begin(), filesB.end());
        failure = QStringLiteral("the folders differ: only on %1: %2; only on %3: %4")
                      .arg(a.user(), QStringList((onA - onB).values()).join(QLatin1Char(',')), b.user(),
                          QStringList((onB - onA).values()).join(QLatin1Char(',')));
    }
    for (int i = 0; failure.isEmpty() && i < filesA.size(); ++i) {
        // The first character, the leading slash, has to go: QDir::filePath() returns an absolute
        // path unchanged and would leave the Space's folder.
        const QString relative = filesA.at(i).mid(1);
        if (e2eFileMd5(QDir(a.spaceFolder()).filePath(relative)) != e2eFileMd5(QDir(b.spaceFolder()).filePath(relative)))
            failure = QStringLiteral("the contents of %1 differ").arg(relative);
    }
    // stop() stands first in the condition so that it runs even when a failure is already known;
    // the same holds for b.
    if (!a.stop() && failure.isEmpty())
        failure = a.user() + QStringLiteral(" did not stop in order: ") + a.lastError();
    if (!b.stop() && failure.isEmpty())
        failure = b.user() + QStringLiteral(" did not stop in order: ") + b.lastError();
    if (failure.isEmpty()) {
        const QMap<QString, QString> versionsA = e2eCurrentVersions(a.databasePath());
        const QMap<QString, QString> versionsB = e2eCurrentVersions(b.databasePath());
        // A QMap gives its keys in ascending order, so this relies on localRoadFilesOnDisk()
        // sorting its list the same way.
        if (QStringList(versionsA.keys()) != filesA)
            failure = QStringLiteral("the files of %1's database are not those on its disk").arg(a.user());
        else if (versionsA != versionsB) {
            QStringList differing;
            for (auto it = versionsA.constBegin(); it != versionsA.constEnd(); ++it) {
                if (versionsB.value(it.key()) != it.value())
                    differing << it.key();
            }
            failure = QStringLiteral("the current versions differ: ") + differing.join(QLatin1Char(','));
        }
    }
    // Called for its log output only; the text returned below carries the result.
    reported(failure.isEmpty(), {&a, &b});
    return failure;
}

// `md5` is lower-case hex as from e2eMd5(). A file that is absent or only partly written has
// another hash, so the wait goes on until the whole content is there.
bool CE2eSpace::waitForFile(const CPeerProcess &peer, const QString &relative, const QByteArray &md5, int timeoutMs)
{
    const QString path = QDir(peer.spaceFolder()).filePath(relative);
    return e2eWaitFor([&] { return e2eFileMd5(path) == md5; }, timeoutMs);
}

bool CE2eSpace::waitForFiles(const CPeerProcess &peer, const QMap<QString, QByteArray> &md5s, int timeoutMs)
{
    const QDir root(peer.spaceFolder());
    // Files already seen whole are not read again.
    QSet<QString> done;
    return e2eWaitFor(
        [&] {
            for (auto it = md5s.constBegin(); it != md5s.constEnd(); ++it) {
                if (done.contains(it.key()))
                    continue;
                // The first file that does not match ends this round. The next round skips those
                // in `done`, so a file that changes after it once matched is not noticed.
                if (e2eFileMd5(root.filePath(it.key())) != it.value())
                    return false;
                done << it.key();
            }
            return true;
        },
        timeoutMs);
}

// The same size and seed give the same bytes again, so a test can rebuild the expected content
// instead of keeping it.
QByteArray e2eContent(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    int i = 0;
    // Fills whole 4-byte words first. For size 10 this writes bytes 0 to 7, and the loop after it
    // adds bytes 8 and 9 one by one.
    for (; i + 4 <= size; i += 4) {
        const quint32 word = random.generate();
        memcpy(bytes.data() + i, &word, 4);
    }
    for (; i < size; ++i)
        bytes[i] = char(random.bounded(256));
    return bytes;
}

// The condition is tested before the deadline, so it runs at least once even with a timeout of 0.
// The thread sleeps between tries and runs no event loop.
bool e2eWaitFor(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

QByteArray e2eMd5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// An unreadable file gives an empty array, which never equals a real hash of 32 hex digits; the
// waiting functions thus treat it as not there yet.
QByteArray e2eFileMd5(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

// Writes the file in a staging folder outside its target and then moves it, so the peer never sees
// it half written or with the wrong time.
bool e2eWriteInto(const CPeerProcess &peer, const QString &relative, const QByteArray &content,
    const QDateTime &modified)
{
    const QString staging = QDir(peer.folder()).filePath(QStringLiteral("staging"));
    if (!QDir().mkpath(staging))
        return false;
    const QString draft = QDir(staging).filePath(QFileInfo(relative).fileName());
    // Removes a draft left by an earlier call that failed before the move.
    QFile::remove(draft);
    QFile file(draft);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.flush())
        return false;
    // Must follow the flush() above: bytes written out later would set the modification time anew.
    if (modified.isValid() && !file.setFileTime(modified, QFileDevice::FileModificationTime))
        return false;
    file.close();
    const QString target = QDir(peer.spaceFolder()).filePath(relative);
    if (!QDir().mkpath(QFileInfo(target).path()))
        return false;
    // The system's rename() replaces an existing target in one step, where QFile::rename() would
    // refuse. It fails if the two folders lie on different file systems.
    return ::rename(QFile::encodeName(draft).constData(), QFile::encodeName(target).constData()) == 0;
}

namespace {

// Runs the query on a read-only connection of its own and hands each row on.
void e2eSpaceQuery(const QString &databaseFile, const QString &sql, const std::function<void(const QSqlQuery &)> &row,
    const QVariantList &values = {})
{
    // The connection is named after the file, so `row` must not start another query on the same
    // file: addDatabase() would replace the connection in use.
    const QString name = QStringLiteral("e2e-") + databaseFile;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databaseFile);
        // Opened read-only, so a test cannot alter a peer's database or create a missing one.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            const bool prepared = query.prepare(sql);
            for (const QVariant &value : values)
                query.addBindValue(value);
            // If opening, preparing or running fails, `row` is not called, and the callers return
            // an empty result as if nothing matched.
            if (prepared && query.exec()) {
                while (query.next())
                    row(query);
            }
        }
    }
    // Has to wait until the block above has destroyed db and query, as Qt warns about removing a
    // connection that is still in use.
    QSqlDatabase::removeDatabase(name);
}

} // namespace

// Maps path plus name to the GlobalID of the current version. The mask 7 keeps just the three low
// bits of Flags: 12 passes because 12 & 7 is 4, while 5 and 6 do not. The join drops files whose
// CurrentVersionID matches no version.
QMap<QString, QString> e2eCurrentVersions(const QString &databaseFile)
{
    QMap<QString, QString> result;
    // Visible (4), neither trashed (2) nor a folder (1).
    e2eSpaceQuery(databaseFile,
        QStringLiteral("SELECT f.Path, f.Name, v.GlobalID FROM tbl_file f "
                       "JOIN tbl_version v ON v.ID = f.CurrentVersionID WHERE (f.Flags & 7) = 4"),
        [&](const QSqlQuery &query) {
            result.insert(query.value(0).toString() + query.value(1).toString(), query.value(2).toString());
        });
    return result;
}

// Counts trashed files as well, since only the folder bit is tested.
QMap<QString, E2eFileRows> e2eFileRows(const QString &databaseFile)
{
    QMap<QString, E2eFileRows> result;
    e2eSpaceQuery(databaseFile,
        QStringLiteral("SELECT f.Path, f.Name, (SELECT COUNT(*) FROM tbl_version v WHERE v.FileID = f.ID) "
                       "FROM tbl_file f WHERE (f.Flags & 1) = 0"),
        [&](const QSqlQuery &query) {
            // Rows with the same path and name share one entry: two of them with 1 and 3 versions
            // add 2 to `files` and 4 to `versions`.
            E2eFileRows &rows = result[query.value(0).toString() + query.value(1).toString()];
            ++rows.files;
            rows.versions += query.value(2).toInt();
        });
    return result;
}

// Runs a test's own SELECT; `values` are bound to its placeholders in order.
QList<QVariantList> e2eRows(const QString &databaseFile, const QString &sql, const QVariantList &values)
{
    QList<QVariantList> rows;
    e2eSpaceQuery(
        databaseFile, sql,
        [&](const QSqlQuery &query) {
            QVariantList row;
            // The column count comes from the result itself, so each inner list follows the order
            // of the SELECT.
            for (int i = 0; i < query.record().count(); ++i)
                row << query.value(i);
            rows << row;
        },
        values);
    return rows;
}
