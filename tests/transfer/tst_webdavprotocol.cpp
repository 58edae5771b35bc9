/*
 * Runs the DAV protocol against a real Apache server, and its listing parser and slot choice
 * against prepared replies. One Apache serves the whole run, while each test takes a folder of its
 * own on it and a new Space fixture. Most tests put files straight into the server's root or start
 * a protocol call, wait for its report through webdavprotocolRun(), and then look at the result,
 * the files on disk, the requests Apache logged and the stored log position. Messages that a read
 * delivers end up in a recording sink, which has to exist before the read begins.
 */
#include <QtTest>

#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include "core/Space.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "transfer/DAV2.h"
#include "transfer/KM2Protocol.h"
#include "transfer/Transfer.h"
#include "db/TransferPath.h"
#include "db/TransferUrl.h"
#include "transfer/WebDAV2.h"
#include "support/ApacheDavHarness.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/RecordingMessageSink.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

const char kWebdavprotocolUser[] = "carol";
// The ':' and '/' have a meaning of their own in a URL, so the password has to be percent-encoded
// there and decoded again before it is used to log in.
const char kWebdavprotocolPassword[] = "pa:ss/w0rd";
// Waits between passes of the engine: a few milliseconds instead of seconds.
const int kWebdavprotocolSleepBase = 5;
// The log that the helpers below read and write. Snapshot messages have another type and another
// folder.
const CTransferTypes::Type kWebdavprotocolLog = CTransferTypes::DB_TRANSFERIN_MESSAGE;
// Generous: the machine is loaded and a run may take several requests.
const int kWebdavprotocolDeadline = 120000;

// Runs one operation of `protocol` to its report; the report must come
// exactly once.
template<class TCall>
ATransfer webdavprotocolRun(CDAV2 &protocol, TCall call, int *reports = nullptr)
{
    // The spy has to exist before the call, because a refused job may report before `call`
    // returns. For the same reason the wait is skipped once a report is there; it would look for a
    // second one.
    QSignalSpy finished(&protocol, &ATransferProtocol::doRequestFinished);
    call();
    if (finished.isEmpty())
        finished.wait(kWebdavprotocolDeadline);
    if (reports)
        *reports = finished.size();
    // Without a report the caller gets a made-up failure with the job eNoJob, so its checks fail
    // with a readable text instead of reading from an empty spy.
    if (finished.isEmpty())
        return ATransfer::makeProtocolError(false, ATransfer::eNoJob, ATransfer::eProtocolNoData,
            CHTTPImpl::CStatus(QNetworkReply::TimeoutError, 0, QStringLiteral("no report")));
    return finished.first().first().value<ATransfer>();
}

// A global ID of 32 characters from a short tag.
QByteArray webdavprotocolID(const QByteArray &tag)
{
    // Pads with '0' on the right and cuts at 32 characters: "GOOD1" becomes GOOD1 and 27 zeros.
    // Tags that differ in trailing zeros alone give the same ID, as "LEFT1" and "LEFT10" do, so
    // counters appended to a tag have to stay below ten.
    return tag.leftJustified(32, '0', true);
}

// A file that cannot be opened gives a marker text rather than an empty array, so it cannot be
// mistaken for an empty file.
QByteArray webdavprotocolReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// `position` runs on across pages: 4 with a page size of 3 means message 1 of page 1.
ATransferProtocol::CLogPosPtr webdavprotocolPos(qint64 position, qint64 pageSize)
{
    return ATransferProtocol::CLogPosPtr(new CDAV2::CDAVLogPos(position, pageSize));
}

QString webdavprotocolResult(const ATransfer &result)
{
    QString text;
    // The temporary QDebug is destroyed at the end of this statement, which writes its text out
    // before the return.
    QDebug(&text) << result;
    return text;
}

// A multistatus reply of `hrefs`, each response with the sizes given for
// it ("-" for none).
QByteArray webdavprotocolMultistatus(const QStringList &hrefs, const QStringList &sizes = QStringList())
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";
    for (int i = 0; i < hrefs.size(); ++i) {
        body += "<D:response><D:href>" + hrefs.at(i).toUtf8() + "</D:href><D:propstat><D:prop>";
        // value() also gives "-" when `sizes` is shorter than `hrefs`, so a caller without
        // interest in sizes can leave the list out.
        if (sizes.value(i, QStringLiteral("-")) != QLatin1String("-"))
            body += "<D:getcontentlength>" + sizes.at(i).toUtf8() + "</D:getcontentlength>";
        body += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    }
    return body + "</D:multistatus>";
}

} // namespace

// The order of the special slots matters: initTestCase() starts the settings and Apache once,
// init() and cleanup() then frame every test and every data row, and cleanupTestCase() stops the
// server. Files on the server stay in place between tests, so tests keep apart by their folder
// names.
class TestWebdavProtocol : public QObject
{
    Q_OBJECT

private:
    // Holds the home and program folders of the run and removes them when the test object goes.
    QTemporaryDir m_Root;
    // Owned here: made in initTestCase() and deleted in cleanupTestCase().
    CApacheDavHarness *m_Dav = nullptr;
    // Made anew for each test, so Spaces added by one test are unknown to the next.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Counts up over the whole run and is not reset in init(); otherwise two tests would share a
    // folder on the server.
    int m_Serial = 0;

    CTransferUrl davUrl(const QString &path) const { return CTransferUrl::fromEncoded(m_Dav->url(path).toUtf8()); }
    // Maps a path on the server to the file behind it, so that a test can check a result without
    // another request.
    QString local(const QString &path) const { return m_Dav->root() + path; }
    // A path with a slash at its end makes a folder, any other a file with its parent folders. A
    // failed check in here marks the test as failed but returns from this helper alone; the
    // calling test runs on.
    void makeLocal(const QString &path, const QByteArray &content = QByteArray())
    {
        if (path.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(local(path)));
        } else {
            QVERIFY(QDir().mkpath(QFileInfo(local(path)).absolutePath()));
            QFile file(local(path));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(content) == content.size());
        }
        // Done for the whole root and not for the one file, since mkpath() may have made several
        // folders above it.
        m_Dav->handOver(m_Dav->root());
    }
    // A folder of its own on the server for each test.
    QString freshFolder() { return QStringLiteral("/s%1").arg(++m_Serial); }

    // A Space kept in `folder` of the server, with its log page size and
    // message position.
    QSharedPointer<CSpace> addSpace(const QString &folder, quint32 pageSize, const QString &position)
    {
        CSpaceFixture::SpaceOptions options;
        // Drops the slash in front: "/s3" becomes the name "s3".
        options.name = folder.mid(1);
        options.url = m_Dav->url(folder);
        // The page size belongs to the Space, because a position text says nothing about pages:
        // "38" means message 8 of page 3 only with pages of 10.
        options.columns.insert(QStringLiteral("LogPageSize"), pageSize);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        // A fixture that could not add the Space gives a null pointer. It is passed on, and the
        // tests check it before they use it.
        if (space)
            space->setLogPosition(kWebdavprotocolLog, position, true, nullptr);
        return space;
    }
    static QString positionOf(const QSharedPointer<CSpace> &space)
    {
        // A Space without a position gives an empty text, which differs from "0", the start of the
        // log.
        const ATransferProtocol::CLogPosPtr position = space->getLogPosition(kWebdavprotocolLog);
        return position ? position->toString() : QString();
    }
    // Reads from the Space's position on.
    ATransfer read(CDAV2 &protocol, const QSharedPointer<CSpace> &space)
    {
        return webdavprotocolRun(protocol, [&]() {
            // The position is fetched from the Space at each call, so a second read goes on where
            // the first one left the Space.
            protocol.getLog(space, space->getSpaceURL(), space->getLogPosition(kWebdavprotocolLog), CPath(),
                kWebdavprotocolLog);
        });
    }
    // `position` is where the search for a slot starts and not where the message must land. Taken
    // slots are passed over, so the tests look at the files to see the slot that was used.
    ATransfer write(CDAV2 &protocol, const CTransferUrl &url, const QByteArray &id, const QByteArray &data,
        const ATransferProtocol::CLogPosPtr &position)
    {
        return webdavprotocolRun(
            protocol, [&]() { protocol.putLog(id, data, url, position, kWebdavprotocolLog); });
    }
    // The requests Apache answered below a folder, "<method> <path> <status>".
    QStringList requestsBelow(const QString &folder) const
    {
        QStringList below;
        for (const QString &line : m_Dav->requests()) {
            // The slash after the folder name keeps /s1 apart from /s12.
            if (line.section(QLatin1Char(' '), 1, 1).startsWith(folder + QLatin1Char('/')))
                below.append(line);
        }
        return below;
    }
    // The message files below a Space folder: "<page>L/<message>M" and any
    // other file name as it is.
    QStringList logFiles(const QString &folder) const
    {
        QStringList names;
        const QString base = local(folder + QStringLiteral("/log/"));
        QDirIterator it(base, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            names.append(it.next().mid(base.size()));
        // QDirIterator promises no order. The sort goes by text, so "10M" would stand before "2M";
        // the expected lists hold for pages of up to ten messages.
        names.sort();
        return names;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // The program folder is set before the settings are initialised, and the home folder is
        // given to them as an option. Both lie in the temporary directory.
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
        CSwitchBoard::instance();

        // A failed check in initTestCase() keeps QtTest from running any test function, so a
        // machine without Apache shows up as a failure and not as a row of skipped tests.
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2-bin and apache2-utils are needed");
        m_Dav = new CApacheDavHarness(
            QString::fromLatin1(kWebdavprotocolUser), QString::fromLatin1(kWebdavprotocolPassword));
        // Apache's own log becomes the failure text, as the reason for a failed start is found
        // there.
        QVERIFY2(m_Dav->start(), qPrintable(m_Dav->log()));
    }

    void cleanupTestCase()
    {
        // Also runs after an initTestCase() that stopped early; the pointer is then still null,
        // which delete accepts.
        delete m_Dav;
        m_Dav = nullptr;
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    void init()
    {
        // The PIN object is a singleton that outlives the tests, so its state is put back before
        // the fixture is built on it.
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        // The reverse of init(): the fixture goes while the PIN state it was built with still
        // stands.
        m_Fixture.reset();
        CSuperPIN::instance()->resetForTesting();
    }

    // ---- Positions and URLs -------------------------------------------------------

    void positionFromNumber_data()
    {
        QTest::addColumn<qint64>("number");
        QTest::addColumn<qint64>("pageSize");
        QTest::addColumn<qint64>("page");
        QTest::addColumn<qint64>("message");
        QTest::addColumn<QString>("text");
        // 38 / 10 gives page 3, and the remainder 8 is the message in it.
        QTest::newRow("38 in pages of 10") << qint64(38) << qint64(10) << qint64(3) << qint64(8) << "38";
        // A multiple of the page size is the first message of a new page and not the end of the
        // page before.
        QTest::newRow("40 in pages of 10") << qint64(40) << qint64(10) << qint64(4) << qint64(0) << "40";
        QTest::newRow("first") << qint64(0) << qint64(100) << qint64(0) << qint64(0) << "0";
        // With a page size of 0 there is nothing to divide by: the page is 0 and the whole number
        // stays in the message.
        QTest::newRow("no page size") << qint64(38) << qint64(0) << qint64(0) << qint64(38) << "38";
    }

    void positionFromNumber()
    {
        QFETCH(qint64, number);
        QFETCH(qint64, pageSize);
        QFETCH(qint64, page);
        QFETCH(qint64, message);
        QFETCH(QString, text);
        const CDAV2::CDAVLogPos fromNumber(number, pageSize);
        QCOMPARE(fromNumber.getPage(), page);
        QCOMPARE(fromNumber.getMessage(), message);
        QCOMPARE(fromNumber.getPageSize(), pageSize);
        QCOMPARE(fromNumber.toString(), text);
        // The text form gives the same position back.
        const CDAV2::CDAVLogPos fromText(text, pageSize);
        QCOMPARE(fromText.getPage(), page);
        QCOMPARE(fromText.getMessage(), message);
        QCOMPARE(fromText.getContinuousLogPosition(), number);
        // parseLogPosition takes the page size as its kind.
        CDAV2 protocol;
        // parseLogPosition() returns the general position type; the cast shows that the object
        // behind it is a DAV position.
        const QSharedPointer<CDAV2::CDAVLogPos> parsed
            = protocol.parseLogPosition(text, int(pageSize)).dynamicCast<CDAV2::CDAVLogPos>();
        QVERIFY(parsed);
        QCOMPARE(parsed->getPage(), page);
        QCOMPARE(parsed->getMessage(), message);
    }

    // A position made without values has -1 in all three fields, which cannot be confused with
    // position 0, the first message of the first page.
    void defaultPosition()
    {
        const CDAV2::CDAVLogPos position;
        QCOMPARE(position.getPage(), qint64(-1));
        QCOMPARE(position.getMessage(), qint64(-1));
        QCOMPARE(position.getPageSize(), qint64(-1));
        // Copies keep all three fields.
        const CDAV2::CDAVLogPos copy = CDAV2::CDAVLogPos(qint64(57), 10);
        QCOMPARE(copy.getPage(), qint64(5));
        QCOMPARE(copy.getMessage(), qint64(7));
        QCOMPARE(copy.getPageSize(), qint64(10));
    }

    void urls_data()
    {
        QTest::addColumn<QString>("space");
        QTest::addColumn<qint64>("position");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("logPath");
        QTest::addColumn<QString>("blobPath");
        // Position 38 with the page size 10 used in urls() becomes the path 3L/8M below the
        // Space's log folder.
        QTest::newRow("message log")
            << "/dav/Docs" << qint64(38) << int(CTransferTypes::DB_TRANSFERIN_MESSAGE) << "/dav/Docs/log/3L/8M"
            << "/dav/Docs/data/V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB";
        // A Space URL that ends in a slash must not lead to a double slash. The type alone
        // switches from the log to the snapshot folder.
        QTest::newRow("snapshot log, folder form")
            << "/dav/Docs/" << qint64(40) << int(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)
            << "/dav/Docs/snapshot/4L/0M" << "/dav/Docs/data/V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB";
    }

    void urls()
    {
        QFETCH(QString, space);
        QFETCH(qint64, position);
        QFETCH(int, type);
        QFETCH(QString, logPath);
        QFETCH(QString, blobPath);
        // No request is sent here, so the address does not have to be reachable. The user and
        // password in it must not end up in the path or the host.
        const CTransferUrl url = CTransferUrl::fromEncoded("dav://u:p@127.0.0.1:1" + space.toUtf8());
        const CTransferUrl log = CDAV2::createLogUrl(
            url, CDAV2::CDAVLogPos(position, 10), static_cast<CTransferTypes::Type>(type));
        QCOMPARE(log.getPath().toString(), logPath);
        QCOMPARE(log.getHost(), QStringLiteral("127.0.0.1"));
        QCOMPARE(log.logicalProtocol(), CTransferUrl::eDAV);
        CDAV2 protocol;
        const QString name = QStringLiteral("V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB");
        QCOMPARE(protocol.getBlobUrl(url, name, ATransferProtocol::eBlobData, 0).getPath().toString(), blobPath);
        // Both blob types share the data folder and give the same URL.
        QCOMPARE(protocol.getBlobUrl(url, name, ATransferProtocol::eBlobPublic, 0).getPath().toString(), blobPath);
        // Any other blob type tried here gives an empty URL instead of a path in the wrong place.
        QVERIFY(protocol.getBlobUrl(url, name, static_cast<ATransferProtocol::BlobType>(2), 0).isEmpty());
        QVERIFY(protocol.getBlobUrl(url, name, static_cast<ATransferProtocol::BlobType>(7), 0).isEmpty());
    }

    // With the default interval a device proposes a snapshot once 32 to 48
    // messages were added, according to its ID.
    void snapshotDecision_data()
    {
        QTest::addColumn<QByteArray>("deviceID");
        QTest::addColumn<qint64>("distance");
        // 40 + trunc((S mod 41 - 20) % of 40), S the sum of the bytes.
        QTest::newRow("sum 41: nearest") << QByteArray(")") << qint64(32);
        // '(' is 40, and 40 mod 41 is 40. 40 - 20 gives +20 percent of 40, which is 8, so the
        // distance is 48.
        QTest::newRow("sum 40: furthest") << QByteArray("(") << qint64(48);
        // 'A' is 65, and 65 mod 41 is 24. That gives 4 percent of 40, which is 1.6; it is cut to
        // 1, so the distance is 41.
        QTest::newRow("A") << QByteArray("A") << qint64(41);
        // The two bytes add up to 20, which leaves 0 percent, so the distance is the interval of
        // 40 itself.
        QTest::newRow("sum 20: the interval") << QByteArray("\x0A\x0A", 2) << qint64(40);
    }

    void snapshotDecision()
    {
        QFETCH(QByteArray, deviceID);
        QFETCH(qint64, distance);
        // Zero and a negative interval both stand for the default of 40.
        for (const qint64 interval : {qint64(0), qint64(-5)}) {
            // The distance itself is not enough, one message more is. Without a last snapshot the
            // count starts at 0.
            QVERIFY(!CDAV2::CDAVLogPos(distance, 10).shouldCreateSnapshot(deviceID, interval, {}));
            QVERIFY(CDAV2::CDAVLogPos(distance + 1, 10).shouldCreateSnapshot(deviceID, interval, {}));
            const ATransferProtocol::CLogPosPtr last = webdavprotocolPos(100, 10);
            // With a last snapshot at 100 the count starts there: for a distance of 32, position
            // 132 gives no snapshot and 133 does.
            QVERIFY(!CDAV2::CDAVLogPos(100 + distance, 10).shouldCreateSnapshot(deviceID, interval, last));
            QVERIFY(CDAV2::CDAVLogPos(101 + distance, 10).shouldCreateSnapshot(deviceID, interval, last));
        }
        CLogCapture log;
        // Without a device ID no distance can be derived. The answer is no even at position 1000,
        // and a failed condition is logged.
        QVERIFY(!CDAV2::CDAVLogPos(qint64(1000), 10).shouldCreateSnapshot(QByteArray(), 0, {}));
        QVERIFY(!log.assertConditions().isEmpty());
    }

    // ---- Log reads ----------------------------------------------------------------

    void readFromStoredPosition()
    {
        const QString folder = freshFolder();
        // Position 38 in pages of 10 is the file 3L/8M. Three messages follow from there, two on
        // page 3 and one on page 4.
        const QSharedPointer<CSpace> space = addSpace(folder, 10, QStringLiteral("38"));
        QVERIFY(space);
        // 3L/7M lies before the position and must not be read.
        makeLocal(folder + "/log/3L/7M", CDavLogMessage::serialize(webdavprotocolID("SEVEN"), "m7"));
        makeLocal(folder + "/log/3L/8M", CDavLogMessage::serialize(webdavprotocolID("EIGHT"), "m8"));
        makeLocal(folder + "/log/3L/9M", CDavLogMessage::serialize(webdavprotocolID("NINE"), "m9"));
        makeLocal(folder + "/log/4L/0M", CDavLogMessage::serialize(webdavprotocolID("FORTY"), "m40"));
        CRecordingMessageSink sink;
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        // A protocol that has not run a job yet does not count as finished.
        QVERIFY(!protocol.isRequestFinished());

        ATransfer result = read(protocol, space);
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(result.getJob(), ATransfer::eGetLog);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolNoError);
        QVERIFY(protocol.isRequestFinished());
        // One read ends with its page: 38 and 39 are delivered, while 40 on the next page has to
        // wait for another read.
        QCOMPARE(sink.m_Calls.size(), 2);
        QCOMPARE(sink.m_Calls.at(0).messageId, webdavprotocolID("EIGHT"));
        QCOMPARE(sink.m_Calls.at(0).data, QByteArray("m8"));
        QCOMPARE(sink.m_Calls.at(0).logPosition, QStringLiteral("38"));
        QCOMPARE(sink.m_Calls.at(0).nextLogPosition, QStringLiteral("39"));
        QCOMPARE(sink.m_Calls.at(1).messageId, webdavprotocolID("NINE"));
        QCOMPARE(sink.m_Calls.at(1).logPosition, QStringLiteral("39"));
        QCOMPARE(sink.m_Calls.at(1).nextLogPosition, QStringLiteral("40"));
        // The stored position is that of the next message to read, not of the last one read.
        QCOMPARE(positionOf(space), QStringLiteral("40"));
        QVERIFY(protocol.validMessagesFound());
        // A request is logged once it was answered: wait for the line.
        QTRY_VERIFY_WITH_TIMEOUT(requestsBelow(folder).contains("GET " + folder + "/log/3L/8M 200"), 60000);
        // Looked at after the line for 3L/8M has appeared. 3L/7M would have been asked for
        // earlier, so its line would be there by now.
        QVERIFY(!requestsBelow(folder).contains("GET " + folder + "/log/3L/7M 200"));

        // Position 40 is the first message of page 4.
        result = read(protocol, space);
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(sink.m_Calls.size(), 3);
        QCOMPARE(sink.m_Calls.at(2).messageId, webdavprotocolID("FORTY"));
        QCOMPARE(sink.m_Calls.at(2).logPosition, QStringLiteral("40"));
        QCOMPARE(positionOf(space), QStringLiteral("41"));
        QTRY_VERIFY_WITH_TIMEOUT(requestsBelow(folder).contains("GET " + folder + "/log/4L/0M 200"), 60000);
    }

    // A downloaded log page whose write or flush failed (a full disk) is
    // never read as the log: the WebDAV and KM2 reads both end through it.
    void logBufferReopen_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("writeFailed");
        QTest::addColumn<bool>("ready");
        QTest::newRow("written whole") << QString() << false << true;
        QTest::newRow("short write reported") << QString() << true << false;
        // /dev/full takes a write into the file object's buffer but refuses it once the buffer is
        // flushed, as a full disk does.
        QTest::newRow("flush fails (full disk)") << "/dev/full" << false << false;
    }

    void logBufferReopen()
    {
        QFETCH(QString, path);
        QFETCH(bool, writeFailed);
        QFETCH(bool, ready);
        QTemporaryFile temporary;
        std::unique_ptr<QFile> file;
        if (path.isEmpty()) {
            QVERIFY(temporary.open());
        } else {
            if (!QFileInfo::exists(path))
                QSKIP("no /dev/full on this machine");
            file.reset(new QFile(path));
            QVERIFY(file->open(QIODevice::ReadWrite));
        }
        // Both kinds of file go through the same steps from here on; the pointer owns nothing.
        QFile *buffer = path.isEmpty() ? &temporary : file.get();
        // Taken into the device's own buffer; the disk sees it at the flush.
        QCOMPARE(buffer->write("page"), qint64(4));
        // A short write noted by the caller is enough for a refusal, even if the flush itself
        // works.
        QCOMPARE(ATransferProtocol::reopenDownloadedLogBuffer(buffer, writeFailed), ready);
        if (ready)
            QCOMPARE(buffer->readAll(), QByteArray("page"));
    }

    // Position 12 is the file 1L/2M, which does not exist. The 404 is the normal end of a log, so
    // the read reports "not found" without an error and leaves the position where it was.
    void readWithoutFirstMessage()
    {
        const QString folder = freshFolder();
        const QSharedPointer<CSpace> space = addSpace(folder, 10, QStringLiteral("12"));
        QVERIFY(space);
        makeLocal(folder + "/log/1L/");
        // A later message without the first one is not reached.
        makeLocal(folder + "/log/1L/3M", CDavLogMessage::serialize(webdavprotocolID("LATER"), "m13"));
        CRecordingMessageSink sink;
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        int reports = 0;
        const ATransfer result = webdavprotocolRun(
            protocol,
            [&]() {
                protocol.getLog(space, space->getSpaceURL(), space->getLogPosition(kWebdavprotocolLog), CPath(),
                    kWebdavprotocolLog);
            },
            &reports);
        // The missing message must not lead to a second report, for example one for the listing
        // and one for the file.
        QCOMPARE(reports, 1);
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QVERIFY(result.isResourceNotFound());
        QCOMPARE(result.getStatus().getHttpStatusCode(), 404);
        QVERIFY(sink.m_Calls.isEmpty());
        QCOMPARE(positionOf(space), QStringLiteral("12"));
        QVERIFY(!protocol.validMessagesFound());
    }

    // Records written into the folder directly: good ones ("G"), damaged ones
    // ("J", no header) and one without an ID ("N").
    void damagedRecords_data()
    {
        QTest::addColumn<QString>("records");
        // Each entry is "position>next position" of a message that was delivered. In "GJG" the
        // record at 1 is skipped, which gives "0>1" and "2>3".
        QTest::addColumn<QStringList>("inserted");
        QTest::addColumn<QString>("position");
        QTest::addColumn<int>("protocolError");
        QTest::newRow("between good ones") << "GJG" << QStringList {"0>1", "2>3"} << "3"
                                           << int(ATransfer::eProtocolNoError);
        QTest::newRow("two between") << "GJJG" << QStringList {"0>1", "3>4"} << "4"
                                     << int(ATransfer::eProtocolNoError);
        // Damaged records with no good one after them are not passed: the position stays at 1
        // behind the last good message, so a later read starts at the junk again and can go on
        // once a good record follows.
        QTest::newRow("at the end") << "GJJ" << QStringList {"0>1"} << "1"
                                    << int(ATransfer::eProtocolJunkAtEndOfLog);
        QTest::newRow("first") << "JG" << QStringList {"1>2"} << "2" << int(ATransfer::eProtocolNoError);
        // With no good record at all the position does not move from 0.
        QTest::newRow("only junk") << "JJ" << QStringList() << "0" << int(ATransfer::eProtocolJunkAtEndOfLog);
        QTest::newRow("without ID between") << "GNG" << QStringList {"0>1", "2>3"} << "3"
                                            << int(ATransfer::eProtocolNoError);
    }

    void damagedRecords()
    {
        QFETCH(QString, records);
        QFETCH(QStringList, inserted);
        QFETCH(QString, position);
        QFETCH(int, protocolError);
        const QString folder = freshFolder();
        const QSharedPointer<CSpace> space = addSpace(folder, 10, QStringLiteral("0"));
        QVERIFY(space);
        for (int i = 0; i < records.size(); ++i) {
            QByteArray content;
            if (records.at(i) == QLatin1Char('G'))
                content = CDavLogMessage::serialize(webdavprotocolID("GOOD" + QByteArray::number(i)), "data");
            else if (records.at(i) == QLatin1Char('N'))
                content = "1.0,XX,;data without an ID";
            else
                content = "no header at all";
            makeLocal(folder + QStringLiteral("/log/0L/%1M").arg(i), content);
        }
        CRecordingMessageSink sink;
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        CLogCapture log;
        const ATransfer result = read(protocol, space);
        QCOMPARE(int(result.getProtocolError()), protocolError);
        QCOMPARE(result.getStatus().getMethod(), QStringLiteral("GET"));
        QStringList calls;
        for (const CRecordingMessageSink::Call &call : sink.m_Calls) {
            calls.append(call.logPosition + QLatin1Char('>') + call.nextLogPosition);
            // Each good record carries its own slot number in its ID. This shows that the position
            // reported for a message is the slot it was read from, also after skipped records.
            QCOMPARE(call.messageId, webdavprotocolID("GOOD" + call.logPosition.toLatin1()));
        }
        QCOMPARE(calls, inserted);
        QCOMPARE(positionOf(space), position);
        QVERIFY(log.contains(QStringLiteral("corrupt log at")));
        // The second line is logged exactly in the rows that end in junk; "corrupt log at" is
        // there in every row.
        QCOMPARE(log.contains(QStringLiteral("junk at end of log")),
            protocolError == int(ATransfer::eProtocolJunkAtEndOfLog));
    }

    void refusedInsertionStopsTheRead()
    {
        const QString folder = freshFolder();
        const QSharedPointer<CSpace> space = addSpace(folder, 10, QStringLiteral("0"));
        QVERIFY(space);
        makeLocal(folder + "/log/0L/0M", CDavLogMessage::serialize(webdavprotocolID("REFUSED"), "a"));
        makeLocal(folder + "/log/0L/1M", CDavLogMessage::serialize(webdavprotocolID("NEVER"), "b"));
        CRecordingMessageSink sink;
        // The sink refuses the first message. The read must stop there and keep the position at 0,
        // since going on to the second message would lose the first one for good.
        sink.m_Answer = false;
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        const ATransfer result = read(protocol, space);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolWritingDestination);
        QVERIFY(result.hasError());
        QCOMPARE(sink.m_Calls.size(), 1);
        QCOMPARE(positionOf(space), QStringLiteral("0"));
    }

    // The reader on its own: positions as texts in and out.
    void nextMessageReader()
    {
        CDAV2 protocol;
        QString position = QStringLiteral("4");
        QString next;
        QByteArray id;
        QByteArray data;
        CLogCapture log;
        // No buffer before a read.
        QCOMPARE(protocol.deserializeNextMessage2(position, id, next, data), 2);
        QCOMPARE(log.assertConditions().size(), 1);
        // A text that is not the canonical number.
        position = QStringLiteral("04");
        QCOMPARE(protocol.deserializeNextMessage2(position, id, next, data), 2);
        // Each of the two calls adds one failed condition, so "04" is refused with a condition of
        // its own although it would read as the number 4.
        QCOMPARE(log.assertConditions().size(), 2);
    }

    // ---- Log writes ---------------------------------------------------------------

    void writeIntoTakenSlots()
    {
        const QString folder = freshFolder();
        makeLocal(folder + QStringLiteral("/"));
        const CTransferUrl url = davUrl(folder);
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        QList<QByteArray> ids;
        // All four writes start from position 0 with three messages to a page. Each one finds the
        // slots before it taken and moves on by one, so the files lie in the order of the writes.
        for (int i = 0; i < 4; ++i) {
            ids.append(webdavprotocolID("TAKEN" + QByteArray::number(i)));
            const ATransfer result = write(protocol, url, ids.last(), "message " + QByteArray::number(i),
                webdavprotocolPos(0, 3));
            QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
            QCOMPARE(result.getJob(), ATransfer::ePutLog);
        }
        // Page size 3: the fourth lands in slot 0 of the next page.
        QCOMPARE(logFiles(folder), (QStringList {"0L/0M", "0L/1M", "0L/2M", "1L/0M"}));
        const QStringList taken = logFiles(folder);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(webdavprotocolReadFile(local(folder + "/log/" + taken.at(i))),
                CDavLogMessage::serialize(ids.at(i), "message " + QByteArray::number(i)));

        // A write from a later position takes the first free slot from there.
        const QByteArray id = webdavprotocolID("LATER");
        // Position 4 in pages of 3 is page 1, message 1. The slot is free because the fourth
        // message took 1L/0M.
        const ATransfer result = write(protocol, url, id, "later", webdavprotocolPos(4, 3));
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(webdavprotocolReadFile(local(folder + "/log/1L/1M")), CDavLogMessage::serialize(id, "later"));
    }

    // The type alone sends the message to the snapshot folder. Just the Space folder exists
    // beforehand, so the write also has to make the folders "snapshot" and "0L".
    void writeIntoSnapshotLog()
    {
        const QString folder = freshFolder();
        makeLocal(folder + QStringLiteral("/"));
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        const QByteArray id = webdavprotocolID("SNAPSHOT");
        const ATransfer result = webdavprotocolRun(protocol, [&]() {
            protocol.putLog(id, "s", davUrl(folder), webdavprotocolPos(0, 10),
                CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE);
        });
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(webdavprotocolReadFile(local(folder + "/snapshot/0L/0M")), CDavLogMessage::serialize(id, "s"));
    }

    // Refused before any request: no HTTP status, network error 99, and
    // nothing on the server.
    void writeRefused_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QByteArray>("data");
        // 0 is a valid position, 1 a DAV position with a page size of 0, and 2 a position of the
        // other protocol.
        QTest::addColumn<int>("positionKind");
        // The text of the condition that must be logged; it is empty where the row does not look
        // for one.
        QTest::addColumn<QString>("assertion");
        QTest::newRow("global ID of 29 bytes") << QByteArray(29, 'A') << QByteArray("x") << 0 << QString();
        QTest::newRow("empty data") << webdavprotocolID("EMPTY") << QByteArray() << 0 << QString();
        QTest::newRow("page size 0") << webdavprotocolID("PAGE") << QByteArray("x") << 1
                                     << "webdavPos->getPageSize() > 0";
        QTest::newRow("position of the KM2 protocol")
            << webdavprotocolID("KM2") << QByteArray("x") << 2 << "!webdavPos.isNull()";
    }

    void writeRefused()
    {
        QFETCH(QByteArray, id);
        QFETCH(QByteArray, data);
        QFETCH(int, positionKind);
        QFETCH(QString, assertion);
        const QString folder = freshFolder();
        makeLocal(folder + "/log/");
        const ATransferProtocol::CLogPosPtr position = positionKind == 0
            ? webdavprotocolPos(0, 10)
            : positionKind == 1 ? webdavprotocolPos(5, 0)
                                : ATransferProtocol::CLogPosPtr(new CKM2Protocol::CKM2LogPos(0, 0, 0));
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        CLogCapture log;
        int reports = 0;
        const ATransfer result = webdavprotocolRun(
            protocol, [&]() { protocol.putLog(id, data, davUrl(folder), position, kWebdavprotocolLog); }, &reports);
        // A refused job still has to report, and just once, or its caller would wait for ever or
        // handle the result twice.
        QCOMPARE(reports, 1);
        QCOMPARE(result.getJob(), ATransfer::ePutLog);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolReadingSource);
        // The value 99 of Qt's enum. Together with the HTTP status 0 and the empty method it shows
        // that the result was made without a request.
        QCOMPARE(result.getStatus().error(), QNetworkReply::UnknownNetworkError);
        QCOMPARE(result.getStatus().getHttpStatusCode(), 0);
        QVERIFY(result.getStatus().getMethod().isEmpty());
        QVERIFY(protocol.isRequestFinished());
        if (!assertion.isEmpty())
            QVERIFY2(log.assertConditions().contains(assertion), qPrintable(log.assertConditions().join('|')));
        QVERIFY(logFiles(folder).isEmpty());
        QCOMPARE(requestsBelow(folder), QStringList());
    }

    void readRefused_data()
    {
        QTest::addColumn<int>("positionKind");
        QTest::addColumn<QString>("assertion");
        QTest::newRow("page size 0") << 1 << "webdavPos->getPageSize() > 0";
        QTest::newRow("position of the KM2 protocol") << 2 << "!webdavPos.isNull()";
    }

    void readRefused()
    {
        QFETCH(int, positionKind);
        QFETCH(QString, assertion);
        const QString folder = freshFolder();
        const QSharedPointer<CSpace> space = addSpace(folder, 10, QStringLiteral("5"));
        QVERIFY(space);
        // A readable message lies right at the position. An empty sink therefore comes from the
        // refusal and not from an empty log.
        makeLocal(folder + "/log/0L/5M", CDavLogMessage::serialize(webdavprotocolID("UNREAD"), "u"));
        const ATransferProtocol::CLogPosPtr position = positionKind == 1
            ? webdavprotocolPos(5, 0)
            : ATransferProtocol::CLogPosPtr(new CKM2Protocol::CKM2LogPos(0, 5, 0));
        CRecordingMessageSink sink;
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        CLogCapture log;
        // The bad position is passed in directly; the Space keeps its own valid one, which must
        // still be 5 afterwards.
        const ATransfer result = webdavprotocolRun(
            protocol, [&]() { protocol.getLog(space, davUrl(folder), position, CPath(), kWebdavprotocolLog); });
        QCOMPARE(result.getJob(), ATransfer::eGetLog);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolReadingSource);
        QCOMPARE(result.getStatus().error(), QNetworkReply::UnknownNetworkError);
        QCOMPARE(result.getStatus().getHttpStatusCode(), 0);
        QVERIFY2(log.assertConditions().contains(assertion), qPrintable(log.assertConditions().join('|')));
        QVERIFY(sink.m_Calls.isEmpty());
        QCOMPARE(positionOf(space), QStringLiteral("5"));
        QCOMPARE(requestsBelow(folder), QStringList());
    }

    // ---- Listings from the server ------------------------------------------------

    // The listing of "/dav/Space/log/3L/": its own href wherever it stands,
    // and only direct children with plain names.
    void listingOfOneFolder_data()
    {
        QTest::addColumn<QStringList>("hrefs");
        // Tells whether the listing names the requested folder itself. Without that the reply is
        // taken as an answer about something else, and no entries come out of it.
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<bool>("warned");
        QTest::newRow("folder first") << QStringList {"/dav/Space/log/3L/", "/dav/Space/log/3L/0M", "/dav/Space/log/3L/1M"}
                                      << true << QStringList {"0M", "1M"} << false;
        QTest::newRow("child first") << QStringList {"/dav/Space/log/3L/2M", "/dav/Space/log/3L/", "/dav/Space/log/3L/3M"}
                                     << true << QStringList {"2M", "3M"} << false;
        // The folder's own href matches with or without the slash at its end, and its place in the
        // reply does not matter.
        QTest::newRow("folder last, without slash")
            << QStringList {"/dav/Space/log/3L/0M", "/dav/Space/log/3L"} << true << QStringList {"0M"} << false;
        // Five hrefs fall away: three from other folders, one from a deeper level and the parent
        // folder. Matching by the last part of the path alone would have let "4M", "2M", "7M" and
        // "5M" through.
        QTest::newRow("foreign hrefs")
            << QStringList {"/dav/Space/log/3L/", "/4M", "/log/3L/2M", "/dav/Other/log/3L/7M",
                   "/dav/Space/log/3L/sub/5M", "/dav/Space/log/", "/dav/Space/log/3L/1M"}
            << true << QStringList {"1M"} << true;
        // ".." and "." are direct children by their form but stand for other folders, so neither
        // may become an entry.
        QTest::newRow("dot names") << QStringList {"/dav/Space/log/3L/", "/dav/Space/log/3L/..", "/dav/Space/log/3L/./"}
                                   << true << QStringList() << true;
        // Scheme and host are ignored, and paths are decoded exactly once: "%35M" is the name 5M,
        // while "%2535M" is the name "%35M" and must not turn into 5M. A folder keeps its slash,
        // as in "a b/".
        QTest::newRow("whole URLs and percent-encoding")
            << QStringList {"http://h:8/dav/Space/log/3L/4M", "https://h/dav/%53pace/log/3L/",
                   "/dav/Space/log/3L/%35M", "/dav/Space/log/3L/a%20b/", "/dav/Space/log/3L/%2535M"}
            << true << QStringList {"4M", "5M", "a b/", "%35M"} << false;
        // Decoded, the name would hold a slash and so point one level deeper.
        QTest::newRow("an encoded slash is no child")
            << QStringList {"/dav/Space/log/3L/", "/dav/Space/log/3L/x%2F6M"} << true << QStringList() << true;
        // The children fit, but the folder itself is missing, so the listing fails without a
        // warning.
        QTest::newRow("folder not listed")
            << QStringList {"/dav/Space/log/3L/2M", "/dav/Space/log/3L/3M"} << false << QStringList() << false;
        QTest::newRow("only another folder")
            << QStringList {"/dav/Space/log/4L/", "/dav/Space/log/4L/0M"} << false << QStringList() << true;
    }

    void listingOfOneFolder()
    {
        QFETCH(QStringList, hrefs);
        QFETCH(bool, listed);
        QFETCH(QStringList, entries);
        QFETCH(bool, warned);
        CLogCapture log;
        // The list starts with an old entry: the call has to clear it, even when the listing is
        // refused.
        QList<CTransferPath> found {CTransferPath(QStringLiteral("stale"))};
        QCOMPARE(CWebDAV2::parseListDirContent(webdavprotocolMultistatus(hrefs),
                     CTransferPath(QStringLiteral("/dav/Space/log/3L/")), found),
            listed);
        QStringList names;
        for (const CTransferPath &entry : found)
            names.append(entry.toString());
        QCOMPARE(names, entries);
        // One warning for the whole listing, however many entries were ignored.
        QCOMPARE(log.withTag(QStringLiteral("[Warning]")).size(), warned ? 1 : 0);
        if (warned)
            QVERIFY(log.contains(QStringLiteral("Ignored entries outside the listed folder.")));
    }

    // The size of a resource comes only from the response that names it.
    void sizeOfTheRequestedResource_data()
    {
        QTest::addColumn<QStringList>("hrefs");
        QTest::addColumn<QStringList>("sizes");
        // -1 stands for "no usable size"; 0 would be the size of an empty file.
        QTest::addColumn<qint64>("size");
        QTest::newRow("one response") << QStringList {"/s/data/b"} << QStringList {"12"} << qint64(12);
        // The size of the first response belongs to another resource and must not be taken for the
        // one asked about.
        QTest::newRow("two responses with sizes")
            << QStringList {"/s/data/other", "/s/data/b"} << QStringList {"1", "2"} << qint64(2);
        QTest::newRow("another resource only") << QStringList {"/s/data/c"} << QStringList {"7"} << qint64(-1);
        QTest::newRow("whole URL") << QStringList {"http://h/s/data/b"} << QStringList {"9"} << qint64(9);
        QTest::newRow("no size") << QStringList {"/s/data/b"} << QStringList {"-"} << qint64(-1);
        QTest::newRow("not a number") << QStringList {"/s/data/b"} << QStringList {"1 2"} << qint64(-1);
        // Two responses for the same resource with 3 and 4 contradict each other, so neither is
        // believed.
        QTest::newRow("two answers that differ")
            << QStringList {"/s/data/b", "/s/data/b"} << QStringList {"3", "4"} << qint64(-1);
        QTest::newRow("a child of the resource")
            << QStringList {"/s/data/b/x"} << QStringList {"5"} << qint64(-1);
    }

    void sizeOfTheRequestedResource()
    {
        QFETCH(QStringList, hrefs);
        QFETCH(QStringList, sizes);
        QFETCH(qint64, size);
        QCOMPARE(CWebDAV2::getResourceSize(webdavprotocolMultistatus(hrefs, sizes),
                     CTransferPath(QStringLiteral("/s/data/b"))),
            size);
    }

    // A message meets a taken slot; the page listing that follows decides
    // the next slot, which is the first one the listing leaves free, and
    // every move onto a slot refuses to replace a file.
    void takenSlotAfterAListing_data()
    {
        QTest::addColumn<QStringList>("hrefs");
        QTest::addColumn<QString>("next");
        // Slots 2 and 3 are listed around the folder's own href, so the first free one after the
        // refused slot 2 is 4.
        QTest::newRow("child first")
            << QStringList {"/s/log/3L/2M", "/s/log/3L/", "/s/log/3L/3M"} << "/s/log/3L/4M";
        // Several hrefs end in 3M, but none lies in the page folder. Slot 3 therefore still counts
        // as free.
        QTest::newRow("foreign hrefs")
            << QStringList {"/s/log/3L/", "/3M", "/log/3L/3M", "/x/s/log/3L/3M", "/s/log/3L/2M"} << "/s/log/3L/3M";
        // "%33" is the digit 3, in the folder name as well as in the file name. Without decoding,
        // slot 3 would look free and be tried for nothing.
        QTest::newRow("whole URLs")
            << QStringList {"http://h:1/s/log/%33L/2M", "http://h:1/s/log/3L/", "/s/log/3L/%33M"} << "/s/log/3L/4M";
    }

    void takenSlotAfterAListing()
    {
        QFETCH(QStringList, hrefs);
        QFETCH(QString, next);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(201));
        server.enqueue(CHttpTestServer::Reply(412));
        server.enqueue(CHttpTestServer::Reply(207, webdavprotocolMultistatus(hrefs))
                .header("Content-Type", "application/xml"));
        server.enqueue(CHttpTestServer::Reply(201));
        // The read-back of the slot the second move landed on; it holds all five bytes and so ends
        // the job as done.
        server.enqueue(CHttpTestServer::Reply(206, "hello").header("Content-Range", "bytes 0-4/5"));
        CWebDAV2 engine(nullptr, kWebdavprotocolSleepBase);
        QSignalSpy finished(&engine, &CHttpProtocol::requestFinished);
        engine.uploadMessage(QByteArray("hello"),
            CTransferUrl::fromEncoded(server.url(QStringLiteral("/s/log/3L/2M")).toUtf8()),
            CTransferUrl::fromEncoded(server.url(QStringLiteral("/s/log/3L/TEMP")).toUtf8()), 10);
        QVERIFY(finished.wait(kWebdavprotocolDeadline));
        QCOMPARE(finished.first().first().toBool(), false);
        const QList<CHttpTestServer::Request> requests = server.requests();
        QStringList moves;
        for (const CHttpTestServer::Request &request : requests) {
            if (request.method != "MOVE")
                continue;
            moves.append(QUrl(QString::fromUtf8(request.header("Destination"))).path());
            // "F" makes the server answer 412 for an existing target instead of replacing it.
            // Without this header a MOVE would overwrite another member's message, as WebDAV
            // servers replace the target by default.
            QCOMPARE(request.header("Overwrite"), QByteArray("F"));
        }
        QCOMPARE(moves, (QStringList {"/s/log/3L/2M", next}));
    }

    // ---- Two members at once ------------------------------------------------------

    void twoWritersOneAfterTheOther()
    {
        const QString folder = freshFolder();
        const QSharedPointer<CSpace> space = addSpace(folder, 10, QStringLiteral("0"));
        QVERIFY(space);
        makeLocal(folder + QStringLiteral("/"));
        CDAV2 first(nullptr, kWebdavprotocolSleepBase);
        CDAV2 second(nullptr, kWebdavprotocolSleepBase);
        const QByteArray firstID = webdavprotocolID("FIRSTWRITER");
        const QByteArray secondID = webdavprotocolID("SECONDWRITER");
        ATransfer result = write(first, space->getSpaceURL(), firstID, "one", webdavprotocolPos(0, 10));
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        // Starts from position 0 like the first write and knows nothing of it. The taken slot 0
        // sends it on to slot 1.
        result = write(second, space->getSpaceURL(), secondID, "two", webdavprotocolPos(0, 10));
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(logFiles(folder), (QStringList {"0L/0M", "0L/1M"}));

        CRecordingMessageSink sink;
        CDAV2 reader(nullptr, kWebdavprotocolSleepBase);
        result = read(reader, space);
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        // One reader gets both messages in the order of their slots, and the position ends behind
        // the last one.
        QCOMPARE(sink.m_Calls.size(), 2);
        QCOMPARE(sink.m_Calls.at(0).messageId, firstID);
        QCOMPARE(sink.m_Calls.at(0).data, QByteArray("one"));
        QCOMPARE(sink.m_Calls.at(1).messageId, secondID);
        QCOMPARE(sink.m_Calls.at(1).data, QByteArray("two"));
        QCOMPARE(positionOf(space), QStringLiteral("2"));
    }

    void twoWritersTogether()
    {
        const QString folder = freshFolder();
        // Small pages, so that the writers also meet at page ends.
        const QSharedPointer<CSpace> space = addSpace(folder, 4, QStringLiteral("0"));
        QVERIFY(space);
        // The Space as its creator left it: the creator's first message
        // made the first page folder. (Two writers that both make a missing
        // page folder at once see one MKCOL refused with 405; that write
        // fails and its task sends it again.)
        makeLocal(folder + QStringLiteral("/log/0L/"));
        const CTransferUrl url = space->getSpaceURL();
        // Two writers with five messages each fill ten slots: pages 0 and 1 with four each and two
        // slots of page 2. The IDs append this counter to a tag that is padded with zeros, so it
        // must stay below ten.
        constexpr int perWriter = 5;
        std::unique_ptr<CDAV2> writers[2] = {std::make_unique<CDAV2>(nullptr, kWebdavprotocolSleepBase),
            std::make_unique<CDAV2>(nullptr, kWebdavprotocolSleepBase)};
        int written[2] = {0, 0};
        QList<ATransfer> failures;
        QSet<QByteArray> expected;
        for (int w = 0; w < 2; ++w) {
            CDAV2 *writer = writers[w].get();
            int *count = &written[w];
            const QByteArray tag = w == 0 ? "LEFT" : "RIGHT";
            // Each next message starts from the same position, once the last one is done.
            QObject::connect(writer, &ATransferProtocol::doRequestFinished, writer,
                [writer, count, tag, url, &failures](const ATransfer &result) {
                    if (result.hasError())
                        failures.append(result);
                    // Counts reports, failed ones too, so the chain of writes goes on after a
                    // failure and the wait below still ends. The failures are checked afterwards.
                    if (++*count < perWriter) {
                        const QByteArray id = webdavprotocolID(tag + QByteArray::number(*count));
                        // Queued, so that the next putLog() starts after the protocol has finished
                        // sending its report; a direct call would start a new job from inside the
                        // old one's signal.
                        QMetaObject::invokeMethod(
                            writer,
                            [writer, id, url]() {
                                writer->putLog(id, "from " + id, url, webdavprotocolPos(0, 4), kWebdavprotocolLog);
                            },
                            Qt::QueuedConnection);
                    }
                });
            for (int i = 0; i < perWriter; ++i)
                expected.insert(webdavprotocolID(tag + QByteArray::number(i)));
        }
        // Both first writes start before the event loop runs again, so their requests overlap from
        // the beginning.
        for (int w = 0; w < 2; ++w) {
            const QByteArray id = webdavprotocolID((w == 0 ? "LEFT" : "RIGHT") + QByteArray("0"));
            writers[w]->putLog(id, "from " + id, url, webdavprotocolPos(0, 4), kWebdavprotocolLog);
        }
        QTRY_VERIFY_WITH_TIMEOUT(written[0] == perWriter && written[1] == perWriter, 4 * kWebdavprotocolDeadline);
        // value(0) also works on an empty list, which matters because the text may be built even
        // when the check holds.
        QVERIFY2(failures.isEmpty(), qPrintable(webdavprotocolResult(failures.value(0))));

        // Ten slots, each with one message, and no upload left under its
        // temporary name.
        QCOMPARE(logFiles(folder),
            (QStringList {"0L/0M", "0L/1M", "0L/2M", "0L/3M", "1L/0M", "1L/1M", "1L/2M", "1L/3M", "2L/0M", "2L/1M"}));

        CRecordingMessageSink sink;
        CDAV2 reader(nullptr, kWebdavprotocolSleepBase);
        // A read covers one page at most, so ten messages in pages of four need several reads. The
        // first slot not found ends the loop, and 20 is a bound in case that does not happen.
        for (int reads = 0; reads < 20; ++reads) {
            const ATransfer result = read(reader, space);
            QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
            if (result.isResourceNotFound())
                break;
        }
        QCOMPARE(positionOf(space), QStringLiteral("10"));
        QSet<QByteArray> seen;
        for (const CRecordingMessageSink::Call &call : sink.m_Calls) {
            // Which writer got which slot is open, so the test checks for repeats and compares
            // sets rather than an order. The data names its own ID, which shows that no two
            // messages were mixed.
            QVERIFY2(!seen.contains(call.messageId), call.messageId.constData());
            seen.insert(call.messageId);
            QCOMPARE(call.data, "from " + call.messageId);
        }
        QCOMPARE(seen, expected);
        QCOMPARE(sink.m_Calls.size(), 10);
    }

    // ---- Blobs --------------------------------------------------------------------

    void blobRoundTrip()
    {
        // The folder is just a name so far and does not exist on the server; the upload has to
        // make both it and its data folder.
        const QString folder = freshFolder();
        const CTransferUrl url = davUrl(folder);
        QTemporaryDir localDir;
        QVERIFY(localDir.isValid());
        QByteArray content;
        content.reserve(1 << 20);
        // A fixed start value gives the same 1 MiB of mixed bytes in each run. The unsigned
        // arithmetic wraps at 32 bits by definition, and the highest byte of each step is used.
        quint32 seed = 0x2545F491u;
        while (content.size() < (1 << 20)) {
            seed = seed * 1664525u + 1013904223u;
            content.append(char(seed >> 24));
        }
        const QString source = localDir.filePath(QStringLiteral("upload.bin"));
        {
            // The inner scope closes the file, so that all bytes are on disk before the upload
            // reads them.
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), qint64(content.size()));
        }
        const QString name = QStringLiteral("V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB");
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        QSignalSpy uploadProgress(&protocol, &ATransferProtocol::doUploadProgress);
        ATransfer result = webdavprotocolRun(protocol, [&]() {
            protocol.putBlob(CPath(source), url, name, QByteArray(), ATransferProtocol::eBlobData, 0);
        });
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(result.getJob(), ATransfer::ePutBlob);
        QVERIFY(!uploadProgress.isEmpty());
        QVERIFY(webdavprotocolReadFile(local(folder + "/data/" + name)) == content);

        const QString target = localDir.filePath(QStringLiteral("down"));
        QSignalSpy downloadProgress(&protocol, &ATransferProtocol::doDownloadProgress);
        // The last folder of the target path does not exist yet. The download makes it and puts
        // the blob there under its own name.
        result = webdavprotocolRun(protocol, [&]() { protocol.getBlob(url, name, CPath(target), 0); });
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(result.getJob(), ATransfer::eGetBlob);
        QVERIFY(!downloadProgress.isEmpty());
        QVERIFY(webdavprotocolReadFile(target + QLatin1Char('/') + name) == content);

        // Deleted, and deleting it again counts as done.
        for (int pass = 0; pass < 2; ++pass) {
            // The first pass removes the blob, the second finds none. Both have to succeed, so
            // that a deletion can be repeated.
            result = webdavprotocolRun(
                protocol, [&]() { protocol.deleteBlob(url, name, ATransferProtocol::eBlobData, 0); });
            QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
            QCOMPARE(result.getJob(), ATransfer::eDeleteBlob);
            QVERIFY(!QFile::exists(local(folder + "/data/" + name)));
        }
    }

    void emptyBlob()
    {
        const QString folder = freshFolder();
        const QString name = QStringLiteral("EMPTYBLOB0000000000000000000000Z");
        // An existing blob without content, which differs from a missing one: the download
        // succeeds and leaves an empty local file, and the log notes it.
        makeLocal(folder + "/data/" + name, QByteArray());
        QTemporaryDir localDir;
        QVERIFY(localDir.isValid());
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        CLogCapture log;
        const ATransfer result
            = webdavprotocolRun(protocol, [&]() { protocol.getBlob(davUrl(folder), name, CPath(localDir.path()), 0); });
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QVERIFY(log.contains(QStringLiteral("dest file is empty")));
        QFileInfo file(localDir.filePath(name));
        QVERIFY(file.exists());
        QCOMPARE(file.size(), qint64(0));
    }

    void missingBlob()
    {
        const QString folder = freshFolder();
        // The data folder is there, so the 404 is about the blob itself.
        makeLocal(folder + "/data/");
        QTemporaryDir localDir;
        QVERIFY(localDir.isValid());
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        const ATransfer result = webdavprotocolRun(protocol, [&]() {
            protocol.getBlob(davUrl(folder), QStringLiteral("NOTTHERE000000000000000000000000"), CPath(localDir.path()), 0);
        });
        // Unlike at the end of a log, a missing blob is an error as well as "not found".
        QVERIFY(result.hasError());
        QVERIFY(result.isResourceNotFound());
    }

    void putBlobWithoutSource()
    {
        QTemporaryDir localDir;
        QVERIFY(localDir.isValid());
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        CLogCapture log;
        const ATransfer result = webdavprotocolRun(protocol, [&]() {
            protocol.putBlob(CPath(localDir.filePath(QStringLiteral("gone"))), davUrl(freshFolder()),
                QStringLiteral("V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB"), QByteArray(), ATransferProtocol::eBlobData, 0);
        });
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolReadingSource);
        // The local file is missing, so the job ends before any request and has no HTTP status.
        QCOMPARE(result.getStatus().getHttpStatusCode(), 0);
    }

    // Blob names come from other members' events: only a global ID becomes a
    // local file name, before any file or request.
    void blobNameRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << "../x";
        QTest::newRow("deeper parent") << "../../V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB";
        QTest::newRow("sub folder") << "a/V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB";
        QTest::newRow("dot") << ".";
        QTest::newRow("empty") << "";
    }

    void blobNameRefused()
    {
        QFETCH(QString, name);
        QTemporaryDir localDir;
        QVERIFY(localDir.isValid());
        // Two levels deep on purpose: "../x" would land in "in" and "../../" with an ID in
        // localDir itself. Both places lie inside the tree that the search below walks through.
        const QString inner = localDir.filePath(QStringLiteral("in/side"));
        QVERIFY(QDir().mkpath(inner));
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        int reports = 0;
        const QString folder = freshFolder();
        const ATransfer result = webdavprotocolRun(
            protocol, [&]() { protocol.getBlob(davUrl(folder), name, CPath(inner), 0); }, &reports);
        QCOMPARE(reports, 1);
        QCOMPARE(result.getJob(), ATransfer::eGetBlob);
        // The refusal concerns the local target, so it is reported as a failure to write the
        // destination.
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolWritingDestination);
        QCOMPARE(result.getStatus().getHttpStatusCode(), 0);
        QCOMPARE(result.getStatus().error(), QNetworkReply::UnknownNetworkError);
        QDirIterator it(localDir.path(), QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(!it.hasNext());
        QCOMPARE(requestsBelow(folder), QStringList());
    }

    // ---- Spaces -------------------------------------------------------------------

    void createAndDeleteSpace()
    {
        // A new serial with "Docs" after it, such as "s7Docs", so the Space cannot meet the folder
        // of another test. The steps below build on each other and have to keep their order.
        const QString name = freshFolder().mid(1) + QStringLiteral("Docs");
        const CTransferUrl server = davUrl(QStringLiteral("/"));
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        ATransfer result = webdavprotocolRun(protocol, [&]() {
            protocol.createSpace(0, server, 0, QString(), name, 0, QString(), QString(), QString(), QString(), 0, false);
        });
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(result.getJob(), ATransfer::eCreateSpace);
        // Available from the protocol after the report; it points to the new Space folder with a
        // slash at its end and keeps the user of the server's URL.
        const CTransferUrl spaceUrl = protocol.getCreateSpaceNewUrl();
        QCOMPARE(spaceUrl.logicalProtocol(), CTransferUrl::eDAV);
        QCOMPARE(spaceUrl.getPath().toString(), QStringLiteral("/") + name + QStringLiteral("/"));
        QCOMPARE(spaceUrl.getUserName(), QString::fromLatin1(kWebdavprotocolUser));
        QVERIFY(QFileInfo(local("/" + name + "/log")).isDir());
        QVERIFY(QFileInfo(local("/" + name + "/data")).isDir());

        // The new Space takes a message at once.
        const QByteArray id = webdavprotocolID("NEWSPACE");
        result = write(protocol, spaceUrl, id, "hello", webdavprotocolPos(0, 10));
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(webdavprotocolReadFile(local("/" + name + "/log/0L/0M")), CDavLogMessage::serialize(id, "hello"));

        // Deleting renames the folder to the same name with "_deleted" after it, so the message
        // written above must still be found there.
        result = webdavprotocolRun(protocol, [&]() { protocol.deleteSpace(spaceUrl); });
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(result.getJob(), ATransfer::eDeleteSpace);
        QVERIFY(!QFileInfo::exists(local("/" + name)));
        // Moved aside, nothing removed.
        QCOMPARE(webdavprotocolReadFile(local("/" + name + "_deleted/log/0L/0M")), CDavLogMessage::serialize(id, "hello"));

        // A Space that is gone cannot be moved: the move finds no source,
        // and the result counts it as deleted already.
        result = webdavprotocolRun(protocol, [&]() { protocol.deleteSpace(spaceUrl); });
        QCOMPARE(result.getStatus().getMethod(), QStringLiteral("MOVE"));
        QCOMPARE(result.getStatus().getHttpStatusCode(), 404);
        QVERIFY(result.isResourceNotFound());
        QVERIFY(!result.hasError());
        QVERIFY(!QFileInfo::exists(local("/" + name)));

        // Nor one whose "_deleted" folder exists already: the move never overwrites.
        result = webdavprotocolRun(protocol, [&]() {
            // The name is free again after the rename, so creating the Space works. This time the
            // "_deleted" folder of the first round stands in the way of the deletion.
            protocol.createSpace(0, server, 0, QString(), name, 0, QString(), QString(), QString(), QString(), 0, false);
        });
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        CLogCapture log;
        result = webdavprotocolRun(protocol, [&]() { protocol.deleteSpace(spaceUrl); });
        QVERIFY(result.hasError());
        QCOMPARE(result.getJob(), ATransfer::eDeleteSpace);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolWritingDestination);
        // The target of the move exists, which the server reports as 412. The new Space and the
        // one moved aside earlier both have to stay as they are.
        QCOMPARE(result.getStatus().getHttpStatusCode(), 412);
        QVERIFY(log.contains(QStringLiteral("Failed to move Space folder aside.")));
        QVERIFY(QFileInfo(local("/" + name + "/log")).isDir());
        QVERIFY(QFileInfo::exists(local("/" + name + "_deleted/log/0L/0M")));
    }

    void createSpaceBelowAServerFolder()
    {
        const QString base = freshFolder();
        makeLocal(base + QStringLiteral("/"));
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        const ATransfer result = webdavprotocolRun(protocol, [&]() {
            // The server URL has no slash at its end here; the new folder must still be joined as
            // a child of it.
            protocol.createSpace(0, davUrl(base), 0, QString(), QStringLiteral("Inner"), 0, QString(), QString(),
                QString(), QString(), 0, false);
        });
        QVERIFY2(!result.hasError(), qPrintable(webdavprotocolResult(result)));
        QCOMPARE(protocol.getCreateSpaceNewUrl().getPath().toString(), base + QStringLiteral("/Inner/"));
        QVERIFY(QFileInfo(local(base + "/Inner/data")).isDir());
    }

    // The name becomes one folder below the server's.
    void createSpaceRefused_data()
    {
        QTest::addColumn<QString>("name");
        // An empty name would make the server's folder itself the Space.
        QTest::newRow("empty") << "";
        QTest::newRow("parent") << "..";
        QTest::newRow("nested") << "a/b";
    }

    void createSpaceRefused()
    {
        QFETCH(QString, name);
        const QString base = freshFolder();
        // The server folder is an inner one, so that a name of ".." would create its "log" in the
        // base folder and an empty name in "inner". Both places are checked below.
        makeLocal(base + QStringLiteral("/inner/"));
        CDAV2 protocol(nullptr, kWebdavprotocolSleepBase);
        const ATransfer result = webdavprotocolRun(protocol, [&]() {
            protocol.createSpace(0, davUrl(base + QStringLiteral("/inner/")), 0, QString(), name, 0, QString(),
                QString(), QString(), QString(), 0, false);
        });
        // The name counts as bad input, so the refusal is one of reading the source and comes
        // without a request.
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolReadingSource);
        QCOMPARE(result.getStatus().getHttpStatusCode(), 0);
        QVERIFY(!QFileInfo::exists(local(base + "/log")));
        QVERIFY(!QFileInfo::exists(local(base + "/inner/log")));
    }
};

KM_TEST_MAIN(TestWebdavProtocol)
#include "tst_webdavprotocol.moc"
