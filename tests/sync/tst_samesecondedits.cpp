#include <QtTest>

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <memory>

#include "support/E2eSpace.h"
#include "support/PeerProcess.h"
#include "support/TestMain.h"

namespace {

// Flags of the rows: a version in conflict, a file with one.
const int kSameSecondConflicted = 8;
const int kSameSecondVersionConflict = 8;
// The activity entry of a member making another version current.
const int kSameSecondCurrentVersionChanged = 38;

struct SSameSecondEdit
{
    QString name;
    QByteArray first;
    QByteArray alices;
    QByteArray bobs;
};

QString sameSecondHex(const QVariant &value)
{
    return QString::fromLatin1(value.toByteArray().toHex());
}

} // namespace

// Two members edit one shared file in the same second, each on their own
// agent (two peers over the KMPv3 double): both versions keep their own
// bytes on both agents, the version conflict is flagged on both and settles
// once, and each disk ends holding the current version. The double holds
// both edits back until both agents have recorded theirs, so that neither
// sees the other's first; the time stamps are set to the same whole second
// rather than raced.
class TestSameSecondEdits : public QObject
{
    Q_OBJECT

private:
    CE2eSpace m_Space {37, QStringLiteral("K37-samesecond")};
    std::unique_ptr<CPeerProcess> m_A;
    std::unique_ptr<CPeerProcess> m_B;
    QList<SSameSecondEdit> m_Edits;

    bool reported(bool ok) { return m_Space.reported(ok, {m_A.get(), m_B.get()}); }
    QByteArray diskMd5(const CPeerProcess &peer, const QString &relative) const
    {
        return e2eFileMd5(QDir(peer.spaceFolder()).filePath(relative));
    }

    // Both disks hold the same one of the two edits and both peers are idle.
    bool settled(const SSameSecondEdit &edit, QByteArray *md5)
    {
        const auto same = [&] {
            *md5 = diskMd5(*m_A, edit.name);
            return *md5 == diskMd5(*m_B, edit.name) && (*md5 == e2eMd5(edit.alices) || *md5 == e2eMd5(edit.bobs));
        };
        for (int round = 0; round < 3; ++round) {
            if (!e2eWaitFor(same, CE2eSpace::kFileMs))
                return false;
            if (!m_A->waitUntilIdle(CE2eSpace::kFileMs) || !m_B->waitUntilIdle(CE2eSpace::kFileMs))
                return false;
            if (same())
                return true;
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_Space.start(), qPrintable(m_Space.lastError()));
        m_A.reset(new CPeerProcess(QStringLiteral("alice"), QStringLiteral("E2EDEVICEALICE00000000000000000A")));
        m_B.reset(new CPeerProcess(QStringLiteral("bob"), QStringLiteral("E2EDEVICEBOB0000000000000000000B")));
        QVERIFY(m_A->isValid() && m_B->isValid());
        QVERIFY(m_Space.startPair(*m_A, *m_B));
    }

    void cleanupTestCase()
    {
        m_A.reset();
        m_B.reset();
        m_Space.stop();
    }

    void editsOfOneSecond_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("alices");
        QTest::addColumn<QByteArray>("bobs");
        QTest::newRow("different sizes") << QStringLiteral("sizes.bin") << e2eContent(48 * 1024, 71)
                                         << e2eContent(32 * 1024, 72);
        QTest::newRow("same size, different bytes")
            << QStringLiteral("bytes.bin") << e2eContent(40 * 1024, 73) << e2eContent(40 * 1024, 74);
    }

    void editsOfOneSecond()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, alices);
        QFETCH(QByteArray, bobs);
        const SSameSecondEdit edit {name, e2eContent(20 * 1024, 70), alices, bobs};
        const qint64 now = QDateTime::currentSecsSinceEpoch();

        // Both start from one version.
        QVERIFY(e2eWriteInto(*m_A, name, edit.first, QDateTime::fromSecsSinceEpoch(now - 120, Qt::UTC)));
        QVERIFY2(reported(CE2eSpace::waitForFile(*m_B, name, e2eMd5(edit.first))), "see the peers' logs above");
        QVERIFY(m_A->waitUntilIdle(CE2eSpace::kFileMs) && m_B->waitUntilIdle(CE2eSpace::kFileMs));

        // Neither edit reaches the server log before both are recorded.
        QVERIFY(m_Space.server().addKmpv3Fault(
                    {{QStringLiteral("command"), QStringLiteral("putlog")}, {QStringLiteral("action"), QStringLiteral("wait")},
                        {QStringLiteral("count"), 2}})
            >= 0);
        const QDateTime second = QDateTime::fromSecsSinceEpoch(now - 60, Qt::UTC);
        QVERIFY(e2eWriteInto(*m_A, name, alices, second));
        QVERIFY(e2eWriteInto(*m_B, name, bobs, second));
        QVERIFY2(reported(e2eWaitFor([&] { return m_Space.server().heldCount() == 2; }, CE2eSpace::kFileMs)),
            "both edits never reached the server");
        QCOMPARE(m_Space.server().release(), 2);
        QVERIFY(m_Space.server().clearKmpv3Faults());

        QByteArray current;
        QVERIFY2(reported(settled(edit, &current)), "the edit never settled on both disks");

        // Once decided, it stays: a few passes of both agents, each driven
        // by a file one of them adds and the other receives, send nothing
        // but those files, and neither disk changes.
        QVERIFY(m_Space.server().clearRequests());
        const int passes = 4;
        for (int pass = 0; pass < passes; ++pass) {
            CPeerProcess &writer = pass % 2 == 0 ? *m_A : *m_B;
            CPeerProcess &reader = pass % 2 == 0 ? *m_B : *m_A;
            const QString marker = QStringLiteral("%1.pass%2.txt").arg(name).arg(pass);
            const QByteArray content = marker.toUtf8() + '\n';
            QVERIFY(e2eWriteInto(writer, marker, content));
            QVERIFY2(reported(CE2eSpace::waitForFile(reader, marker, e2eMd5(content))), qPrintable(marker));
            QVERIFY(writer.waitUntilIdle(CE2eSpace::kFileMs) && reader.waitUntilIdle(CE2eSpace::kFileMs));
            QCOMPARE(diskMd5(*m_A, name), current);
            QCOMPARE(diskMd5(*m_B, name), current);
        }
        QVERIFY2(reported(m_Space.count(QStringLiteral("putlog")) == passes),
            qPrintable(QStringLiteral("%1 putlog requests for %2 files").arg(m_Space.count(QStringLiteral("putlog"))).arg(passes)));
        m_Edits << edit;
    }

    void bothAgentsKeepEachVersionsBytes()
    {
        QVERIFY(!m_Edits.isEmpty());
        const QString failure = m_Space.compareAndStop(*m_A, *m_B);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QMap<QString, QString> alicesVersion;
        QMap<QString, QString> bobsVersion;
        for (const CPeerProcess *peer : {m_A.get(), m_B.get()}) {
            const QString db = peer->databasePath();
            for (const SSameSecondEdit &edit : qAsConst(m_Edits)) {
                const QString where = peer->user() + QLatin1Char(' ') + edit.name;
                const QList<QVariantList> rows = e2eRows(db,
                    QStringLiteral("SELECT v.GlobalID, v.Size, v.Fingerprint, v.Flags, f.Flags, f.CurrentVersionID = v.ID "
                                   "FROM tbl_version v JOIN tbl_file f ON f.ID = v.FileID "
                                   "WHERE f.Path = '/' COLLATE BINARY AND f.Name = ? COLLATE BINARY AND (f.Flags & 7) = 4 AND (v.Flags & 1) = 0"),
                    {edit.name});
                if (rows.size() != 3) {
                    QStringList seen;
                    for (const QVariantList &row : e2eRows(db, QStringLiteral("SELECT f.Path, f.Name, f.Flags, v.Flags, v.Size "
                                                                               "FROM tbl_file f JOIN tbl_version v ON v.FileID = f.ID")))
                        seen << QVariant(row).toStringList().join(QLatin1Char(' '));
                    QFAIL(qPrintable(QStringLiteral("%1: %2 versions; rows: %3").arg(where).arg(rows.size()).arg(seen.join(QStringLiteral("; ")))));
                }
                QString current;
                for (const QVariantList &row : rows) {
                    const QString md5 = sameSecondHex(row.at(2));
                    const qint64 size = row.at(1).toLongLong();
                    const int flags = row.at(3).toInt();
                    if (row.at(5).toBool())
                        current = md5;
                    QVERIFY2(row.at(4).toInt() & kSameSecondVersionConflict, qPrintable(where + ": no conflict on the file"));
                    if (md5 == QString::fromLatin1(e2eMd5(edit.first))) {
                        QCOMPARE(size, qint64(edit.first.size()));
                    } else if (md5 == QString::fromLatin1(e2eMd5(edit.alices))) {
                        // Each member's version with that member's bytes.
                        QCOMPARE(size, qint64(edit.alices.size()));
                        QVERIFY2(flags & kSameSecondConflicted, qPrintable(where + ": Alice's version not in conflict"));
                        QVERIFY2(!alicesVersion.contains(edit.name + peer->user()), qPrintable(where + ": two of Alice's"));
                        alicesVersion.insert(edit.name + peer->user(), row.at(0).toString());
                    } else if (md5 == QString::fromLatin1(e2eMd5(edit.bobs))) {
                        QCOMPARE(size, qint64(edit.bobs.size()));
                        QVERIFY2(flags & kSameSecondConflicted, qPrintable(where + ": Bob's version not in conflict"));
                        QVERIFY2(!bobsVersion.contains(edit.name + peer->user()), qPrintable(where + ": two of Bob's"));
                        bobsVersion.insert(edit.name + peer->user(), row.at(0).toString());
                    } else {
                        QFAIL(qPrintable(where + ": a version with bytes nobody wrote: " + md5));
                    }
                }
                QVERIFY2(alicesVersion.contains(edit.name + peer->user()) && bobsVersion.contains(edit.name + peer->user()),
                    qPrintable(where + ": a member's version is missing"));
                // The disk holds the current version.
                QCOMPARE(QString::fromLatin1(e2eFileMd5(QDir(peer->spaceFolder()).filePath(edit.name))), current);
            }
            // Nobody made another version current: no back and forth.
            const QList<QVariantList> changes = e2eRows(
                db, QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE Type = ?"), {kSameSecondCurrentVersionChanged});
            QVERIFY(changes.size() == 1);
            QVERIFY2(changes.first().first().toInt() == 0, qPrintable(peer->user() + ": current version changed by a member"));
        }
        // The same versions on both agents.
        for (const SSameSecondEdit &edit : qAsConst(m_Edits)) {
            QCOMPARE(alicesVersion.value(edit.name + QStringLiteral("alice")), alicesVersion.value(edit.name + QStringLiteral("bob")));
            QCOMPARE(bobsVersion.value(edit.name + QStringLiteral("alice")), bobsVersion.value(edit.name + QStringLiteral("bob")));
        }
    }
};

KM_TEST_MAIN(TestSameSecondEdits)
#include "tst_samesecondedits.moc"
