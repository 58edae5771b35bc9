/*
 * Tests what ATransferProtocol does itself, with no network: a reader subclass hands out scripted
 * messages and a recording sink notes what is passed on for insertion. The message tests take a
 * space standing at 3_100, hand it to the reader through initGetLog, feed in messages and compare
 * the result, the sink's calls and the position the space holds afterwards. Further tests cover
 * the static file helpers, the temporary file handler and the check of blob names. Settings are
 * set up once for the whole run, while init and cleanup renew the space fixture and the super PIN
 * around each test, so a key installed by one test does not reach the next.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "fs/File.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "transfer/KM2Protocol.h"
#include "transfer/TempFileHandler.h"
#include "transfer/TransferProtocol.h"
#include "support/LogCapture.h"
#include "support/RecordingMessageSink.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TestMain.h"

namespace {

// A protocol whose reader hands out scripted messages, then answers 1.
class ProtocolBaseReader : public ATransferProtocol
{
public:
    // One scripted message. Its own start is not stored: next is where it ends, and the following
    // message starts there.
    struct Message
    {
        QByteArray id;
        QString next;
        QByteArray data;
    };
    // Consumed from the front, so what is left after a loop shows where the loop stopped.
    QList<Message> m_Script;
    // Counts the calls, including the one that finds the script empty: two messages read to the
    // end make three reads.
    int m_Reads = 0;
    // End of the message handed out last, empty before the first one. It outlives a script, so a
    // second script assigned to the same reader carries on from there.
    QString m_Last;

    void getLog(const QSharedPointer<CSpace> &, const CTransferUrl &, const QSharedPointer<ATransferProtocol::CLogPos> &,
        const CPath &, CTransferTypes::Type) override
    {
    }
    void putLog(const QByteArray &, const QByteArray &, const CTransferUrl &,
        const QSharedPointer<ATransferProtocol::CLogPos> &, CTransferTypes::Type) override
    {
    }
    void getBlob(const CTransferUrl &, const QString &, const CPath &, unsigned int) override { }
    void putBlob(const CPath &, const CTransferUrl &, const QString &, const QByteArray &, ATransferProtocol::BlobType,
        unsigned int) override
    {
    }
    void deleteBlob(const CTransferUrl &, const QString &, ATransferProtocol::BlobType, unsigned int) override { }
    void createSpace(unsigned long long, CTransferUrl, unsigned int, const QString &, const QString &, unsigned int,
        const QString &, const QString &, const QString &, const QString &, unsigned int, bool) override
    {
    }
    void deleteSpace(const CTransferUrl &) override { }
    CTransferUrl getBlobUrl(const CTransferUrl &url, const QString &, ATransferProtocol::BlobType, unsigned int) override
    {
        return url;
    }
    // The base class gets real KM2 positions here, so the texts in the tests must have that form,
    // such as 3_100.
    QSharedPointer<ATransferProtocol::CLogPos> parseLogPosition(const QString &text, int) override
    {
        return QSharedPointer<ATransferProtocol::CLogPos>(new CKM2Protocol::CKM2LogPos(text));
    }
    bool isRequestFinished() override { return true; }
    void abort() override { }

    // Answers 0 with a message and 1 once the script is used up. With 1 the output arguments are
    // left as the caller passed them.
    int deserializeNextMessage2(
        QString &logPosition, QByteArray &messageId, QString &nextLogPosition, QByteArray &messageData) override
    {
        ++m_Reads;
        if (m_Script.isEmpty())
            return 1;
        const Message message = m_Script.takeFirst();
        // The position of a message is where the one before it ended.
        if (!m_Last.isEmpty())
            logPosition = m_Last;
        // Set after logPosition has been filled in, since that needs the previous end. The first
        // message leaves the caller's logPosition alone and so starts where the caller said.
        m_Last = message.next;
        messageId = message.id;
        nextLogPosition = message.next;
        messageData = message.data;
        return 0;
    }
};

// The position is set, fetched and read back under this one type. With different types the tests
// would look at a position the reader never moved.
const CTransferTypes::Type kProtocolBaseLog = CTransferTypes::DB_TRANSFERIN_MESSAGE;

// A space without a position gives an empty text, so a comparison fails with a readable message
// instead of following a null pointer.
QString protocolBasePosition(const QSharedPointer<CSpace> &space)
{
    const ATransferProtocol::CLogPosPtr position = space->getLogPosition(kProtocolBaseLog);
    return position ? position->toString() : QString();
}

// Reads the raw bytes on disk through a plain QFile, so encrypted content is seen as it is stored.
// The marker text keeps a file that cannot be opened apart from an empty one.
QByteArray protocolBaseReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot open>");
}

} // namespace

class TestProtocolBase : public QObject
{
    Q_OBJECT

private:
    // Holds the home and program directories and the download target, and is removed together with
    // the test object.
    QTemporaryDir m_Root;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // Gives a new space that already stands at 3_100, the start the message tests rely on. A null
    // from the fixture is passed on, so callers verify the pointer before using it.
    QSharedPointer<CSpace> addSpace()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Protocol");
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space)
            space->setLogPosition(kProtocolBaseLog, QStringLiteral("3_100"), true, nullptr);
        return space;
    }

private slots:
    void initTestCase()
    {
        // Settings as at start-up, so that the encrypted area exists.
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // Both directories are redirected into the temporary root: the program directory before
        // initSettings runs, the home through its argument.
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
        // The result is dropped: the call is there so that the switchboard exists before the first
        // test.
        CSwitchBoard::instance();
    }

    // The path set in initTestCase lies in m_Root, which goes away with this object, so it is
    // replaced by an empty one.
    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // The super PIN is put into its unencrypted state before the fixture is built, so the fixture
    // starts from the same state for each test.
    void init()
    {
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // The fixture goes first, while the super PIN still has the state the test gave it. The reset
    // then drops a key such as the one fileForReadingOfAnEncryptedFile installs.
    void cleanup()
    {
        m_Fixture.reset();
        CSuperPIN::instance()->resetForTesting();
    }

    // The base is 1000 in each row, and the device ID moves the result above it (1040), leaves it
    // there (1000) or moves it below (950). The byte arrays are given explicit lengths because
    // they are raw bytes, not text.
    void deviceSnapshotOffset_data()
    {
        QTest::addColumn<QByteArray>("deviceID");
        QTest::addColumn<qint64>("offset");
        QTest::newRow("A") << QByteArray("A") << qint64(1040);
        QTest::newRow("bytes summing to 20") << QByteArray("\x05\x05\x0A", 3) << qint64(1000);
        QTest::newRow("0xFF") << QByteArray("\xFF", 1) << qint64(950);
    }

    void deviceSnapshotOffset()
    {
        QFETCH(QByteArray, deviceID);
        QFETCH(qint64, offset);
        QCOMPARE(CKM2Protocol::CKM2LogPos().getDeviceSnapshotOffset(1000, deviceID), offset);
    }

    void registersTheResultTypes()
    {
        ProtocolBaseReader reader;
        // The reader is built first, so that a registration done in its constructor has happened.
        // Qt copies the arguments of a queued connection through its meta type system, and
        // connecting by signature fails when a type name is unknown there.
        QVERIFY(QMetaType::type("ATransfer") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("ATransfer::HostServerStatus") != QMetaType::UnknownType);
        // Connected by signature, as the facade's queued connections are.
        QVERIFY(QObject::connect(&reader, SIGNAL(doRequestFinished(ATransfer)), &reader, SLOT(abort()),
            Qt::QueuedConnection));
    }

    // initGetLog has not been called, so the reader has no space. The call still answers true,
    // nothing reaches the sink, and even a message with an ID does not count as found.
    void withoutASpaceNothingHappens()
    {
        CRecordingMessageSink sink;
        ProtocolBaseReader reader;
        QVERIFY(reader.insertMessageUpdateLogPosition("ID", QStringLiteral("3_100"), QStringLiteral("3_200"), "m"));
        QVERIFY(sink.m_Calls.isEmpty());
        QVERIFY(!reader.validMessagesFound());
    }

    // The end position is the null string. The refusal is an assertion that is logged and answered
    // with false, and it comes before the insertion: the sink sees nothing and the space stays at
    // 3_100.
    void emptyNextPositionIsRefused()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CRecordingMessageSink sink;
        ProtocolBaseReader reader;
        reader.initGetLog(space, kProtocolBaseLog);
        CLogCapture log;
        QVERIFY(!reader.insertMessageUpdateLogPosition("ID", QStringLiteral("3_100"), QString(), "m"));
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!nextLogPos.isEmpty()")});
        QVERIFY(sink.m_Calls.isEmpty());
        QCOMPARE(protocolBasePosition(space), QStringLiteral("3_100"));
    }

    // The two calls form a chain, 3_100 to 3_150 and on to 3_250, each starting where the one
    // before ended. The message without an ID moves the position too, so a missing ID affects
    // validMessagesFound but not the progress through the log.
    void insertedMessageMovesThePosition()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CRecordingMessageSink sink;
        ProtocolBaseReader reader;
        reader.initGetLog(space, kProtocolBaseLog);

        // Without an ID: inserted, but no valid message found.
        QVERIFY(reader.insertMessageUpdateLogPosition(
            QByteArray(), QStringLiteral("3_100"), QStringLiteral("3_150"), "no id"));
        QCOMPARE(sink.m_Calls.size(), 1);
        QCOMPARE(sink.m_Calls.at(0).data, QByteArray("no id"));
        QVERIFY(!reader.validMessagesFound());
        QCOMPARE(protocolBasePosition(space), QStringLiteral("3_150"));

        QVERIFY(reader.insertMessageUpdateLogPosition(
            "MESSAGE1", QStringLiteral("3_150"), QStringLiteral("3_250"), "payload"));
        QCOMPARE(sink.m_Calls.size(), 2);
        QCOMPARE(sink.m_Calls.at(1).messageId, QByteArray("MESSAGE1"));
        // The sink gets the start and end given to the call, not the position the space holds
        // afterwards.
        QCOMPARE(sink.m_Calls.at(1).logPosition, QStringLiteral("3_150"));
        QCOMPARE(sink.m_Calls.at(1).nextLogPosition, QStringLiteral("3_250"));
        QCOMPARE(sink.m_Calls.at(1).data, QByteArray("payload"));
        QVERIFY(reader.validMessagesFound());
        QCOMPARE(protocolBasePosition(space), QStringLiteral("3_250"));

        // A new fetch starts without valid messages.
        reader.initGetLog(space, kProtocolBaseLog);
        QVERIFY(!reader.validMessagesFound());
    }

    // The message starts at 3_100, which is also the end mark of the cleanup, so it is not
    // inserted. The answer is still true and the message counts as valid, but the position stays
    // at 3_100, unlike in a recovery that has reached its mark.
    void cleanupAtItsEndMarkSkips()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        // Direct access to the private data puts the space into the cleanup phase without running
        // a cleanup.
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        data.m_Phase = CSpace::P_CLEANUP_BLOBS;
        data.m_BlobCleanupLogPosition = QStringLiteral("3_100");
        data.m_BlobCleanupSnapshotLogPosition = QStringLiteral("3_100");
        CRecordingMessageSink sink;
        ProtocolBaseReader reader;
        reader.initGetLog(space, kProtocolBaseLog);
        QVERIFY(reader.insertMessageUpdateLogPosition("ID", QStringLiteral("3_100"), QStringLiteral("3_200"), "m"));
        QVERIFY(sink.m_Calls.isEmpty());
        QCOMPARE(protocolBasePosition(space), QStringLiteral("3_100"));
        QVERIFY(reader.validMessagesFound());
    }

    // The message is skipped as in the cleanup case, but here the position moves on to 3_200.
    void recoveryAtItsEndMarkFollowsTheLog()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        data.m_Mode = CSpace::M_PointInTimeRecovery;
        data.m_PointInTimeRecoveryLogPosition = QStringLiteral("3_100");
        data.m_PointInTimeRecoverySnapshotLogPosition = QStringLiteral("3_100");
        CRecordingMessageSink sink;
        ProtocolBaseReader reader;
        reader.initGetLog(space, kProtocolBaseLog);
        QVERIFY(reader.insertMessageUpdateLogPosition("ID", QStringLiteral("3_100"), QStringLiteral("3_200"), "m"));
        QVERIFY(sink.m_Calls.isEmpty());
        QCOMPARE(protocolBasePosition(space), QStringLiteral("3_200"));
    }

    // The marks at 9_0 lie behind the message's range of 3_100 to 3_200, so it is handled as in
    // normal operation: inserted, and the position follows.
    void recoveryBeforeItsEndMarkInserts()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        data.m_Mode = CSpace::M_PointInTimeRecovery;
        data.m_PointInTimeRecoveryLogPosition = QStringLiteral("9_0");
        data.m_PointInTimeRecoverySnapshotLogPosition = QStringLiteral("9_0");
        CRecordingMessageSink sink;
        ProtocolBaseReader reader;
        reader.initGetLog(space, kProtocolBaseLog);
        QVERIFY(reader.insertMessageUpdateLogPosition("ID", QStringLiteral("3_100"), QStringLiteral("3_200"), "m"));
        QCOMPARE(sink.m_Calls.size(), 1);
        QCOMPARE(protocolBasePosition(space), QStringLiteral("3_200"));
    }

    // The sink records the call and then refuses it, hence one call and the answer false. The
    // position moves after a successful insertion, so it stays at 3_100 and the refused message is
    // not passed over.
    void refusedInsertionKeepsThePosition()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CRecordingMessageSink sink;
        sink.m_Answer = false;
        ProtocolBaseReader reader;
        reader.initGetLog(space, kProtocolBaseLog);
        CLogCapture log;
        QVERIFY(!reader.insertMessageUpdateLogPosition("ID", QStringLiteral("3_100"), QStringLiteral("3_200"), "m"));
        QCOMPARE(sink.m_Calls.size(), 1);
        QCOMPARE(protocolBasePosition(space), QStringLiteral("3_100"));
        QVERIFY(log.contains(QStringLiteral("failed to insert Message")));
    }

    void readingLoop()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CRecordingMessageSink sink;
        ProtocolBaseReader reader;
        reader.initGetLog(space, kProtocolBaseLog);
        // M1 starts at the 3_100 given to the loop, and M2 at 3_200, where M1 ended.
        reader.m_Script = {{"M1", QStringLiteral("3_200"), "one"}, {"M2", QStringLiteral("3_300"), "two"}};
        QByteArray messageId;
        // The loop hands back the reader's 1 as its own result. Three reads are two messages and
        // the call that finds the script empty.
        QCOMPARE(reader.deserializeAndInsertMessages(QStringLiteral("3_100"), messageId), 1);
        QCOMPARE(reader.m_Reads, 3);
        QCOMPARE(sink.m_Calls.size(), 2);
        QCOMPARE(sink.m_Calls.at(1).messageId, QByteArray("M2"));
        QCOMPARE(protocolBasePosition(space), QStringLiteral("3_300"));

        // A refused message ends the loop with 2; the position stays before it.
        sink.m_Answer = false;
        // M3 starts at 3_300, the end of M2 that the reader still remembers, which matches the
        // start given to the loop below.
        reader.m_Script = {{"M3", QStringLiteral("3_400"), "three"}, {"M4", QStringLiteral("3_500"), "four"}};
        CLogCapture log;
        QCOMPARE(reader.deserializeAndInsertMessages(QStringLiteral("3_300"), messageId), 2);
        // The refused M3 is recorded as the third call. M4 is still in the script, which shows
        // that nothing was read after the refusal.
        QCOMPARE(sink.m_Calls.size(), 3);
        QCOMPARE(reader.m_Script.size(), 1);
        QCOMPARE(protocolBasePosition(space), QStringLiteral("3_300"));
    }

    void fileForReadingOfAnEncryptedFile()
    {
        CSuperPIN *superPin = CSuperPIN::instance();
        // Installing a key pair is enough to bring the super PIN from unencrypted to encrypted and
        // unlocked, without a PIN being entered.
        superPin->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, '\x5e')), CKeyAES::fromByteArray(QByteArray(32, '\x21')));
        QCOMPARE(superPin->getEncryptionStatus(), CSuperPIN::ES_EncryptedUnlocked);
        const CPath folder = CKernel::sSettings()->getLocalTransferOutFolder();
        QVERIFY(QDir().mkpath(folder.absolutePathAndName()));
        const QString path = folder.absolutePathAndName() + QStringLiteral("/upload");
        const QByteArray plain("the plain text of an upload");
        {
            // The inner block ends the writer before the file is read again. closeChecked is
            // verified because data can still fail to reach the disk when the file is closed.
            CEncryptedFile file(path);
            file.setCryptMode(CEncryptedFile::CM_EncryptNewFiles);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(plain), qint64(plain.size()));
            QVERIFY(file.closeChecked());
        }
        QVERIFY(!protocolBaseReadFile(path).contains(plain));

        // The helper returns a file that is already open and belongs to the caller. Reading
        // through it gives the plain text back, although the bytes on disk do not contain it.
        std::unique_ptr<CEncryptedFile> file(ATransferProtocol::createNewFileForReading(CPath(path)));
        QVERIFY(file);
        QCOMPARE(file->readAll(), plain);
    }

    void fileForReadingThatIsMissing()
    {
        CLogCapture log;
        const CPath missing(m_Root.filePath(QStringLiteral("missing/file")));
        QVERIFY(!ATransferProtocol::createNewFileForReading(missing));
        QVERIFY(log.contains(QStringLiteral("Src does not exists")));
        // Counted before the call with an empty path, so that whatever that call logs cannot
        // change the number.
        QCOMPARE(log.assertConditions().size(), 1);
        QVERIFY(!ATransferProtocol::createNewFileForReading(CPath()));
    }

    void fileForWritingMakesFoldersAndAppends()
    {
        const QString path = m_Root.filePath(QStringLiteral("download/a/b/blob"));
        {
            // None of the folders download/a/b exists yet, so the helper has to create them. The
            // block ends the file, which writes its content out before the second one is opened.
            std::unique_ptr<CFile> file(ATransferProtocol::createNewFileForWriting(CPath(path)));
            QVERIFY(file);
            QCOMPARE(file->write("first,"), qint64(6));
        }
        {
            // The same path again: the helper must not truncate, so the content becomes "first,"
            // followed by "second".
            std::unique_ptr<CFile> file(ATransferProtocol::createNewFileForWriting(CPath(path)));
            QVERIFY(file);
            QCOMPARE(file->write("second"), qint64(6));
        }
        QCOMPARE(protocolBaseReadFile(path), QByteArray("first,second"));
        CLogCapture log;
        QVERIFY(!ATransferProtocol::createNewFileForWriting(CPath()));
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!to.isEmpty()")});
    }

    void temporaryFolderIsEmptiedOncePerProcess()
    {
        const QString folder = CKernel::sSettings()->getLocalTransferInTmpFolder().absolutePathAndName();
        QVERIFY(QDir().mkpath(folder));
        // Carries the name prefix of the handler's own files, as if a former process had left it
        // behind.
        const QString leftOver = folder + QStringLiteral("/km2_protocol_temp.left");
        {
            QFile file(leftOver);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        // A fresh handler stands for the first use in a process.
        CTempFileHandler handler;
        // The left-over is gone right after this call, before a temporary file has been asked for.
        // The handler lives on the stack, so the previous instance is kept and put back at the
        // end.
        CTempFileHandler *previous = CTempFileHandler::setInstanceForTesting(&handler);
        QVERIFY(!QFile::exists(leftOver));
        QCOMPARE(CTempFileHandler::instance(), &handler);

        // The file comes back unopened and belongs to the caller. QTemporaryFile gets its final
        // name when it is opened, so the name is checked after that.
        std::unique_ptr<QTemporaryFile> first(CTempFileHandler::instance()->newTempFile());
        QVERIFY(first);
        QVERIFY(first->open());
        QVERIFY(first->fileName().startsWith(folder + QStringLiteral("/km2_protocol_temp.")));
        const QString firstName = first->fileName();
        // Handing out more files empties nothing.
        std::unique_ptr<QTemporaryFile> second(CTempFileHandler::instance()->newTempFile());
        QVERIFY(second && second->open());
        QVERIFY(QFile::exists(firstName));
        // Destroying the object removes its file, so callers keep it alive as long as they need
        // the content.
        first.reset();
        QVERIFY(!QFile::exists(firstName));
        second.reset();

        // Someone removed the folder meanwhile.
        QVERIFY(QDir(folder).removeRecursively());
        // QTemporaryFile does not create directories, so open can succeed here only if the handler
        // has made the folder again.
        std::unique_ptr<QTemporaryFile> third(CTempFileHandler::instance()->newTempFile());
        QVERIFY(third && third->open());
        QVERIFY(QDir(folder).exists());
        third.reset();
        CTempFileHandler::setInstanceForTesting(previous);
    }

    void blobNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("separator") << QStringLiteral("a/b") << false;
        QTest::newRow("climbing") << QStringLiteral("../x") << false;
        // 16 characters, the NUL and 15 more make 32, the length of a valid name, so it must be
        // the NUL that is refused.
        QTest::newRow("NUL") << QStringLiteral("ABCDEFGHIJKLMNOP") + QChar(0) + QStringLiteral("RSTUVWXYZ234567")
                             << false;
        // 31 characters of the permitted kind: the length alone makes it invalid.
        QTest::newRow("one short") << QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ23456") << false;
        // The leading "../" and 29 letters and digits make 32, so a check of the length alone
        // would let this path out of the folder pass.
        QTest::newRow("climbing at full length") << QStringLiteral("../DEFGHIJKLMNOPQRSTUVWXYZ234567") << false;
        QTest::newRow("global ID") << QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") << true;
    }

    void blobNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(ATransferProtocol::isValidBlobName(name), valid);
    }
};

// The class with Q_OBJECT is declared in this source file, so the generated moc code has to be
// included after it.
KM_TEST_MAIN(TestProtocolBase)
#include "tst_protocolbase.moc"
