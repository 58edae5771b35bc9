#include <QtTest>

#include <QDir>
#include <QFile>

#include <memory>

#include "support/E2eSpace.h"
#include "support/PeerProcess.h"
#include "support/TestMain.h"

class TestE2eKmpv3 : public QObject
{
    Q_OBJECT

private:
    // The Space on the double: numeric spid and key text, as a Host Server
    // hands them out.
    CE2eSpace m_Space {31, QStringLiteral("K31-shared")};
    std::unique_ptr<CPeerProcess> m_A;
    std::unique_ptr<CPeerProcess> m_B;

    bool startPeer(CPeerProcess &peer, const CPeerProcess &other) { return m_Space.startPeer(peer, other); }

    // Waits until the peer's Space holds the file with this MD5; the
    // peers' logs go to the test's output when it does not.
    bool waitForFile(const CPeerProcess &peer, const QString &relative, const QByteArray &md5)
    {
        return reported(CE2eSpace::waitForFile(peer, relative, md5));
    }

    bool reported(bool ok) { return m_Space.reported(ok, {m_A.get(), m_B.get()}); }
    QSet<QString> commands() { return m_Space.commands(); }
    int count(const QString &command) { return m_Space.count(command); }
    QStringList unsignedRequests() { return m_Space.unsignedRequests(); }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_Space.start(), qPrintable(m_Space.lastError()));
        m_A.reset(new CPeerProcess(QStringLiteral("alice"), QStringLiteral("E2EDEVICEALICE00000000000000000A")));
        m_B.reset(new CPeerProcess(QStringLiteral("bob"), QStringLiteral("E2EDEVICEBOB0000000000000000000B")));
        QVERIFY(m_A->isValid() && m_B->isValid());
        // 256 KiB chunks: a file of some MiB crosses in several requests.
        QVERIFY(m_Space.startPair(*m_A, *m_B, QStringLiteral("256")));
    }

    void cleanupTestCase()
    {
        // Stopped in order by the last test; killed after a failure.
        m_A.reset();
        m_B.reset();
        m_Space.stop();
    }

    void fileCreatedOnAArrivesOnB()
    {
        const QByteArray content = e2eContent(100 * 1024, 1);
        QVERIFY(e2eWriteInto(*m_A, QStringLiteral("report.bin"), content));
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
        QVERIFY(e2eWriteInto(*m_B, QStringLiteral("report.bin"), content));
        QVERIFY2(waitForFile(*m_A, QStringLiteral("report.bin"), e2eMd5(content)), "see the peers' logs above");
        QCOMPARE(unsignedRequests(), QStringList());
    }

    void largeFileCrossesInChunks()
    {
        QVERIFY(m_Space.server().clearRequests());
        const QByteArray content = e2eContent(3 * 1024 * 1024, 3);
        QVERIFY(e2eWriteInto(*m_A, QStringLiteral("big/large.bin"), content));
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
        QVERIFY2(reported(e2eWaitFor([&] { return !QFile::exists(target); }, CE2eSpace::kFileMs)), "see the peers' logs above");
    }

    void folderOfSmallFilesArrivesComplete()
    {
        QMap<QString, QByteArray> md5s;
        for (int n = 0; n < 200; ++n) {
            const QString relative = QStringLiteral("many/f%1.txt").arg(n, 3, 10, QLatin1Char('0'));
            const QByteArray content = "small file " + QByteArray::number(n) + '\n';
            QVERIFY(e2eWriteInto(*m_A, relative, content));
            md5s.insert(relative, e2eMd5(content));
        }
        const bool complete = CE2eSpace::waitForFiles(*m_B, md5s, CE2eSpace::kFileMs * 2);
        QVERIFY2(reported(complete), "see the peers' logs above");
    }

    void stoppedPeerCatchesUp()
    {
        QVERIFY2(m_B->stop(), qPrintable(m_B->lastError() + "\n" + m_B->errorTail()));
        QVERIFY(m_Space.server().clearRequests());
        QMap<QString, QByteArray> md5s;
        for (int n = 0; n < 3; ++n) {
            const QString relative = QStringLiteral("later/l%1.bin").arg(n);
            const QByteArray content = e2eContent(20 * 1024 + n, 10 + quint32(n));
            QVERIFY(e2eWriteInto(*m_A, relative, content));
            md5s.insert(relative, e2eMd5(content));
        }
        // A has written them to the double before B comes back.
        QVERIFY2(e2eWaitFor([&] { return count(QStringLiteral("putlog")) > 0; }, CE2eSpace::kFileMs), "see the peers' logs above");
        QVERIFY(m_A->waitUntilIdle(CE2eSpace::kFileMs));
        QVERIFY(startPeer(*m_B, *m_A));
        for (auto it = md5s.constBegin(); it != md5s.constEnd(); ++it)
            QVERIFY2(waitForFile(*m_B, it.key(), it.value()), qPrintable(it.key()));
    }

    void bothPeersEndEqual()
    {
        const QString failure = m_Space.compareAndStop(*m_A, *m_B);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(unsignedRequests(), QStringList());
    }
};

KM_TEST_MAIN(TestE2eKmpv3)
#include "tst_e2ekmpv3.moc"
