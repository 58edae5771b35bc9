#include <QtTest>

#include <memory>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include "core/Space.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBTransactionGuard.h"
#include "sync/Snapshot.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/SnapshotFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

const char kLoadCrashCommitLine[] = "commit transaction - total inserts:";

} // namespace

// An insert load of about 12,000 records (three batches) in a child
// process, killed with SIGKILL after the first commit, after the second
// and at a random moment; a new process then finds an intact database and
// either loads again or runs the join road's clean-up.
class TestSnapshotLoadCrash : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QTemporaryDir m_Copies;
    QString m_Template;
    quint32 m_SpaceID = 0;
    QStringList m_PreLoad;
    QStringList m_CleanLoad;
    qint64 m_CleanLoadMs = 0;
    int m_Serial = 0;

    QStringList probeArgs(const QString &db, const QString &mode) const
    {
        QStringList args {db, m_Fixture->dataPath().absolutePathAndName(), m_Fixture->userName(),
            QString::number(m_Fixture->registrationID()), QString::number(m_SpaceID), mode};
        if (mode == QLatin1String("load"))
            args << QStringLiteral("CRASHSNAP");
        return args;
    }

    QString freshCopy()
    {
        const QString copy = m_Copies.filePath(QStringLiteral("run%1.sqlite").arg(++m_Serial));
        return QFile::copy(m_Template, copy) ? copy : QString();
    }

    // Runs the probe to its end; its output lines.
    QStringList runProbe(const QString &db, const QString &mode, int *exitCode = nullptr)
    {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::SeparateChannels);
        probe.start(testHelperPath(QStringLiteral("snapshotloadprobe")), probeArgs(db, mode));
        if (!probe.waitForFinished(300000))
            return {QStringLiteral("<timed out>")};
        if (exitCode)
            *exitCode = probe.exitCode();
        return QString::fromLocal8Bit(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static QStringList rows(const QStringList &lines) { return lines.filter(QRegularExpression(QStringLiteral("^ROW "))); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Copies.isValid());
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);

        // The writer's side: the fixture Space with enough rows for three
        // batches.
        QByteArray bytes;
        {
            CSpaceFixture writer;
            QVERIFY(writer.isValid());
            const CSnapshotFixtureSpace s = SnapshotFixture::build(writer);
            QVERIFY(s.spaceID);
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < 3950; ++i) {
                QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
                    {{"SpaceID", s.spaceID}, {"SpaceMetaName", QStringLiteral("x%1").arg(i)},
                        {"SpaceMetaValue", QStringLiteral("v")}, {"Type", 1}}));
                QVERIFY(writer.db().addInbox(s.spaceID, s.localDevice, QStringLiteral("/a/"),
                    {{"GlobalID", QByteArray("crash-inbox-") + QByteArray::number(i)}}));
                QVERIFY(writer.db().addLogDetail(s.spaceID, QStringLiteral("crash %1").arg(i)));
            }
            QVERIFY(guard.commit());
            CSnapshotTestTask task;
            CSnapshot snapshot(s.space.data(), &task);
            QVERIFY(snapshot.store());
            bytes = SnapshotFixture::readFile(snapshot.getSnapshotFileName());
            QVERIFY(bytes.size() > 100000);
        }

        // The joining side, with its own join entry; its database file is
        // the template every run copies.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Fixture->addSpace(QStringLiteral("Other"));
        m_Fixture->addSpace(QStringLiteral("Other2"));
        QSharedPointer<CSpace> join = m_Fixture->addSpace(QStringLiteral("Join"));
        QVERIFY(join);
        m_SpaceID = join->getSpaceID();
        const CSpaceFixture::Member local = m_Fixture->localMember(m_SpaceID);
        QVERIFY(m_Fixture->db().addLog(m_SpaceID, {{"UserID", local.userID}, {"DeviceID", local.deviceIDs.value(0)},
            {"AddressID", local.addressID}, {"Flags", 2u}, {"Type", 1}}));
        QVERIFY(SnapshotFixture::writeFile(join.data(), "CRASHSNAP", bytes));
        bool ok = false;
        CDBAPI().pragma(QStringLiteral("wal_checkpoint(TRUNCATE)"), &ok);
        QVERIFY(ok);
        m_Template = m_Copies.filePath(QStringLiteral("template.sqlite"));
        QVERIFY(QFile::copy(m_Fixture->db().filePath(), m_Template));

        int exitCode = -1;
        const QStringList before = runProbe(freshCopy(), QStringLiteral("check"), &exitCode);
        QVERIFY2(exitCode == 0, qPrintable(before.mid(0, 5).join('\n')));
        m_PreLoad = rows(before);
        QVERIFY(!m_PreLoad.isEmpty());

        const QString clean = freshCopy();
        QElapsedTimer timer;
        timer.start();
        const QStringList loaded = runProbe(clean, QStringLiteral("load"), &exitCode);
        m_CleanLoadMs = timer.elapsed();
        QVERIFY2(exitCode == 0, qPrintable(loaded.join('\n')));
        m_CleanLoad = rows(runProbe(clean, QStringLiteral("check")));
        QVERIFY(m_CleanLoad.size() > 11000);
        QVERIFY(m_CleanLoad != m_PreLoad);
    }

    void cleanupTestCase() { m_Fixture.reset(); }

    void killAndRecover_data()
    {
        QTest::addColumn<int>("commits");
        QTest::addColumn<bool>("loadAgain");
        QTest::newRow("after the first commit, load again") << 1 << true;
        QTest::newRow("after the first commit, clean up") << 1 << false;
        QTest::newRow("after the second commit, load again") << 2 << true;
        QTest::newRow("after the second commit, clean up") << 2 << false;
        QTest::newRow("at a random moment, load again") << 0 << true;
        QTest::newRow("at a random moment, clean up") << 0 << false;
    }

    void killAndRecover()
    {
        QFETCH(int, commits);
        QFETCH(bool, loadAgain);
        const QString db = freshCopy();
        QVERIFY(!db.isEmpty());

        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(testHelperPath(QStringLiteral("snapshotloadprobe")), probeArgs(db, QStringLiteral("load")));
        QVERIFY(probe.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        if (commits > 0) {
            int seen = 0;
            QByteArray pending;
            while (seen < commits && probe.state() == QProcess::Running && timer.elapsed() < 300000) {
                if (!probe.waitForReadyRead(1000))
                    continue;
                pending += probe.readAll();
                int end;
                while ((end = pending.indexOf('\n')) >= 0) {
                    if (pending.left(end).contains(kLoadCrashCommitLine))
                        ++seen;
                    pending.remove(0, end + 1);
                }
            }
            QCOMPARE(seen, commits);
        } else {
            // Somewhere inside the load's own time.
            const qint64 at = m_CleanLoadMs / 10
                + qint64(QRandomGenerator::global()->bounded(int(qMax<qint64>(1, m_CleanLoadMs * 7 / 10))));
            probe.waitForFinished(int(at));
        }
        const bool finishedAlone = probe.state() != QProcess::Running;
        if (!finishedAlone) {
            probe.kill();
            QVERIFY(probe.waitForFinished(30000));
        }

        int exitCode = -1;
        const QStringList check = runProbe(db, QStringLiteral("check"), &exitCode);
        QVERIFY2(check.contains(QStringLiteral("INTEGRITY ok")), qPrintable(check.mid(0, 3).join('\n')));

        // A load that ended before the kill is no crash case, nor is one
        // killed after it had removed its mark but before the process
        // exited: its rows are those of a clean load.
        if (finishedAlone || rows(check) == m_CleanLoad)
            return;
        const QStringList after = runProbe(db, loadAgain ? QStringLiteral("load") : QStringLiteral("cleanup"), &exitCode);
        QVERIFY2(exitCode == 0, qPrintable(after.join('\n')));
        const QStringList result = rows(runProbe(db, QStringLiteral("check")));
        QCOMPARE(result, loadAgain ? m_CleanLoad : m_PreLoad);
    }

    // Killed at the end of a load: inside the one transaction that removes
    // the mark and records the completed load, or just after its commit.
    void killedAtTheEndOfTheLoad_data()
    {
        QTest::addColumn<int>("point");
        QTest::newRow("inside the end's transaction: loaded once more") << 1;
        QTest::newRow("after the end committed: complete, never loaded again") << 2;
    }

    void killedAtTheEndOfTheLoad()
    {
        QFETCH(int, point);
        const QString db = freshCopy();
        QVERIFY(!db.isEmpty());
        QStringList args = probeArgs(db, QStringLiteral("load-end"));
        args << QStringLiteral("CRASHSNAP") << QString::number(point);
        QMap<QByteArray, QByteArray> facts;
        QString error;
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("snapshotloadprobe"), args, m_Copies.path(), facts, &error, 300000),
            qPrintable(error));
        const QStringList check = runProbe(db, QStringLiteral("check"));
        QVERIFY2(check.contains(QStringLiteral("INTEGRITY ok")), qPrintable(check.mid(0, 3).join('\n')));
        const QStringList killed = rows(check);
        const QRegularExpression mark(QStringLiteral("^ROW meta: snapshot-load-mark\\|"));
        const QString loaded = QStringLiteral("ROW meta: snapshot-loaded|CRASHSNAP|0");
        QVERIFY(m_CleanLoad.contains(loaded));
        if (point == 2) {
            // The join road finds the record and ends its phase with these
            // rows: they are one clean load's.
            QVERIFY(killed.filter(mark).isEmpty());
            QCOMPARE(killed, m_CleanLoad);
            return;
        }
        // Nothing of the end committed: the mark still names the load's
        // rows and nothing claims the load completed, so the next run
        // removes them by the mark and loads once more, without duplicates.
        QCOMPARE(killed.filter(mark).size(), 1);
        QVERIFY(!killed.contains(loaded));
        int exitCode = -1;
        const QStringList again = runProbe(db, QStringLiteral("load"), &exitCode);
        QVERIFY2(exitCode == 0, qPrintable(again.join('\n')));
        QCOMPARE(rows(runProbe(db, QStringLiteral("check"))), m_CleanLoad);
    }
};

KM_TEST_MAIN(TestSnapshotLoadCrash)
#include "tst_loadcrash.moc"
