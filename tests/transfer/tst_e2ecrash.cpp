#include <QtTest>

#include <QDir>

#include <memory>

#include "support/E2eSpace.h"
#include "support/PeerProcess.h"
#include "support/TestMain.h"

namespace {

// The journal entry of the first request of the command that the double
// answered while a fault held its reply back; empty while there is none.
QVariantMap e2eCrashHeld(CHostServerDouble &server, const QString &command)
{
    for (const QVariantMap &entry : server.kmpv3Requests(command)) {
        if (entry.value(QStringLiteral("held")).toBool() && entry.value(QStringLiteral("status")).toInt() == 200)
            return entry;
    }
    return QVariantMap();
}

} // namespace

// Two agents on one Space of the KMPv3 Host Server double, under server
// faults and with one of them killed in the middle of its work: the Space
// must converge on both without a lost or a doubled version. Each case ends
// with both peers compared and stopped; the next one starts them again.
class TestE2eCrash : public QObject
{
    Q_OBJECT

private:
    CE2eSpace m_Space {41, QStringLiteral("K41-crash")};
    std::unique_ptr<CPeerProcess> m_A;
    std::unique_ptr<CPeerProcess> m_B;

    bool startPeer(CPeerProcess &peer, const CPeerProcess &other) { return m_Space.startPeer(peer, other); }
    bool reported(bool ok) { return m_Space.reported(ok, {m_A.get(), m_B.get()}); }

    // Writes `count` files of a few KiB below the folder; their MD5s by path.
    QMap<QString, QByteArray> writeBatch(const QString &folder, int count, quint32 seed)
    {
        QMap<QString, QByteArray> md5s;
        for (int n = 0; n < count; ++n) {
            const QString relative = QStringLiteral("%1/f%2.bin").arg(folder).arg(n, 3, 10, QLatin1Char('0'));
            const QByteArray content = e2eContent(1024 + 97 * n, seed + quint32(n));
            if (!e2eWriteInto(*m_A, relative, content))
                return QMap<QString, QByteArray>();
            md5s.insert(relative, e2eMd5(content));
        }
        return md5s;
    }

    // The end of a case: both trees and current versions equal, both
    // peers stopped, every request signed; what failed goes to the output.
    bool converge()
    {
        const QString failure = m_Space.compareAndStop(*m_A, *m_B);
        if (!failure.isEmpty()) {
            qWarning().noquote() << failure;
            return false;
        }
        const QStringList unsignedRequests = m_Space.unsignedRequests();
        if (!unsignedRequests.isEmpty()) {
            qWarning().noquote() << "Unsigned requests:" << unsignedRequests.join(QLatin1Char(','));
            return false;
        }
        return true;
    }

    // Both peers running again, without faults and with an empty journal.
    bool restartBoth()
    {
        // 256 KiB chunks: a file of some MiB crosses in many requests, so a
        // peer can be stopped between two of them.
        return m_Space.server().clearKmpv3Faults() && m_Space.startPair(*m_A, *m_B, QStringLiteral("256"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_Space.start(), qPrintable(m_Space.lastError()));
        m_A.reset(new CPeerProcess(QStringLiteral("alice"), QStringLiteral("E2ECRASHALICE0000000000000000000")));
        m_B.reset(new CPeerProcess(QStringLiteral("bob"), QStringLiteral("E2ECRASHBOB000000000000000000000")));
        QVERIFY(m_A->isValid() && m_B->isValid());
        QVERIFY(restartBoth());
    }

    void cleanupTestCase()
    {
        m_A.reset();
        m_B.reset();
        m_Space.stop();
    }

    void folderArrivesThroughDroppedUploadsAndRefusedPolls()
    {
        CHostServerDouble &server = m_Space.server();
        QVERIFY(server.addKmpv3Fault({{QStringLiteral("command"), QStringLiteral("putblob")},
                    {QStringLiteral("action"), QStringLiteral("drop")}, {QStringLiteral("afterReplyBytes"), 20},
                    {QStringLiteral("every"), 5},
                    {QStringLiteral("count"), 1000000}})
            > 0);
        QVERIFY(server.addKmpv3Fault({{QStringLiteral("command"), QStringLiteral("getlog")},
                    {QStringLiteral("action"), QStringLiteral("status")}, {QStringLiteral("status"), 503},
                    {QStringLiteral("every"), 5}, {QStringLiteral("count"), 1000000}})
            > 0);
        const QMap<QString, QByteArray> md5s = writeBatch(QStringLiteral("many"), 200, 1000);
        QCOMPARE(md5s.size(), 200);
        QVERIFY2(reported(CE2eSpace::waitForFiles(*m_B, md5s, CE2eSpace::kFileMs * 3)), "see the peers' logs above");
        // The faults did strike on both roads.
        int dropped = 0;
        for (const QVariantMap &entry : server.kmpv3Requests(QStringLiteral("putblob")))
            dropped += entry.value(QStringLiteral("fault")).toString() == QLatin1String("drop") ? 1 : 0;
        int refused = 0;
        for (const QVariantMap &entry : server.kmpv3Requests(QStringLiteral("getlog")))
            refused += entry.value(QStringLiteral("status")).toInt() == 503 ? 1 : 0;
        QVERIFY2(dropped > 0 && refused > 0, qPrintable(QStringLiteral("%1 %2").arg(dropped).arg(refused)));
        QVERIFY(converge());
        QVERIFY(restartBoth());
    }

    void senderKilledAfterItsFirstMessageWasAnswered()
    {
        CHostServerDouble &server = m_Space.server();
        const int logBefore = m_Space.logIds().size();
        // The double applies A's first message and answers it in its
        // journal, but keeps the reply back: A dies before it learns of it.
        QVERIFY(server.addKmpv3Fault(
                    {{QStringLiteral("command"), QStringLiteral("putlog")}, {QStringLiteral("action"), QStringLiteral("hold")}})
            > 0);
        const QMap<QString, QByteArray> md5s = writeBatch(QStringLiteral("batch"), 50, 2000);
        QCOMPARE(md5s.size(), 50);
        QVariantMap held;
        QVERIFY2(reported(e2eWaitFor(
                     [&] {
                         held = e2eCrashHeld(server, QStringLiteral("putlog"));
                         return !held.isEmpty();
                     },
                     CE2eSpace::kFileMs)),
            "A sent no message");
        m_A->kill();
        const QStringList applied = m_Space.logIds();
        QVERIFY(applied.size() > logBefore);
        const QString firstId = applied.at(logBefore);

        QVERIFY(startPeer(*m_A, *m_B));
        QVERIFY2(reported(CE2eSpace::waitForFiles(*m_B, md5s, CE2eSpace::kFileMs * 2)), "see the peers' logs above");
        QVERIFY(m_A->waitUntilIdle(CE2eSpace::kFileMs) && m_B->waitUntilIdle(CE2eSpace::kFileMs));
        // The message may stand twice in the log (the double cannot tell a
        // resent message from a new one); no other message does.
        const QStringList log = m_Space.logIds().mid(logBefore);
        QVERIFY(log.count(firstId) >= 1 && log.count(firstId) <= 2);
        for (const QString &id : log)
            QVERIFY2(id == firstId || log.count(id) == 1, qPrintable(id));
        qInfo("The held message stands %d time(s) in the log", int(log.count(firstId)));

        QVERIFY(converge());
        // B holds exactly one file row and one version of each file of the
        // batch.
        const QMap<QString, E2eFileRows> rows = e2eFileRows(m_B->databasePath());
        for (auto it = md5s.constBegin(); it != md5s.constEnd(); ++it) {
            const E2eFileRows found = rows.value(QLatin1Char('/') + it.key());
            QVERIFY2(found.files == 1 && found.versions == 1,
                qPrintable(QStringLiteral("%1: %2 file row(s), %3 version(s)").arg(it.key()).arg(found.files).arg(found.versions)));
        }
        QVERIFY(restartBoth());
    }

    void receiverKilledWhileFetchingResumesFromItsBytes()
    {
        CHostServerDouble &server = m_Space.server();
        // B's first two chunks of the file come back; the third is answered
        // in the journal only.
        QVERIFY(server.addKmpv3Fault({{QStringLiteral("command"), QStringLiteral("getblob")},
                    {QStringLiteral("action"), QStringLiteral("hold")}, {QStringLiteral("skip"), 2}})
            > 0);
        const QByteArray content = e2eContent(20 * 1024 * 1024, 3000);
        const QString relative = QStringLiteral("big/twenty.bin");
        QVERIFY(e2eWriteInto(*m_A, relative, content));
        QVERIFY2(reported(e2eWaitFor([&] { return !e2eCrashHeld(server, QStringLiteral("getblob")).isEmpty(); },
                     CE2eSpace::kFileMs * 2)),
            "B fetched no chunk");
        m_B->kill();
        QVERIFY(server.clearRequests());

        QVERIFY(startPeer(*m_B, *m_A));
        QVERIFY2(reported(CE2eSpace::waitForFile(*m_B, relative, e2eMd5(content), CE2eSpace::kFileMs * 2)),
            "see the peers' logs above");
        const QList<QVariantMap> fetches = server.kmpv3Requests(QStringLiteral("getblob"));
        QVERIFY(!fetches.isEmpty());
        const qint64 resumedAt = CHostServerDouble::kmpv3Arg(fetches.first(), QStringLiteral("boff")).toLongLong();
        QVERIFY2(reported(resumedAt > 0), qPrintable(QStringLiteral("boff %1").arg(resumedAt)));
        QVERIFY(converge());
    }
};

KM_TEST_MAIN(TestE2eCrash)
#include "tst_e2ecrash.moc"
