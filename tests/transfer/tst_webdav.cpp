#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "transfer/DAV2.h"
#include "transfer/HTTPImpl.h"
#include "transfer/ParallelBlobTransfers.h"
#include "transfer/Transfer.h"
#include "db/TransferUrl.h"
#include "support/ApacheDavHarness.h"
#include "support/TestMain.h"

namespace {

const char kWebdavUser[] = "dora";
const char kWebdavPassword[] = "s3cret";
// Generous: the machine is loaded and a batch may take many requests.
const int kWebdavDeadline = 180000;

// A global ID of 32 characters: the tag, then the number with leading zeros.
QString webdavBlobName(const QByteArray &tag, int i)
{
    return QString::fromLatin1(tag + QByteArray::number(i).rightJustified(32 - tag.size(), '0'));
}

// Bytes of a blob that differ from blob to blob.
QByteArray webdavBlobBytes(int i, int size)
{
    QByteArray bytes(size, '\0');
    quint32 x = 2654435761u * quint32(i + 1);
    for (int k = 0; k < size; ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[k] = char(x & 0xff);
    }
    return bytes;
}

QByteArray webdavReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// Blob transfers of one WebDAV Space running at once (the lanes of the
// upload road) against a real Apache.
class TestWebdav : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    CApacheDavHarness *m_Dav = nullptr;
    int m_Serial = 0;

    QString local(const QString &path) const { return m_Dav->root() + path; }

    // A new Space folder on the server (with its "log" and "data" folders)
    // and its URL.
    CTransferUrl newSpace()
    {
        const QString name = QStringLiteral("space%1").arg(++m_Serial);
        CDAV2 protocol(nullptr, 5);
        QSignalSpy finished(&protocol, &ATransferProtocol::doRequestFinished);
        protocol.createSpace(0, CTransferUrl::fromEncoded(m_Dav->url(QStringLiteral("/")).toUtf8()), 0, QString(),
            name, 0, QString(), QString(), QString(), QString(), 0, false);
        if (finished.isEmpty() && !finished.wait(kWebdavDeadline))
            return CTransferUrl();
        if (finished.first().first().value<ATransfer>().hasError())
            return CTransferUrl();
        return protocol.getCreateSpaceNewUrl();
    }
    // `count` blob files of `size` bytes each in a folder of their own;
    // `seed` makes the bytes differ from those of another call.
    QList<CParallelBlobTransfers::CJob> makeJobs(const QByteArray &tag, int count, int size, int seed = 0)
    {
        const QString folder = m_Root.filePath(QString::fromLatin1(tag) + QString::number(++m_Serial));
        QDir().mkpath(folder);
        QList<CParallelBlobTransfers::CJob> jobs;
        for (int i = 0; i < count; ++i) {
            CParallelBlobTransfers::CJob job;
            job.name = webdavBlobName(tag, i);
            job.path = CPath(folder + QLatin1Char('/') + job.name);
            QFile file(job.path.absolutePathAndName());
            if (!file.open(QIODevice::WriteOnly) || file.write(webdavBlobBytes(seed + i, size)) != size)
                return {};
            jobs << job;
        }
        return jobs;
    }
    // A download job for each blob of `uploads`, into a new folder `into`.
    QList<CParallelBlobTransfers::CJob> downloadJobs(const QList<CParallelBlobTransfers::CJob> &uploads, QString *into)
    {
        *into = m_Root.filePath(QStringLiteral("back%1").arg(++m_Serial));
        if (!QDir().mkpath(*into))
            return {};
        QList<CParallelBlobTransfers::CJob> downloads;
        for (const CParallelBlobTransfers::CJob &upload : uploads) {
            CParallelBlobTransfers::CJob job;
            job.direction = CParallelBlobTransfers::CJob::Download;
            job.name = upload.name;
            job.path = CPath(*into);
            downloads << job;
        }
        return downloads;
    }
    static CParallelBlobTransfers::ProtocolFactory factory()
    {
        return [](QObject *owner) -> ATransferProtocol * { return new CDAV2(owner, 5); };
    }
    // Runs a batch to its end.
    static bool runBatch(CParallelBlobTransfers &lanes, const QList<CParallelBlobTransfers::CJob> &jobs)
    {
        QSignalSpy finished(&lanes, &CParallelBlobTransfers::finished);
        if (!lanes.start(jobs))
            return false;
        return finished.wait(kWebdavDeadline) && finished.size() == 1;
    }
    // The requests Apache answered below a folder, "<method> <path> <status>".
    QStringList requestsBelow(const QString &folder) const
    {
        QStringList below;
        for (const QString &line : m_Dav->requests()) {
            if (line.section(QLatin1Char(' '), 1, 1).startsWith(folder))
                below.append(line);
        }
        return below;
    }

    // The blob requests below a Space's data folder, "<method> <status>",
    // without the folder's own MKCOL and the password challenges. Apache
    // logs a request after it has answered it, so callers wait for the
    // lines they expect.
    QStringList dataMethods(const QString &folder) const
    {
        QStringList methods;
        for (const QString &line : requestsBelow(folder + QStringLiteral("data/"))) {
            if (!line.endsWith(QLatin1String(" 401")) && !line.startsWith(QLatin1String("MKCOL ")))
                methods << line.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ') + line.section(QLatin1Char(' '), 2);
        }
        return methods;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
        CSwitchBoard::instance();
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);

        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2-bin and apache2-utils are needed");
        m_Dav = new CApacheDavHarness(QString::fromLatin1(kWebdavUser), QString::fromLatin1(kWebdavPassword));
        QVERIFY2(m_Dav->start(), qPrintable(m_Dav->log()));
    }

    void cleanupTestCase()
    {
        delete m_Dav;
        m_Dav = nullptr;
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    void defaultIsFourLanes()
    {
        QCOMPARE(CParallelBlobTransfers::configuredParallelTransfers(), 4);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::WEBDAV_PARALLEL_TRANSFERS, 1));
        QCOMPARE(CParallelBlobTransfers::configuredParallelTransfers(), 1);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::WEBDAV_PARALLEL_TRANSFERS, 0));
        QCOMPARE(CParallelBlobTransfers::configuredParallelTransfers(), 1);
        CKernel::sSettings()->removeSetting(CSetting::WEBDAV_PARALLEL_TRANSFERS);
        QCOMPARE(CParallelBlobTransfers::configuredParallelTransfers(), 4);
    }

    // Every blob arrives whole, each costs one PUT and nothing else, and the
    // lanes keep their connections.
    void blobsArriveComplete_data()
    {
        QTest::addColumn<int>("parallel");
        QTest::newRow("one after the other") << 1;
        QTest::newRow("four lanes") << 4;
    }
    void blobsArriveComplete()
    {
        QFETCH(int, parallel);
        const CTransferUrl space = newSpace();
        QVERIFY2(!space.isEmpty(), qPrintable(m_Dav->log()));
        const QString folder = space.getUrl().path();
        const QList<CParallelBlobTransfers::CJob> jobs = makeJobs("BLOB", 200, 1500);
        QCOMPARE(jobs.size(), 200);
        const int connectionsBefore = m_Dav->connectionsOpened();
        CParallelBlobTransfers lanes(factory(), parallel, space, 0);
        QSignalSpy progress(&lanes, &CParallelBlobTransfers::progress);
        QVERIFY(runBatch(lanes, jobs));
        QCOMPARE(lanes.jobs().size(), 200);
        for (const CParallelBlobTransfers::CJob &job : lanes.jobs()) {
            QVERIFY2(job.succeeded(), qPrintable(job.name));
            QCOMPARE(webdavReadFile(local(folder + QStringLiteral("data/") + job.name)),
                webdavReadFile(job.path.absolutePathAndName()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(dataMethods(folder),
            QStringList(QVector<QString>(200, QStringLiteral("PUT 201")).toList()), kWebdavDeadline);
        // Kept alive: a few connections carry all 200 requests.
        QVERIFY2(m_Dav->connectionsOpened() - connectionsBefore <= parallel + 4,
            qPrintable(QString::number(m_Dav->connectionsOpened() - connectionsBefore)));
        QVERIFY(!progress.isEmpty());
    }

    // A blob whose PUT is refused (a folder stands in its place) fails alone;
    // the others are stored, and it goes through once the obstacle is gone.
    void failedBlobFailsAlone()
    {
        const CTransferUrl space = newSpace();
        QVERIFY2(!space.isEmpty(), qPrintable(m_Dav->log()));
        const QString folder = space.getUrl().path();
        const QList<CParallelBlobTransfers::CJob> jobs = makeJobs("FAIL", 12, 800);
        QCOMPARE(jobs.size(), 12);
        const QString blocked = local(folder + QStringLiteral("data/") + jobs.at(5).name);
        QVERIFY(QDir().mkpath(blocked + QStringLiteral("/inside")));
        m_Dav->handOver(local(folder));
        CParallelBlobTransfers lanes(factory(), 4, space, 0);
        QVERIFY(runBatch(lanes, jobs));
        for (int i = 0; i < lanes.jobs().size(); ++i) {
            const CParallelBlobTransfers::CJob &job = lanes.jobs().at(i);
            QVERIFY(job.ended);
            QCOMPARE(job.succeeded(), i != 5);
            if (i != 5)
                QCOMPARE(webdavReadFile(local(folder + QStringLiteral("data/") + job.name)),
                    webdavReadFile(job.path.absolutePathAndName()));
        }
        QVERIFY(QFileInfo(blocked).isDir());

        // The retry of the failed one alone.
        QVERIFY(QDir(blocked).removeRecursively());
        QVERIFY(runBatch(lanes, {jobs.at(5)}));
        QVERIFY(lanes.jobs().first().succeeded());
        QCOMPARE(webdavReadFile(blocked), webdavReadFile(jobs.at(5).path.absolutePathAndName()));
    }

    // A large blob goes over the HTTP engine's own connection, not through
    // Qt's HTTP thread: it arrives whole with one stored PUT and its progress
    // reaches its size. Aborted at its first progress report, it counts as
    // not stored and nothing is left under its name.
    void largeBlob_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::newRow("whole") << false;
        QTest::newRow("aborted mid-way") << true;
    }
    void largeBlob()
    {
        QFETCH(bool, abort);
        const int size = 40 * 1024 * 1024;
        const CTransferUrl space = newSpace();
        QVERIFY2(!space.isEmpty(), qPrintable(m_Dav->log()));
        const QString folder = space.getUrl().path();
        const QList<CParallelBlobTransfers::CJob> jobs = makeJobs("LARGE", 1, size);
        QCOMPARE(jobs.size(), 1);
        CParallelBlobTransfers lanes(factory(), 1, space, 0);
        qint64 most = 0;
        qint64 total = 0;
        bool aborted = false;
        connect(&lanes, &CParallelBlobTransfers::progress, &lanes, [&](int, qint64 done, qint64 all) {
            most = qMax(most, done);
            total = qMax(total, all);
            if (abort && !aborted && done > 0) {
                aborted = true;
                lanes.abort();
            }
        });
        QVERIFY(runBatch(lanes, jobs));
        const CParallelBlobTransfers::CJob &job = lanes.jobs().first();
        QVERIFY(job.ended);
        const QString stored = local(folder + QStringLiteral("data/") + job.name);
        if (abort) {
            const QStringList methods = dataMethods(folder);
            QVERIFY(aborted);
            QVERIFY(!job.succeeded());
            QVERIFY2(most < size, qPrintable(QString::number(most)));
            QVERIFY(!QFileInfo::exists(stored));
            QVERIFY2(!methods.contains(QStringLiteral("PUT 201")), qPrintable(methods.join(QLatin1Char(','))));
        } else {
            QVERIFY2(job.succeeded(), qPrintable(job.result.getText()));
            QCOMPARE(most, qint64(size));
            QCOMPARE(total, qint64(size));
            QVERIFY(webdavReadFile(stored) == webdavReadFile(job.path.absolutePathAndName()));
            // The first large PUT of the process to the server learns its
            // scheme from a challenge; every later one carries Basic at once.
            const QStringList once {QStringLiteral("PUT 201")};
            const QStringList learnt {QStringLiteral("PUT 401"), QStringLiteral("PUT 201")};
            QTRY_VERIFY_WITH_TIMEOUT(dataMethods(folder) == once || dataMethods(folder) == learnt, kWebdavDeadline);
            QVERIFY2(dataMethods(folder) == once || dataMethods(folder) == learnt,
                qPrintable(dataMethods(folder).join(QLatin1Char(','))));
        }
    }

    // A large blob the server refuses (a folder stands in its place, or the
    // password is wrong) fails and is not stored, with the same outcome a
    // small blob gets through Qt's client for the same refusal.
    void largeBlobRefused_data()
    {
        QTest::addColumn<bool>("wrongPassword");
        QTest::newRow("folder in its place") << false;
        QTest::newRow("wrong password") << true;
    }
    void largeBlobRefused()
    {
        QFETCH(bool, wrongPassword);
        CTransferUrl space = newSpace();
        QVERIFY2(!space.isEmpty(), qPrintable(m_Dav->log()));
        const QString folder = space.getUrl().path();
        const QList<CParallelBlobTransfers::CJob> small = makeJobs("REFS", 1, 1024);
        const QList<CParallelBlobTransfers::CJob> large = makeJobs("REFL", 1, 9 * 1024 * 1024);
        QCOMPARE(small.size() + large.size(), 2);
        if (wrongPassword) {
            space.setPassword(QStringLiteral("wrong"));
            // Qt's manager would answer with the right password it cached
            // while the Space was made: a fresh one knows none.
            CHTTPImpl::releaseThreadNAM();
        } else {
            for (const CParallelBlobTransfers::CJob &job : small + large)
                QVERIFY(QDir().mkpath(local(folder + QStringLiteral("data/") + job.name + QStringLiteral("/inside"))));
            m_Dav->handOver(local(folder));
        }
        QList<ATransfer> results;
        for (const QList<CParallelBlobTransfers::CJob> &jobs : {small, large}) {
            CParallelBlobTransfers lanes(factory(), 1, space, 0);
            QVERIFY(runBatch(lanes, jobs));
            const CParallelBlobTransfers::CJob &job = lanes.jobs().first();
            QVERIFY(job.ended);
            QVERIFY(!job.succeeded());
            const QString stored = local(folder + QStringLiteral("data/") + job.name);
            QVERIFY(!QFileInfo(stored).isFile());
            results << job.result;
        }
        const CHTTPImpl::CStatus viaQt = results.first().getStatus();
        const CHTTPImpl::CStatus own = results.last().getStatus();
        QCOMPARE(own.getHttpStatusCode(), viaQt.getHttpStatusCode());
        QCOMPARE(own.error(), viaQt.error());
        QCOMPARE(results.last().hasError(), results.first().hasError());
        if (wrongPassword)
            QCOMPARE(own.getHttpStatusCode(), 401);
        const QStringList methods = dataMethods(folder);
        QVERIFY2(!methods.contains(QStringLiteral("PUT 201")) && !methods.contains(QStringLiteral("PUT 204")),
            qPrintable(methods.join(QLatin1Char(','))));
    }

    // An abort while the lanes run stops them all: every job ends, the ones
    // not started are cancelled, and a job counts as stored only when the
    // server holds it whole.
    void abortStopsEveryLane()
    {
        const CTransferUrl space = newSpace();
        QVERIFY2(!space.isEmpty(), qPrintable(m_Dav->log()));
        const QString folder = space.getUrl().path();
        const QList<CParallelBlobTransfers::CJob> jobs = makeJobs("STOP", 24, 2 * 1024 * 1024);
        QCOMPARE(jobs.size(), 24);
        CParallelBlobTransfers lanes(factory(), 4, space, 0);
        QSignalSpy finished(&lanes, &CParallelBlobTransfers::finished);
        bool aborted = false;
        connect(&lanes, &CParallelBlobTransfers::progress, &lanes, [&](int, qint64 done, qint64) {
            if (!aborted && done > 0) {
                aborted = true;
                lanes.abort();
            }
        });
        QVERIFY(lanes.start(jobs));
        QVERIFY(finished.wait(kWebdavDeadline));
        QVERIFY(aborted);
        QCOMPARE(finished.size(), 1);
        QVERIFY(!lanes.isRunning());
        int stored = 0;
        for (const CParallelBlobTransfers::CJob &job : lanes.jobs()) {
            QVERIFY(job.ended);
            if (job.succeeded()) {
                ++stored;
                QCOMPARE(webdavReadFile(local(folder + QStringLiteral("data/") + job.name)),
                    webdavReadFile(job.path.absolutePathAndName()));
            }
        }
        // At most the four running ones could still have got through.
        QVERIFY2(stored <= 4, qPrintable(QString::number(stored)));
        // A later batch on the same lanes runs normally.
        QVERIFY(runBatch(lanes, jobs.mid(0, 2)));
        QVERIFY(lanes.jobs().at(0).succeeded() && lanes.jobs().at(1).succeeded());
    }

    // Round after round, a batch starts on lanes the moment their last batch
    // ended by an abort: each of its blobs arrives whole under its own name
    // (or comes back whole), whatever the aborted transfers still had going.
    void batchAfterAbortRunsWhole_data()
    {
        QTest::addColumn<bool>("download");
        QTest::newRow("uploads") << false;
        QTest::newRow("downloads") << true;
    }
    void batchAfterAbortRunsWhole()
    {
        QFETCH(bool, download);
        const int rounds = 12;
        const int size = 2 * 1024 * 1024;
        const CTransferUrl space = newSpace();
        QVERIFY2(!space.isEmpty(), qPrintable(m_Dav->log()));
        const QString folder = space.getUrl().path();
        CParallelBlobTransfers lanes(factory(), 4, space, 0);
        bool armed = false;
        connect(&lanes, &CParallelBlobTransfers::progress, &lanes, [&](int, qint64 done, qint64) {
            if (armed && done > 0) {
                armed = false;
                lanes.abort();
            }
        });
        // What the download rounds fetch.
        const QList<CParallelBlobTransfers::CJob> kept = makeJobs("KEPT", 4, size, 1000);
        QCOMPARE(kept.size(), 4);
        if (download) {
            QVERIFY(runBatch(lanes, kept));
            for (const CParallelBlobTransfers::CJob &job : lanes.jobs())
                QVERIFY2(job.succeeded(), qPrintable(job.result.getText()));
        }
        for (int round = 0; round < rounds; ++round) {
            const QByteArray tag = QByteArrayLiteral("ROUND") + char('A' + round);
            armed = true;
            QVERIFY(runBatch(lanes, makeJobs(tag + 'X', 8, size, 100 * round)));
            QVERIFY2(!armed, "the batch ended before any progress");
            QList<CParallelBlobTransfers::CJob> next;
            QString into;
            if (download)
                next = downloadJobs(kept, &into);
            else
                next = makeJobs(tag + 'Y', 4, size, 100 * round + 50);
            QCOMPARE(next.size(), 4);
            QVERIFY(runBatch(lanes, next));
            for (int i = 0; i < lanes.jobs().size(); ++i) {
                const CParallelBlobTransfers::CJob &job = lanes.jobs().at(i);
                const QString where = QStringLiteral("round %1, %2: ").arg(round).arg(job.name);
                QVERIFY2(job.succeeded(), qPrintable(where + job.result.getText()));
                const QString arrived = download ? into + QLatin1Char('/') + job.name
                                                 : local(folder + QStringLiteral("data/") + job.name);
                const QString sent
                    = (download ? kept.at(i).path : job.path).absolutePathAndName();
                QVERIFY2(webdavReadFile(arrived) == webdavReadFile(sent), qPrintable(where + QStringLiteral("bytes differ")));
            }
        }
    }

    // Downloads run on the lanes the same way: every blob comes back whole
    // with one GET, a missing one fails alone.
    void blobsComeBackWhole()
    {
        const CTransferUrl space = newSpace();
        QVERIFY2(!space.isEmpty(), qPrintable(m_Dav->log()));
        const QString folder = space.getUrl().path();
        const QList<CParallelBlobTransfers::CJob> uploads = makeJobs("BACK", 40, 3000);
        QCOMPARE(uploads.size(), 40);
        CParallelBlobTransfers lanes(factory(), 4, space, 0);
        QVERIFY(runBatch(lanes, uploads));
        QString into;
        QList<CParallelBlobTransfers::CJob> downloads = downloadJobs(uploads, &into);
        QCOMPARE(downloads.size(), 40);
        CParallelBlobTransfers::CJob missing = downloads.first();
        missing.name = webdavBlobName("GONE", 1);
        downloads.insert(7, missing);
        const int before = requestsBelow(folder + QStringLiteral("data/")).size();
        QVERIFY(runBatch(lanes, downloads));
        for (int i = 0; i < lanes.jobs().size(); ++i) {
            const CParallelBlobTransfers::CJob &job = lanes.jobs().at(i);
            QCOMPARE(job.succeeded(), i != 7);
            if (i != 7)
                QCOMPARE(webdavReadFile(into + QLatin1Char('/') + job.name),
                    webdavReadFile(uploads.at(i < 7 ? i : i - 1).path.absolutePathAndName()));
        }
        QVERIFY(lanes.jobs().at(7).result.isResourceNotFound());
        int gets = 0;
        for (const QString &line : requestsBelow(folder + QStringLiteral("data/")).mid(before)) {
            if (!line.endsWith(QLatin1String(" 401")))
                ++gets;
        }
        QVERIFY2(gets <= 41 + 4, qPrintable(QString::number(gets)));
    }

    void emptyBatchFinishes()
    {
        CParallelBlobTransfers lanes(factory(), 4, CTransferUrl(), 0);
        QVERIFY(runBatch(lanes, {}));
        QVERIFY(lanes.jobs().isEmpty());
    }
};

KM_TEST_MAIN(TestWebdav)
#include "tst_webdav.moc"
