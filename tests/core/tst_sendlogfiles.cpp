#include <atomic>
#include <memory>
#include <thread>

#include <QBuffer>
#include <QDir>
#include <QSemaphore>
#include <QThread>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
#include "system/Translations.h"
#include "core/FileWork.h"
#include "core/SendLogFiles.h"
#include "core/Space.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/HttpTestServer.h"
#include "support/MultipartTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Generous: the upload runs over loopback on a loaded machine.
const int kSendLogFilesWaitMs = 60000;

QString sendLogFilesRule()
{
    return QString(37, QLatin1Char('-'));
}

QByteArray sendLogFilesRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot read>");
}

bool sendLogFilesWrite(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Entry name -> content, read with QuaZip on its own; folders map to "".
QMap<QString, QByteArray> sendLogFilesEntries(const QByteArray &archive)
{
    QMap<QString, QByteArray> entries;
    QBuffer buffer;
    buffer.setData(archive);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdUnzip))
        return {{QStringLiteral("<cannot open>"), QByteArray()}};
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            return {{QStringLiteral("<cannot read> ") + name, QByteArray()}};
        entries.insert(name, entry.readAll());
        entry.close();
    }
    zip.close();
    return entries;
}

// The seam of the zip step: the step tells it arrived (and whether on the
// main thread) and waits for the test's release.
QSemaphore g_SendLogFilesEntered;
QSemaphore g_SendLogFilesRelease;
std::atomic<bool> g_SendLogFilesHeldOnMain {false};

void sendLogFilesHold()
{
    g_SendLogFilesHeldOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    g_SendLogFilesEntered.release();
    // Bounded: a step that never gets its release fails the test, not hangs it.
    g_SendLogFilesRelease.tryAcquire(1, kSendLogFilesWaitMs);
}

void sendLogFilesHoldReset()
{
    g_SendLogFilesEntered.tryAcquire(g_SendLogFilesEntered.available());
    g_SendLogFilesRelease.tryAcquire(g_SendLogFilesRelease.available());
    g_SendLogFilesHeldOnMain = false;
}

// The states a support object signalled, with the message it held then.
class CSendLogFilesStates : public QObject
{
public:
    explicit CSendLogFilesStates(CSendLogFiles *support)
    {
        QObject::connect(support, &CSendLogFiles::stateChanged, this,
            [this, support](int state) { seen << QStringLiteral("%1 %2").arg(state).arg(support->errorMessage()); },
            Qt::DirectConnection);
    }
    QStringList seen;
};

} // namespace

// The support request against the scripted HTTP server as the log-upload
// address, on a temporary data folder with its own logs.
class TestSendLogFiles : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CHttpTestServer> m_Server;

    CSettings *settings() const { return CKernel::sSettings(); }
    QString logFolder() const { return settings()->localLogsFolder().absolutePathAndName(); }
    QString sendFolder() const { return settings()->localLogsForSend().absolutePathAndName(); }
    QString zipPath(const CSendLogFiles &support) const
    {
        return QDir(sendFolder()).filePath(support.getFileName());
    }

    // Starts the preparation and waits for its end in the file line; true
    // when the logs are prepared (or none are attached).
    static bool prepare(CSendLogFiles &support)
    {
        if (!support.prepareLogs())
            return false;
        return QTest::qWaitFor([&support] { return support.state() != CSendLogFiles::S_Preparing; },
                   kSendLogFilesWaitMs)
            && support.state() != CSendLogFiles::S_Aborted;
    }

    // Waits for an end state of an upload.
    static bool waitForEnd(CSendLogFiles &support)
    {
        QSignalSpy spy(&support, &CSendLogFiles::stateChanged);
        return support.state() == CSendLogFiles::S_Sending && spy.wait(kSendLogFilesWaitMs)
            && support.state() != CSendLogFiles::S_Sending;
    }

    CMultipartTestBody lastForm() const
    {
        const QList<CHttpTestServer::Request> requests = m_Server->requests();
        if (requests.isEmpty())
            return CMultipartTestBody();
        return CMultipartTestBody::parse(requests.last().header("Content-Type"), requests.last().body);
    }

private slots:
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Server.reset(new CHttpTestServer);
        QVERIFY(m_Server->isListening());
        m_Server->setDefaultReply(CHttpTestServer::Reply(200, "ok"));
        CKernel::sRegServer()->setServiceUrlsForTesting(QString(), m_Server->url(QStringLiteral("/upload.php")));
        QVERIFY(sendLogFilesWrite(QDir(logFolder()).filePath(QStringLiteral("palvorine.log")), "first line\n"));
    }

    void cleanup()
    {
        CKernel::sRegServer()->setServiceUrlsForTesting(QString(), QString());
        m_Server.reset();
        m_Fixture.reset();
    }

    // "info.txt": the rules, the title and one padded line per field with a
    // label, the Spaces one per indented line without their passwords.
    void infoTxtByteForByte()
    {
        CSpaceFixture::SpaceOptions first;
        first.name = QStringLiteral("First");
        first.url = QStringLiteral("km2://4711:first-secret@127.0.0.1:8080/space");
        CSpaceFixture::SpaceOptions second;
        second.name = QStringLiteral("Second");
        second.url = QStringLiteral("km2://4712:second-secret@127.0.0.1:8081/space");
        const QSharedPointer<CSpace> a = m_Fixture->addSpace(first);
        const QSharedPointer<CSpace> b = m_Fixture->addSpace(second);
        QVERIFY(a && b);

        CSendLogFiles support;
        QVERIFY(support.initialize());
        support.reset(QStringList());
        support.setContactName(QStringLiteral("Ann"));
        QVERIFY(prepare(support));

        CRegServer *regServer = CKernel::sRegServer();
        CTranslations *translations = CTranslations::instance();
        QString expected;
        expected += sendLogFilesRule() + "\n";
        expected += QStringLiteral("Kavrimond Support Request Information\n");
        expected += sendLogFilesRule() + "\n";
        expected += QStringLiteral("Version:                    ") + CVersionNumber().toGuiString(true) + "\n";
        expected += QStringLiteral("Operating System:           ") + settings()->getPlatform() + "\n";
        expected += QStringLiteral("USB:                        false\n");
        expected += QStringLiteral("Language:                   ")
            + (translations ? translations->currentAppLanguageCode() : QString()) + "\n";
        expected += QStringLiteral("Device Name:                ") + CRegServer::getDeviceName() + "\n";
        expected += QStringLiteral("Username:                   ") + regServer->getRegUserName() + "\n";
        expected += QStringLiteral("Registration Email:         ") + regServer->getRegEmail() + "\n";
        // The Space's URL in the transfer layer's text form, user kept,
        // password removed.
        const QString urlA = a->getSpaceURL().toString(QUrl::RemovePassword);
        const QString urlB = b->getSpaceURL().toString(QUrl::RemovePassword);
        QVERIFY(urlA.contains(QStringLiteral("4711@127.0.0.1:8080")));
        QVERIFY(urlB.contains(QStringLiteral("4712@127.0.0.1:8081")));
        expected += QStringLiteral("Space URLS:                 \n\t%1: \"%2\"\n\t%3: \"%4\"\n")
                        .arg(a->getSpaceID())
                        .arg(urlA)
                        .arg(b->getSpaceID())
                        .arg(urlB);
        expected += sendLogFilesRule() + "\n";
        const QByteArray info = sendLogFilesRead(QDir(logFolder()).filePath(QStringLiteral("info.txt")));
        // Line by line first, so that a failure names the line.
        QCOMPARE(QString::fromUtf8(info).split(QLatin1Char('\n')), expected.split(QLatin1Char('\n')));
        QCOMPARE(QString::fromUtf8(info), expected);
        QVERIFY(!info.contains("secret"));
    }

    // Fields never set are left out; without reset only the frame remains.
    void infoTxtWithoutFields()
    {
        CSendLogFiles support;
        QVERIFY(support.initialize());
        support.setContactName(QStringLiteral("Ann"));
        QVERIFY(prepare(support));
        const QString expected = sendLogFilesRule() + QStringLiteral("\nKavrimond Support Request Information\n")
            + sendLogFilesRule() + "\n" + sendLogFilesRule() + "\n";
        QCOMPARE(QString::fromUtf8(sendLogFilesRead(QDir(logFolder()).filePath(QStringLiteral("info.txt")))),
            expected);
    }

    // The zip file is named after the program and the local time, and holds
    // the log folder with "info.txt" and the existing attachments.
    void zipHoldsLogsAndAttachments()
    {
        const QString extra = m_Fixture->homePath().absolutePathAndName() + QStringLiteral("/extra.txt");
        QVERIFY(sendLogFilesWrite(extra, "attached"));
        const QString missing = m_Fixture->homePath().absolutePathAndName() + QStringLiteral("/missing.txt");

        CSendLogFiles support;
        QVERIFY(support.initialize());
        support.reset(QStringList({QStringLiteral("1: \"x\"")}));
        support.setAttachments({CPath(extra), CPath(missing)});
        {
            CFakeClock clock;
            CSendLogFilesStates states(&support);
            QVERIFY(prepare(support));
            QCOMPARE(states.seen, QStringList({QStringLiteral("1 "), QStringLiteral("2 ")}));
            const QString stamp = clock.now().toLocalTime().toString(QStringLiteral("yyyyMMdd_hhmmss"));
            QCOMPARE(support.getFileName(), QStringLiteral("palvorine-logs_%1.zip").arg(stamp));
        }
        QCOMPARE(support.state(), CSendLogFiles::S_Prepared);
        const QMap<QString, QByteArray> entries = sendLogFilesEntries(sendLogFilesRead(zipPath(support)));
        QCOMPARE(entries.keys(),
            QStringList({QStringLiteral("extra.txt"), QStringLiteral("logs/"), QStringLiteral("logs/info.txt"),
                QStringLiteral("logs/palvorine.log")}));
        QCOMPARE(entries.value(QStringLiteral("logs/palvorine.log")), QByteArray("first line\n"));
        QCOMPARE(entries.value(QStringLiteral("extra.txt")), QByteArray("attached"));
        QVERIFY(entries.value(QStringLiteral("logs/info.txt")).contains("Space URLS:"));

        // The upload carries the fields and the zip file as "fileUpload_1".
        QVERIFY(support.sendLogs());
        QVERIFY(waitForEnd(support));
        QCOMPARE(support.state(), CSendLogFiles::S_Sent);
        QCOMPARE(support.errorMessage(), QString());
        const CMultipartTestBody form = lastForm();
        QVERIFY(form.valid);
        QVERIFY(form.closed);
        QCOMPARE(m_Server->requests().last().path, QByteArray("/upload.php"));
        QCOMPARE(form.fieldNames(),
            QStringList({QStringLiteral("version"), QStringLiteral("OS"), QStringLiteral("usb"),
                QStringLiteral("language"), QStringLiteral("deviceName"), QStringLiteral("userName"),
                QStringLiteral("registrationEmail"), QStringLiteral("sentByKMClient")}));
        QCOMPARE(form.field(QStringLiteral("sentByKMClient")), QStringLiteral("yes"));
        QCOMPARE(form.field(QStringLiteral("usb")), QStringLiteral("false"));
        QCOMPARE(form.fileCount(), 1);
        const CMultipartTestPart file = form.file(QStringLiteral("fileUpload_1"));
        QCOMPARE(file.fileName, QStringLiteral("palvorine-logs.zip"));
        QCOMPARE(file.contentType, QByteArray("application/zip"));
        QCOMPARE(file.data, sendLogFilesRead(zipPath(support)));

        // finalize deletes the zip file.
        QVERIFY(QFileInfo::exists(zipPath(support)));
        support.onFinished();
        QCOMPARE(support.state(), CSendLogFiles::S_Finished);
        QVERIFY(!QFileInfo::exists(zipPath(support)));
    }

    // Without attached logs nothing is zipped and only the fields go; empty
    // contact fields are sent, contact fields never set are not.
    void fieldsOnly()
    {
        CSendLogFiles support;
        QVERIFY(support.initialize());
        support.reset(QStringList({QStringLiteral("1: \"x\"")}));
        support.setContactName(QStringLiteral("Ann <a&b>"));
        support.setContactEmail(QString());
        support.setAttachLogFiles(false);
        CSendLogFilesStates states(&support);
        QVERIFY(prepare(support));
        QCOMPARE(states.seen, QStringList());
        QCOMPARE(support.state(), CSendLogFiles::S_Initialized);
        QVERIFY(QDir(sendFolder()).entryList(QDir::Files).isEmpty());

        QVERIFY(support.sendLogs());
        QVERIFY(waitForEnd(support));
        QCOMPARE(states.seen, QStringList({QStringLiteral("3 "), QStringLiteral("4 ")}));
        const CMultipartTestBody form = lastForm();
        QVERIFY(form.valid);
        QVERIFY(form.closed);
        QCOMPARE(form.fileCount(), 0);
        QCOMPARE(form.fieldNames().mid(7),
            QStringList({QStringLiteral("contactPerson"), QStringLiteral("contactEmail"),
                QStringLiteral("sentByKMClient")}));
        QCOMPARE(form.field(QStringLiteral("contactEmail")), QStringLiteral(""));
        QCOMPARE(form.field(QStringLiteral("contactPerson")), QStringLiteral("Ann &lt;a&amp;b&gt;"));
        QVERIFY(!form.hasField(QStringLiteral("contactTel")));
        QVERIFY(!form.hasField(QStringLiteral("description")));
    }

    // A zip failure signals S_Aborted with the zipper's code; the end of the
    // preparation then only replaces the message.
    void zipFailure()
    {
        // A file where the folder for logs to send belongs.
        QDir(sendFolder()).removeRecursively();
        QVERIFY(sendLogFilesWrite(QDir::cleanPath(sendFolder()), "not a folder"));
        CSendLogFiles support;
        QVERIFY(support.initialize());
        support.reset(QStringList({QStringLiteral("1: \"x\"")}));
        CSendLogFilesStates states(&support);
        QVERIFY(!prepare(support));
        QCOMPARE(states.seen, QStringList({QStringLiteral("1 "), QStringLiteral("5 Zip error: 0")}));
        QCOMPARE(support.state(), CSendLogFiles::S_Aborted);
        QCOMPARE(support.errorMessage(), QStringLiteral("Failed to prepare zip file."));
        QCOMPARE(m_Server->requestCount(), 0);
    }

    // An "info.txt" that cannot be written (a folder of that name) is left
    // out; the logs are zipped all the same.
    void infoTxtCannotBeCreated()
    {
        QVERIFY(QDir().mkpath(QDir(logFolder()).filePath(QStringLiteral("info.txt"))));
        CSendLogFiles support;
        QVERIFY(support.initialize());
        support.reset(QStringList({QStringLiteral("1: \"x\"")}));
        QVERIFY(prepare(support));
        QCOMPARE(support.state(), CSendLogFiles::S_Prepared);
        const QMap<QString, QByteArray> entries = sendLogFilesEntries(sendLogFilesRead(zipPath(support)));
        QCOMPARE(entries.value(QStringLiteral("logs/palvorine.log")), QByteArray("first line\n"));
        QVERIFY(!entries.value(QStringLiteral("logs/info.txt")).contains("Kavrimond"));
    }

    // Logs attached but no zip file to read: nothing is sent.
    void unreadableZipFile()
    {
        CSendLogFiles support;
        QVERIFY(support.initialize());
        support.reset(QStringList({QStringLiteral("1: \"x\"")}));
        CSendLogFilesStates states(&support);
        QVERIFY(!support.sendLogs());
        QCOMPARE(states.seen, QStringList({QStringLiteral("5 Failed to read zip file.")}));
        QCOMPARE(m_Server->requestCount(), 0);
    }

    void failedUpload()
    {
        m_Server->setDefaultReply(CHttpTestServer::Reply(500, "broken"));
        CSendLogFiles support;
        QVERIFY(support.initialize());
        support.reset(QStringList({QStringLiteral("1: \"x\"")}));
        support.setAttachLogFiles(false);
        QVERIFY(support.sendLogs());
        QVERIFY(waitForEnd(support));
        QCOMPARE(support.state(), CSendLogFiles::S_Aborted);
        const QString reason = support.getLastStatus().errorString();
        QVERIFY(!reason.isEmpty());
        QCOMPARE(support.errorMessage(), QStringLiteral("Failed to upload: %1").arg(reason));
        QVERIFY(m_Server->requestCount() >= 1);
    }

    // reset empties the attachments and attaches the logs again.
    void resetEmptiesAttachments()
    {
        const QString extra = m_Fixture->homePath().absolutePathAndName() + QStringLiteral("/extra.txt");
        QVERIFY(sendLogFilesWrite(extra, "attached"));
        CSendLogFiles support;
        QVERIFY(support.initialize());
        support.setAttachments({CPath(extra)});
        support.setAttachLogFiles(false);
        support.setContactTel(QStringLiteral("123"));
        support.reset(QStringList({QStringLiteral("1: \"x\"")}));
        QVERIFY(support.attachLogFiles());
        QCOMPARE(support.contactTel(), QString());
        QVERIFY(prepare(support));
        const QMap<QString, QByteArray> entries = sendLogFilesEntries(sendLogFilesRead(zipPath(support)));
        QVERIFY(entries.contains(QStringLiteral("logs/info.txt")));
        QVERIFY(!entries.contains(QStringLiteral("extra.txt")));
    }

    // A receiver of stateChanged reads a field while abortZipper runs: the
    // field lock is not held then, so this ends instead of deadlocking.
    void receiverReadsFieldDuringAbort()
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto seen = std::make_shared<QString>();
        std::thread worker([done, seen] {
            CSendLogFiles support;
            support.setContactName(QStringLiteral("Ann"));
            QObject::connect(&support, &CSendLogFiles::stateChanged, &support,
                [&support, seen](int) { *seen = support.contactName(); }, Qt::DirectConnection);
            support.abortZipper();
            support.onAbort();
            done->store(true);
        });
        // A deadlock leaves the worker stuck: detach it so the failure is
        // reported rather than hanging in join.
        worker.detach();
        QTRY_VERIFY_WITH_TIMEOUT(done->load(), kSendLogFilesWaitMs);
        QCOMPARE(*seen, QStringLiteral("Ann"));
    }

    // The zip step runs in the file line, not on the main thread, and a
    // stop while it is under way ends it: the application's stop (the
    // line's), the request finalized, the request's object gone. Nothing of
    // the archive stays and nothing more is heard.
    void stopEndsTheZipUnderWay_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("application stop") << "stop";
        QTest::newRow("request finalized") << "finalized";
        QTest::newRow("request gone") << "gone";
    }
    void stopEndsTheZipUnderWay()
    {
        QFETCH(QString, how);
        sendLogFilesHoldReset();
        CSendLogFiles::setPrepareHookForTesting(&sendLogFilesHold);
        std::unique_ptr<CSendLogFiles> support(new CSendLogFiles);
        QVERIFY(support->initialize());
        support->reset(QStringList({QStringLiteral("1: \"x\"")}));
        QStringList seen;
        QObject::connect(support.get(), &CSendLogFiles::stateChanged, this,
            [&seen](int state) { seen << QStringLiteral("%1 ").arg(state); });
        QVERIFY(support->prepareLogs());
        QVERIFY(g_SendLogFilesEntered.tryAcquire(1, kSendLogFilesWaitMs));
        QVERIFY(!g_SendLogFilesHeldOnMain.load());
        if (how == QLatin1String("stop")) {
            // As the application's stop: the line is told first, then waited for.
            kmBeginStopFileLine();
            g_SendLogFilesRelease.release();
            QVERIFY(kmStopFileLine(kSendLogFilesWaitMs));
        } else {
            if (how == QLatin1String("finalized"))
                support->onAbort();
            else
                support.reset();
            g_SendLogFilesRelease.release();
            QTRY_VERIFY_WITH_TIMEOUT(kmFileLinePendingCount() == 0, kSendLogFilesWaitMs);
        }
        CSendLogFiles::setPrepareHookForTesting(nullptr);
        // Whatever the step's end would deliver has arrived by now.
        QCoreApplication::processEvents();
        QCOMPARE(QDir(sendFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
        // S_Preparing only (finalizing drops the connections first).
        QCOMPARE(seen, QStringList({QStringLiteral("1 ")}));
        if (support)
            QVERIFY(support->state() != CSendLogFiles::S_Prepared);
        QCOMPARE(m_Server->requestCount(), 0);
    }

    void fieldTables()
    {
        QCOMPARE(CSendLogFiles::fieldToInfoTxt(CSendLogFiles::F_ContactPerson), QString());
        QCOMPARE(CSendLogFiles::fieldToFormField(CSendLogFiles::F_SpaceUrls), QString());
        QCOMPARE(CSendLogFiles::fieldToInfoTxt(CSendLogFiles::F_SpaceUrls), QStringLiteral("Space URLS:"));
        QCOMPARE(QMetaEnum::fromType<CSendLogFiles::State>().valueToKey(CSendLogFiles::S_Finished),
            "S_Finished");
        QCOMPARE(QMetaEnum::fromType<CSendLogFiles::Field>().keyCount(), 12);
    }
};

KM_TEST_MAIN(TestSendLogFiles)
#include "tst_sendlogfiles.moc"
