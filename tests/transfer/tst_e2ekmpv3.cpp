#include <QtTest>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <QSqlDatabase>
#include <QSqlQuery>

#include <cstdio>
#include <functional>
#include <memory>

#include "support/HostServerDouble.h"
#include "support/LocalRoadRun.h"
#include "support/PeerProcess.h"
#include "support/TestMain.h"

namespace {

// The Space on the double: numeric spid and key text, as a Host Server
// hands them out.
const qint64 kE2eSpid = 31;
const char *const kE2eKey = "K31-shared";
// Crossing a file means a scan, an upload, a log poll and a download on a
// loaded machine: minutes are a safety net, not an expectation.
const int kE2eFileMs = 120000;

QByteArray e2eContent(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(random.bounded(256));
    return bytes;
}

// Checks the condition every 50 ms until it holds or the deadline passes:
// hashing files and reading the double's journal cost too much to repeat
// without a pause on a machine the peers share.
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

// The MD5 of a file, or an empty value when it cannot be read.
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

// Space-relative path -> global ID of the current version, of every visible
// file a peer's database holds; read through a connection of its own.
QMap<QString, QString> e2eCurrentVersions(const QString &databaseFile)
{
    QMap<QString, QString> result;
    const QString name = QStringLiteral("e2e-") + databaseFile;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databaseFile);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            // Visible (4), neither trashed (2) nor a folder (1).
            if (query.exec(QStringLiteral("SELECT f.Path, f.Name, v.GlobalID FROM tbl_file f "
                                          "JOIN tbl_version v ON v.ID = f.CurrentVersionID "
                                          "WHERE (f.Flags & 7) = 4"))) {
                while (query.next())
                    result.insert(query.value(0).toString() + query.value(1).toString(), query.value(2).toString());
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

} // namespace

class TestE2eKmpv3 : public QObject
{
    Q_OBJECT

private:
    CHostServerDouble m_Double;
    std::unique_ptr<CPeerProcess> m_A;
    std::unique_ptr<CPeerProcess> m_B;
    QString m_Url;
    QString m_KeyPin;

    bool startPeer(CPeerProcess &peer, const CPeerProcess &other)
    {
        if (peer.start(other.user(), other.device(), m_Url, m_KeyPin))
            return true;
        qWarning().noquote() << peer.user() << peer.lastError() << "\n" << peer.errorTail();
        return false;
    }

    // Writes a file whole into a peer's Space: made beside the Space folder
    // and moved in, so that the peer never sees half of it.
    static bool writeInto(const CPeerProcess &peer, const QString &relative, const QByteArray &content)
    {
        const QString staging = QDir(peer.folder()).filePath(QStringLiteral("staging"));
        if (!QDir().mkpath(staging))
            return false;
        const QString draft = QDir(staging).filePath(QFileInfo(relative).fileName());
        QFile::remove(draft);
        QFile file(draft);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.flush())
            return false;
        file.close();
        const QString target = QDir(peer.spaceFolder()).filePath(relative);
        if (!QDir().mkpath(QFileInfo(target).path()))
            return false;
        // Replaces an existing file in one step: an edit, not a delete.
        return ::rename(QFile::encodeName(draft).constData(), QFile::encodeName(target).constData()) == 0;
    }

    // Waits until the peer's Space holds the file with this MD5; the
    // peers' logs go to the test's output when it does not.
    bool waitForFile(const CPeerProcess &peer, const QString &relative, const QByteArray &md5)
    {
        const QString path = QDir(peer.spaceFolder()).filePath(relative);
        return reported(e2eWaitFor([&] { return e2eFileMd5(path) == md5; }, kE2eFileMs));
    }

    bool reported(bool ok)
    {
        if (!ok) {
            qWarning().noquote() << "Peer A:\n" << m_A->errorTail(300);
            qWarning().noquote() << "Peer B:\n" << m_B->errorTail(300);
            qWarning().noquote() << "Journal of the double:\n" << journal().join('\n');
        }
        return ok;
    }

    // One line per request the double received: method, path or KMPv3
    // command, status and fault.
    QStringList journal()
    {
        QStringList lines;
        for (const QVariant &value : m_Double.requests()) {
            const QVariantMap entry = value.toMap();
            lines << QStringLiteral("%1 %2 %3 %4")
                         .arg(entry.value(QStringLiteral("method")).toString(),
                             entry.value(QStringLiteral("path")).toString(),
                             entry.value(QStringLiteral("status")).toString(),
                             entry.value(QStringLiteral("fault")).toString());
        }
        for (const QVariant &value : m_Double.kmpv3Requests()) {
            const QVariantMap entry = value.toMap();
            lines << QStringLiteral("kmpv3 %1 auth=%2 status=%3 err=%4")
                         .arg(entry.value(QStringLiteral("command")).toString(),
                             entry.value(QStringLiteral("auth")).toString(),
                             entry.value(QStringLiteral("status")).toString(),
                             entry.value(QStringLiteral("err")).toString());
        }
        return lines;
    }

    QSet<QString> commands()
    {
        QSet<QString> names;
        for (const QVariant &entry : m_Double.kmpv3Requests())
            names << entry.toMap().value(QStringLiteral("command")).toString();
        return names;
    }

    int count(const QString &command) { return m_Double.kmpv3Requests(command).size(); }

    // Both peers report nothing left to do.
    bool bothIdle() { return m_A->waitUntilIdle(kE2eFileMs) && m_B->waitUntilIdle(kE2eFileMs); }

    // Every KMPv3 request of the journal that names the Space passed the
    // double's signature check.
    QStringList unsignedRequests()
    {
        QStringList bad;
        for (const QVariant &value : m_Double.kmpv3Requests()) {
            const QVariantMap entry = value.toMap();
            if (entry.value(QStringLiteral("spids")).toList().isEmpty())
                continue;
            if (entry.value(QStringLiteral("auth")).toBool() != true)
                bad << entry.value(QStringLiteral("command")).toString();
        }
        return bad;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
        QVERIFY(m_Double.reset());
        QVERIFY(m_Double.setServerVersion(QStringLiteral("3.7.5")));
        QVERIFY(m_Double.createSpace(kE2eSpid, QLatin1String(kE2eKey)));
        // A Host Server URL of version 3.5.4 or later: the agent speaks
        // KMPv3 to it.
        m_Url = QStringLiteral("km2://%1:%2@127.0.0.1:%3/srv").arg(kE2eSpid).arg(QLatin1String(kE2eKey)).arg(m_Double.port());
        // The agents trust the double's hosting key (the statistics
        // requests) through their DISTRIBUTOR file, stored under the host's
        // name, which the hosting service gives as its own.
        bool named = false;
        m_Double.control(QStringLiteral("hosting/settings"), {{QStringLiteral("name"), QStringLiteral("127.0.0.1")}}, &named);
        QVERIFY(named);
        const QVariantMap key = m_Double.control(QStringLiteral("hosting/key"));
        const QByteArray digest = QCryptographicHash::hash((key.value(QStringLiteral("publickey")).toString()
                                                               + key.value(QStringLiteral("publickey2")).toString())
                                                              .toUtf8(),
            QCryptographicHash::Sha256)
                                      .toHex();
        QVERIFY(!key.value(QStringLiteral("publickey")).toString().isEmpty());
        m_KeyPin = QStringLiteral("127.0.0.1=") + QString::fromLatin1(digest);
        m_A.reset(new CPeerProcess(QStringLiteral("alice"), QStringLiteral("E2EDEVICEALICE00000000000000000A")));
        m_B.reset(new CPeerProcess(QStringLiteral("bob"), QStringLiteral("E2EDEVICEBOB0000000000000000000B")));
        QVERIFY(m_A->isValid() && m_B->isValid());
        // 256 KiB chunks: a file of some MiB crosses in several requests.
        m_A->setBlockSize(QStringLiteral("256"));
        m_B->setBlockSize(QStringLiteral("256"));
        QVERIFY(startPeer(*m_A, *m_B));
        QVERIFY(startPeer(*m_B, *m_A));
        QVERIFY(m_Double.clearRequests());
    }

    void cleanupTestCase()
    {
        // Stopped in order by the last test; killed after a failure.
        m_A.reset();
        m_B.reset();
        m_Double.stop();
    }

    void fileCreatedOnAArrivesOnB()
    {
        const QByteArray content = e2eContent(100 * 1024, 1);
        QVERIFY(writeInto(*m_A, QStringLiteral("report.bin"), content));
        QVERIFY2(waitForFile(*m_B, QStringLiteral("report.bin"), e2eMd5(content)), "see the peers' logs above");
        const QSet<QString> seen = commands();
        QVERIFY2(seen.contains(QStringLiteral("putblob")) || seen.contains(QStringLiteral("lenblob")),
            qPrintable(QStringList(seen.values()).join(',')));
        QVERIFY(seen.contains(QStringLiteral("putlog")));
        QVERIFY(seen.contains(QStringLiteral("getlog")));
        QVERIFY(seen.contains(QStringLiteral("getblob")));
        QCOMPARE(unsignedRequests(), QStringList());
    }

    void fileEditedOnBArrivesOnA()
    {
        const QByteArray content = e2eContent(100 * 1024, 2);
        QVERIFY(writeInto(*m_B, QStringLiteral("report.bin"), content));
        QVERIFY2(waitForFile(*m_A, QStringLiteral("report.bin"), e2eMd5(content)), "see the peers' logs above");
        QCOMPARE(unsignedRequests(), QStringList());
    }

    void largeFileCrossesInChunks()
    {
        QVERIFY(m_Double.clearRequests());
        const QByteArray content = e2eContent(3 * 1024 * 1024, 3);
        QVERIFY(writeInto(*m_A, QStringLiteral("big/large.bin"), content));
        QVERIFY2(waitForFile(*m_B, QStringLiteral("big/large.bin"), e2eMd5(content)), "see the peers' logs above");
        QVERIFY2(count(QStringLiteral("putblob")) > 1, qPrintable(QStringList(commands().values()).join(',')));
        QVERIFY(count(QStringLiteral("getblob")) > 1);
        QCOMPARE(unsignedRequests(), QStringList());
    }

    void fileDeletedOnADisappearsOnB()
    {
        const QString target = QDir(m_B->spaceFolder()).filePath(QStringLiteral("report.bin"));
        QVERIFY(QFile::exists(target));
        QVERIFY(QFile::remove(QDir(m_A->spaceFolder()).filePath(QStringLiteral("report.bin"))));
        QVERIFY2(reported(e2eWaitFor([&] { return !QFile::exists(target); }, kE2eFileMs)), "see the peers' logs above");
    }

    void folderOfSmallFilesArrivesComplete()
    {
        QMap<QString, QByteArray> md5s;
        for (int n = 0; n < 200; ++n) {
            const QString relative = QStringLiteral("many/f%1.txt").arg(n, 3, 10, QLatin1Char('0'));
            const QByteArray content = "small file " + QByteArray::number(n) + '\n';
            QVERIFY(writeInto(*m_A, relative, content));
            md5s.insert(relative, e2eMd5(content));
        }
        const QString root = m_B->spaceFolder();
        const bool complete = e2eWaitFor(
            [&] {
                for (auto it = md5s.constBegin(); it != md5s.constEnd(); ++it) {
                    if (e2eFileMd5(QDir(root).filePath(it.key())) != it.value())
                        return false;
                }
                return true;
            },
            kE2eFileMs * 2);
        QVERIFY2(reported(complete), "see the peers' logs above");
    }

    void stoppedPeerCatchesUp()
    {
        QVERIFY2(m_B->stop(), qPrintable(m_B->lastError() + "\n" + m_B->errorTail()));
        QVERIFY(m_Double.clearRequests());
        QMap<QString, QByteArray> md5s;
        for (int n = 0; n < 3; ++n) {
            const QString relative = QStringLiteral("later/l%1.bin").arg(n);
            const QByteArray content = e2eContent(20 * 1024 + n, 10 + quint32(n));
            QVERIFY(writeInto(*m_A, relative, content));
            md5s.insert(relative, e2eMd5(content));
        }
        // A has written them to the double before B comes back.
        QVERIFY2(e2eWaitFor([&] { return count(QStringLiteral("putlog")) > 0; }, kE2eFileMs), "see the peers' logs above");
        QVERIFY(m_A->waitUntilIdle(kE2eFileMs));
        QVERIFY(startPeer(*m_B, *m_A));
        for (auto it = md5s.constBegin(); it != md5s.constEnd(); ++it)
            QVERIFY2(waitForFile(*m_B, it.key(), it.value()), qPrintable(it.key()));
    }

    void bothPeersEndEqual()
    {
        QVERIFY2(bothIdle(), "see the peers' logs above");
        const QStringList filesA = localRoadFilesOnDisk(m_A->spaceFolder());
        const QStringList filesB = localRoadFilesOnDisk(m_B->spaceFolder());
        QCOMPARE(filesA, filesB);
        for (const QString &relative : filesA) {
            QCOMPARE(e2eFileMd5(QDir(m_B->spaceFolder()).filePath(relative.mid(1))),
                e2eFileMd5(QDir(m_A->spaceFolder()).filePath(relative.mid(1))));
        }
        QVERIFY2(m_A->stop(), qPrintable(m_A->lastError() + "\n" + m_A->errorTail()));
        QVERIFY2(m_B->stop(), qPrintable(m_B->lastError() + "\n" + m_B->errorTail()));
        const QMap<QString, QString> versionsA = e2eCurrentVersions(m_A->databasePath());
        const QMap<QString, QString> versionsB = e2eCurrentVersions(m_B->databasePath());
        QCOMPARE(versionsA.size(), filesA.size());
        QCOMPARE(versionsA, versionsB);
        QCOMPARE(unsignedRequests(), QStringList());
    }
};

KM_TEST_MAIN(TestE2eKmpv3)
#include "tst_e2ekmpv3.moc"
