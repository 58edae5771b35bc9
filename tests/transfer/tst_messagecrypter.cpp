/*
 * Tests how incoming messages are decrypted, split into events and stored, and how outgoing ones
 * are written, stamped and encrypted. The helpers build messages from a version word and an AES
 * blob without going through CMessageCrypter, and the results are read back with plain SQL from
 * tbl_eventin and tbl_space. init() gives each test row a new fixture, a Space and a random key.
 * Qt runs the data functions before init(), so rows that need the Space key hold plain bytes or a
 * description and the test body encrypts them. The sync and reader hooks and the count of damaged
 * reads are static state of CMessageCrypter, which init() and cleanup() must reset between tests.
 */
#include <QtTest>

#include <atomic>
#include <memory>

#include <unistd.h>

#include <QBuffer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/Space.h"
#include "core/UserManager.h"
#include "cryptography/EVPCrypter.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAESWrapper.h"
#include "cryptography/UserDataCrypter.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "fs/File.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/DBOldLayout.h"
#include "support/DBTestUtil.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "transfer/MessageCrypter.h"
#include "support/TestMain.h"

namespace {

// Fixes the byte order of the header words at little-endian, whatever the host uses: 0x12345678
// becomes 78 56 34 12.
QByteArray messageCrypterLe32(quint32 value)
{
    return CEventRecordBuilder::le(value, 4);
}

// The word of a version, computed here from the format's fixed values.
quint32 messageCrypterWordOf(quint32 version)
{
    // For version 1 the sum is 0x000F4A35 + 0x0BCBD5E7 = 0x0BDB201C, stored as the bytes 1C 20 DB
    // 0B that the upload tests compare. The unsigned arithmetic wraps modulo 2^32: version 4096
    // gives 0xF4A35000 + 0x0BCBD5E7, which leaves 0x006F25E7.
    return quint32(version * 0x000F4A35u + 0x0BCBD5E7u);
}

// Takes pointer and size rather than a C string, since random key bytes may contain zeros.
CKeyAES messageCrypterKey(const QByteArray &bytes)
{
    return CKeyAES(bytes.constData(), bytes.size());
}

// Makes 32 random bytes, the length of an AES-256 key. A second call serves as the wrong key in
// the tests, as two equal results are practically impossible.
QByteArray messageCrypterRandomKey()
{
    QByteArray key(32, '\0');
    // The upper bound of bounded() is exclusive, so the values run from 0 to 255 and cover the
    // whole byte.
    for (char &byte : key)
        byte = char(QRandomGenerator::global()->bounded(256));
    return key;
}

// A plain message: the events in exchange form, one after another.
QByteArray messageCrypterPlain(const QList<CEvent> &events)
{
    QByteArray plain;
    // Works on a copy of the event, so the caller's list stays as it was whatever storeForWeb()
    // does to the object. An empty list gives an empty message, and the records follow each other
    // without a separator or a count.
    for (CEvent event : events)
        plain += event.storeForWeb();
    return plain;
}

// Builds the standard event of these tests. The path reads back with a trailing separator, so "/a"
// given here is compared as "/a/" after storing.
CEvent messageCrypterFolderEvent(const QString &path)
{
    CEvent event = EventTestUtil::storable(CEventType::ET_CreateDirectory);
    event.m_CreateDirectoryEvent.setPath(path);
    return event;
}

// Version word, then the AES blob of the plain data under the key.
QByteArray messageCrypterEncrypted(const QByteArray &plain, const QByteArray &key, quint32 version = 1)
{
    QByteArray payload;
    // A failed encryption returns an empty array instead of a bare version word. Callers can
    // therefore tell it from a message by checking that the size is above 4, the length of the
    // version word.
    if (!CSAESWrapper::encryptWithKey([] { return true; }, 1, CSAES::CT_Default, plain,
            messageCrypterKey(key), &payload))
        return QByteArray();
    return messageCrypterLe32(messageCrypterWordOf(version)) + payload;
}

// One row of tbl_eventin with its event already decoded. Type is kept apart because it tells the
// queue the message came from, 1 for log messages and 2 for snapshot messages.
struct MessageCrypterRow
{
    int type = 0;
    CEvent event;
};

// The incoming events of the Space, in order.
QList<MessageCrypterRow> messageCrypterStored(quint32 spaceID)
{
    QList<MessageCrypterRow> rows;
    // Ordering by ID gives the order of insertion, which lets the tests compare the stored events
    // with the order inside the message.
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT Type, Event FROM tbl_eventin WHERE SpaceID = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    // A query that fails gives an empty list as well, the same result as a Space without incoming
    // events.
    if (!query.execute())
        return rows;
    while (query.next()) {
        MessageCrypterRow row;
        row.type = query.value(0).toInt();
        row.event.loadEvent(query.value(1).toByteArray());
        rows << row;
    }
    return rows;
}

QString messageCrypterLogPosition(quint32 spaceID)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT LogPosition FROM tbl_space WHERE ID = ?"));
    query.bindValue(0, QVariant(spaceID));
    if (!query.execute() || !query.next())
        return QStringLiteral("<none>");
    return query.value(0).toString();
}

// Creates the parent folders first, because opening a file for writing does not create them and
// the transfer folder may not exist yet. The QFile closes on return, so its content can be read by
// the next step. A short write counts as a failure.
bool messageCrypterWriteFile(const CPath &path, const QByteArray &bytes)
{
    QDir().mkpath(path.parent().absolutePathAndName());
    QFile file(path.absolutePathAndName());
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Returns "<missing>" for a file that cannot be opened, so a comparison shows a lost file as
// something else than an empty one.
QByteArray messageCrypterReadFile(const CPath &path)
{
    QFile file(path.absolutePathAndName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A device that reports a size but fails every read after the first `good`
// bytes, as a failing disk does.
class MessageCrypterFailingDevice : public QIODevice
{
public:
    // Opens itself, as QIODevice refuses reads on a device that is not open. The size is passed
    // apart from the data, so the device can go on reporting the full length of a message that it
    // will not deliver.
    MessageCrypterFailingDevice(const QByteArray &data, qint64 good, qint64 size)
        : m_Data(data)
        , m_Good(good)
        , m_Size(size)
    {
        open(QIODevice::ReadOnly);
    }
    // Random access makes pos() and size() meaningful: readData() takes its offset from pos(), and
    // a reader may ask for the size before it reads.
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_Size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 at = pos();
        // With good = 0 the first read fails at once. With good = 10 the first ten bytes arrive
        // and the next read gets -1, the value by which QIODevice reports an error.
        if (at >= m_Good) {
            setErrorString(QStringLiteral("Input/output error"));
            return -1;
        }
        // Cuts the read at the nearer of the good bytes and the real data. A request for 100 bytes
        // at position 4 with good = 10 yields 6, so a read across the limit is short and the
        // failure comes with the following one. The check above keeps the good part of this
        // difference above zero.
        const qint64 count = qMin(maxSize, qMin(m_Good, qint64(m_Data.size())) - at);
        memcpy(data, m_Data.constData() + at, size_t(count));
        return count;
    }
    // QIODevice declares this as pure virtual, so it must exist for the class to be instantiated,
    // though the device is opened for reading.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_Data;
    qint64 m_Good;
    qint64 m_Size;
};

// Written by the sync hook below and reset in init(), so neither the count nor the failure of one
// test row reaches the next.
std::atomic<int> s_MessageCrypterSyncCalls {0};
std::atomic<bool> s_MessageCrypterSyncFails {false};

// Stands in for fsync() through setSyncForTesting(). It counts the call before deciding its
// outcome, so failed syncs count too. Otherwise it passes the descriptor on to the real fsync().
int messageCrypterCountingSync(int fd)
{
    ++s_MessageCrypterSyncCalls;
    if (s_MessageCrypterSyncFails) {
        // A real fsync() sets errno along with -1, so the hook does the same for callers that turn
        // errno into a message.
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// Not reset by init(): the test that installs the stuck reader sets it to zero before each of its
// two runs.
std::atomic<int> s_MessageCrypterStuckReads {0};

// Reports a corrupted record and moves nothing.
void messageCrypterStuckReader(QDataStream &, CEvent &event)
{
    // The stream is left untouched on purpose. A loop that waits for the end of the data would
    // call this reader forever, so the number of calls shows whether the loop notices the missing
    // progress.
    ++s_MessageCrypterStuckReads;
    event = CEvent(CEventType::ET_Corrupted);
}

} // namespace

// Every test starts from a Space without stored events and ends with hooks and singletons reset,
// so the rows can run in any order or alone.
class TestMessageCrypter : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // The key bytes of m_Space. Messages encrypted with it can be read with the Space key, and a
    // fresh random key gives a message the Space cannot decrypt.
    QByteArray m_Key;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Runs one message through processMessageData() from memory, as if it stood at the given log
    // position. A null next position becomes an empty COptional, while an empty but non-null
    // string would still be passed as a value. The tests rely on the return value meaning that the
    // message is finished with, which includes discarded messages.
    bool process(const QByteArray &message, const QByteArray &id, const QString &position, const QString &next,
        std::function<bool()> keepGoing = [] { return true; },
        CTransferTypes::Type type = CTransferTypes::DB_TRANSFERIN_MESSAGE)
    {
        // QBuffer wants a pointer to a non-const array, hence the copy. It is declared before the
        // buffer, so it outlives it.
        QByteArray data = message;
        QBuffer device(&data);
        device.open(QIODevice::ReadOnly);
        return CMessageCrypter::processMessageData([] { return true; }, &device, id, position, m_Space, keepGoing,
            type, next.isNull() ? COptional<QString>() : COptional<QString>(next));
    }

private slots:
    void init()
    {
        // The fixture comes first because the Space is added to it. The key must be drawn before
        // the options are filled, or the Space would be created with an old or empty one.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Key = messageCrypterRandomKey();
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        options.key = m_Key;
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        // The other tests encrypt with m_Key and expect the Space to decrypt it. Checking this
        // here makes a mismatch show up as a setup failure rather than as a decryption error in
        // some later test.
        QCOMPARE(m_Space->getSpaceKeyBytes().toByteArray(), m_Key);
        s_MessageCrypterSyncCalls = 0;
        s_MessageCrypterSyncFails = false;
        // Several tests use the same message IDs, such as MSG1, so damaged reads counted in one
        // test must not bring another closer to the limit.
        CMessageCrypter::resetDamagedReadsForTesting();
    }

    void cleanup()
    {
        // A null pointer takes the hooks out again, so the next test runs with the normal reader
        // and sync.
        CMessageCrypter::setEventReaderForTesting(nullptr);
        CMessageCrypter::setSyncForTesting(nullptr);
        // The order matters: the user manager and the shared pointer let go of their objects while
        // the fixture still exists, and the fixture is destroyed last. Resetting the fixture first
        // could leave them holding a Space whose database is gone.
        CKernel::sUserManager()->clearForTesting();
        m_Space.clear();
        m_Fixture.reset();
    }

    // ---- Reading and the status table

    void statusTable_data()
    {
        // Raw bytes, or for a version of 0 or more an encrypted message of
        // that version (under the Space key or another one).
        QTest::addColumn<QByteArray>("message");
        // The Space key does not exist yet when this function runs, so an encrypted row names its
        // version here and statusTable() builds the message once init() has made the key.
        QTest::addColumn<int>("version");
        // Bytes a failing device delivers before its reads fail; -1: all.
        QTest::addColumn<int>("readable");
        QTest::addColumn<bool>("otherKey");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("logText");
        QTest::addColumn<bool>("processed");
        QTest::addColumn<int>("errorBits");

        const QByteArray v2 = messageCrypterLe32(messageCrypterWordOf(2));
        // 4095 is the highest version that is still treated as coming from a newer program. 4096
        // is refused as invalid from its word alone, without a look at the check bytes.
        const QByteArray v4095 = messageCrypterLe32(messageCrypterWordOf(4095));
        // From version 2 on, a second word must follow that equals the version word XOR
        // 0x5A3C96E1. It separates a real newer message, which asks for an upgrade, from random
        // bytes that happen to give a version in the range.
        const QByteArray v4095check = messageCrypterLe32(messageCrypterWordOf(4095) ^ 0x5A3C96E1u);
        // Cut messages keep the log position: they are read again.
        QTest::newRow("3 bytes") << QByteArray("abc") << -1 << -1 << false << int(CMessageCrypter::Damaged)
                                 << "Message too short" << false << 0;
        // Four bytes are enough for the version word, but the check word needs eight in total. Six
        // bytes therefore count as cut and not as an invalid check.
        QTest::newRow("6 bytes, version 2") << v2 + QByteArray("xy") << -1 << -1 << false
                                            << int(CMessageCrypter::Damaged) << "Message too short"
                                            << false << 0;
        // The device delivers the four bytes of the version and then fails, while its size still
        // says twelve. This makes it a read error and not a message that is too short.
        QTest::newRow("version 2, check unreadable")
            << v2 + QByteArray("abcdefgh") << -1 << 4 << false << int(CMessageCrypter::ReadError)
            << "Failed to read check bytes" << false << 0;
        QTest::newRow("version unreadable") << v2 + QByteArray("abcdefgh") << -1 << 0 << false
                                            << int(CMessageCrypter::ReadError) << "Failed to read version"
                                            << false << 0;
        QTest::newRow("version 4096") << messageCrypterLe32(messageCrypterWordOf(4096)) + QByteArray(8, 'x') << -1 << -1
                                      << false << int(CMessageCrypter::Invalid)
                                      << "Discarding message with invalid version" << true << 0;
        QTest::newRow("version 4095, valid check")
            << v4095 + v4095check + QByteArray(8, 'x') << -1 << -1 << false << int(CMessageCrypter::UpgradeRequired)
            << "Message with unsupported version received (upgrade required)" << false
            << int(CSpace::E_UpgradeRequired);
        QTest::newRow("version 4095, invalid check")
            << v4095 + messageCrypterLe32(0x12345678) << -1 << -1 << false << int(CMessageCrypter::Invalid)
            << "Discarding message with invalid check" << true << 0;
        QTest::newRow("version 0") << QByteArray() << 0 << -1 << false
                                   << int(CMessageCrypter::OK) << QString() << true << 0;
        QTest::newRow("version 1") << QByteArray() << 1 << -1 << false
                                   << int(CMessageCrypter::OK) << QString() << true << 0;
        // Ten good bytes are the version word and the first six of the AES blob, so the failure
        // falls into the payload.
        QTest::newRow("payload unreadable") << QByteArray() << 1 << 10 << false
                                            << int(CMessageCrypter::ReadError) << "Failed to read data" << false
                                            << 0;
        QTest::newRow("other key") << QByteArray() << 1 << -1 << true
                                   << int(CMessageCrypter::DecryptionFailed)
                                   << "Failed to decrypt, discarding message" << true
                                   << int(CSpace::E_DecryptFailed);
    }

    // Each row once read alone (status, log line), once processed (result,
    // Space error bits, stored events, log position).
    void statusTable()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, version);
        QFETCH(int, readable);
        QFETCH(bool, otherKey);
        QFETCH(int, status);
        QFETCH(QString, logText);
        QFETCH(bool, processed);
        QFETCH(int, errorBits);
        // A row with a version of -1 uses its raw bytes as they stand. The size check afterwards
        // catches a failed encryption, which would otherwise run as an empty message and give a
        // misleading status.
        if (version >= 0) {
            message = messageCrypterEncrypted(messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/a"))}),
                otherKey ? messageCrypterRandomKey() : m_Key, quint32(version));
            QVERIFY(message.size() > 4);
        }

        // Makes a new device for each of the two passes, since the first one reads its device and
        // may close it. The caller owns the result. QBuffer ignores setData() on an open buffer,
        // so the data goes in before open().
        const auto device = [&]() -> QIODevice * {
            if (readable >= 0)
                return new MessageCrypterFailingDevice(message, readable, message.size());
            auto *buffer = new QBuffer;
            buffer->setData(message);
            buffer->open(QIODevice::ReadOnly);
            return buffer;
        };
        {
            CLogCapture log;
            std::unique_ptr<QIODevice> reading(device());
            QByteArray plain;
            QCOMPARE(int(CMessageCrypter::decryptAndReadMessage([] { return true; }, m_Space->getSpaceKeyBytes(),
                         reading.get(), plain, QStringLiteral("MSG1"))),
                status);
            if (!logText.isEmpty())
                QVERIFY2(log.contains(logText), qPrintable(log.texts().join('\n')));
            // The output must be empty for any status but OK, so a caller cannot take half-read
            // content for a message.
            QCOMPARE(plain.isEmpty(), status != int(CMessageCrypter::OK));
            // Left open only for a later attempt or a newer program.
            const bool open = status == int(CMessageCrypter::ReadError)
                || status == int(CMessageCrypter::UpgradeRequired);
            // A damaged message may be read again too, but its device is closed, unlike after a
            // read error.
            QCOMPARE(reading->isOpen(), open);
        }

        // Created before the processing, because a spy records only signals sent after its
        // construction.
        QSignalSpy modified(m_Space.data(), &CSpace::doSpaceModified);
        std::unique_ptr<QIODevice> reading(device());
        const QString before = messageCrypterLogPosition(spaceID());
        QCOMPARE(CMessageCrypter::processMessageData([] { return true; }, reading.get(), "MSG1", "p-1", m_Space,
                     [] { return true; }, CTransferTypes::DB_TRANSFERIN_MESSAGE, COptional<QString>("p-2")),
            processed);
        QCOMPARE(int(m_Space->getSpaceErrors()), errorBits);
        if (errorBits == int(CSpace::E_DecryptFailed))
            QVERIFY(!modified.isEmpty());
        const bool stored = status == int(CMessageCrypter::OK);
        QCOMPARE(messageCrypterStored(spaceID()).size(), stored ? 1 : 0);
        // The position moves to p-2 only together with stored events. The discarded rows return
        // true and still leave the position as it was, so the return value alone does not tell
        // whether the log has moved.
        QCOMPARE(messageCrypterLogPosition(spaceID()), stored ? QStringLiteral("p-2") : before);
    }

    // A message read from a file: an unusable one takes its file with it, one
    // that may be read again keeps it.
    void unusableFileIsDeleted_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("kept");
        QTest::newRow("3 bytes, read again") << QByteArray("abc") << int(CMessageCrypter::Damaged) << true;
        QTest::newRow("not decryptable")
            << messageCrypterEncrypted("plain", messageCrypterRandomKey()) << int(CMessageCrypter::DecryptionFailed)
            << false;
        QTest::newRow("newer program")
            << messageCrypterLe32(messageCrypterWordOf(7)) + messageCrypterLe32(messageCrypterWordOf(7) ^ 0x5A3C96E1u)
            << int(CMessageCrypter::UpgradeRequired) << true;
    }

    void unusableFileIsDeleted()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, status);
        QFETCH(bool, kept);
        // Uses the transfer-in folder of the Space, where messages waiting to be processed lie as
        // files named by their ID.
        const CPath path = m_Space->getTransferInPath(QStringLiteral("MSGFILE1"));
        QVERIFY(messageCrypterWriteFile(path, message));
        CFile file;
        CMessageCrypter crypter(file);
        QByteArray plain;
        QCOMPARE(int(crypter.decryptAndReadMessageFile([] { return true; }, m_Space->getSpaceKeyBytes(), path, plain)),
            status);
        // A message that needs a newer program leaves its device open, so the file is closed here
        // before its existence is checked.
        file.close();
        QCOMPARE(QFile::exists(path.absolutePathAndName()), kept);

        // A missing file is unusable, silently.
        CLogCapture log;
        CFile other;
        CMessageCrypter second(other);
        QCOMPARE(second.decryptAndReadMessageFile([] { return true; }, m_Space->getSpaceKeyBytes(),
                     m_Space->getTransferInPath(QStringLiteral("NOFILE")), plain),
            CMessageCrypter::Invalid);
        QVERIFY(log.entries().isEmpty());
    }

    // A message cut anywhere up to the end of its header (version word and
    // the blob's own overhead), or one whose blob holds no content, does not
    // count as read: the position stays and nothing is stored, until the
    // last of its reads reports it as undecryptable and skips it.
    void cutMessageKeepsThePosition()
    {
        const QByteArray whole
            = messageCrypterEncrypted(messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/a"))}), m_Key);
        // The version word takes 4 bytes and CSAES::Overhead covers what the blob adds to its
        // content. A message of exactly this length has room for a complete blob around nothing.
        const int header = 4 + CSAES::Overhead;
        QVERIFY(whole.size() > header);
        QList<QByteArray> messages;
        // The loop includes both ends, which gives header + 1 cut messages, from the empty one to
        // the bare header. With the message encrypted from empty content appended below, the list
        // holds header + 2 entries.
        for (int length = 0; length <= header; ++length)
            messages.append(whole.left(length));
        messages.append(messageCrypterEncrypted(QByteArray(), m_Key));
        // Each round has its own IDs and positions. The good message in particular needs a new ID,
        // because the same ID at another position would be skipped as a repeated message and would
        // store nothing.
        for (int i = 0; i < messages.size(); ++i) {
            const QByteArray id = "CUT" + QByteArray::number(i);
            const QString position = QStringLiteral("c-%1").arg(i);
            const QString label = QStringLiteral("length %1").arg(messages.at(i).size());
            {
                QByteArray data = messages.at(i);
                QBuffer device(&data);
                device.open(QIODevice::ReadOnly);
                QByteArray plain;
                // This direct read must not use up one of the allowed attempts: the loop below
                // still expects its full number of refusals.
                QCOMPARE(CMessageCrypter::decryptAndReadMessage([] { return true; }, m_Space->getSpaceKeyBytes(),
                             &device, plain, QStringLiteral("CUT")),
                    CMessageCrypter::Damaged);
                QVERIFY(plain.isEmpty());
            }
            const QString before = messageCrypterLogPosition(spaceID());
            // Runs MaxDamagedReads - 1 times, and each time the message is refused without a trace
            // in the position or the error bits. The call after the loop is the last allowed read
            // and gives the message up.
            for (int read = 1; read < CMessageCrypter::MaxDamagedReads; ++read) {
                QVERIFY2(!process(messages.at(i), id, position, position + "+"), qPrintable(label));
                QCOMPARE(messageCrypterLogPosition(spaceID()), before);
                QVERIFY(!m_Space->hasSpaceError(CSpace::E_DecryptFailed));
            }
            // Starts after the loop, so the line about discarding must come from the last read and
            // not from an earlier one.
            CLogCapture log;
            QVERIFY2(process(messages.at(i), id, position, position + "+"), qPrintable(label));
            QVERIFY(log.contains(QStringLiteral("Discarding damaged message.")));
            QVERIFY(m_Space->hasSpaceError(CSpace::E_DecryptFailed));
            // Each earlier round stored one good message, so round i begins with i events. The cut
            // message must not have added to them.
            QCOMPARE(messageCrypterStored(spaceID()).size(), i);
            // A good message clears the bit before the next cut one.
            QVERIFY(process(messageCrypterEncrypted(messageCrypterPlain({messageCrypterFolderEvent(
                                                        QStringLiteral("/g%1").arg(i))}),
                                m_Key),
                "GOOD" + QByteArray::number(i), position + "+", position + "++"));
            QVERIFY(!m_Space->hasSpaceError(CSpace::E_DecryptFailed));
        }
        QCOMPARE(messageCrypterStored(spaceID()).size(), messages.size());
    }

    // A cut download read again whole is stored normally: the count of its
    // damaged reads does not follow it.
    void cutMessageReadWholeLater()
    {
        const QByteArray whole
            = messageCrypterEncrypted(messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/a"))}), m_Key);
        // Ten bytes are the version word and six bytes of the blob, well inside the header. The
        // complete message then comes with the same ID and position, as a repeated download would.
        QVERIFY(!process(whole.left(10), "LATER", "l-1", "l-2"));
        QVERIFY(process(whole, "LATER", "l-1", "l-2"));
        QCOMPARE(messageCrypterLogPosition(spaceID()), QStringLiteral("l-2"));
        QCOMPARE(messageCrypterStored(spaceID()).size(), 1);
    }

    // The legacy CBC format has no check of its content: a changed byte of
    // its IV changes the first record and still decrypts. No message writer
    // uses it, so a message with such a payload is refused, changed or not.
    void legacyPayloadRefused_data()
    {
        QTest::addColumn<bool>("changedIv");
        QTest::addColumn<quint32>("version");
        QTest::newRow("as written, version 1") << false << 1u;
        QTest::newRow("changed IV, version 1") << true << 1u;
        QTest::newRow("changed IV, version 0") << true << 0u;
    }

    void legacyPayloadRefused()
    {
        // The IV and the version vary, but the expected result is the same for each row: the
        // format of the payload decides, not its content.
        QFETCH(bool, changedIv);
        QFETCH(quint32, version);
        const QByteArray plain = messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/legacy"))});
        QByteArray iv(16, '\0');
        // A fixed pattern of 1, 8, 15 and so on up to 106 gives every byte a different value and
        // makes the test repeatable.
        for (int i = 0; i < iv.size(); ++i)
            iv[i] = char(i * 7 + 1);
        QByteArray cipherText;
        QByteArray tail;
        {
            CEVPCrypter crypter(messageCrypterKey(m_Key), iv, true);
            QVERIFY(crypter.update(plain, &cipherText));
            // final() returns what the block cipher still holds back, including the padding.
            // Without this tail the cipher text would be incomplete and could not be decrypted.
            QVERIFY(crypter.final(&tail));
        }
        cipherText += tail;
        // CBC XORs the IV into the first decrypted block. Byte 3 is 22, or 0x16, and becomes 0x12,
        // which flips the same bit in byte 3 of the plain data and nothing else. The padding at
        // the end stays valid, so decryption has no reason to fail.
        if (changedIv)
            iv[3] = char(iv.at(3) ^ 0x04);
        QByteArray payload;
        {
            QDataStream stream(&payload, QIODevice::WriteOnly);
            // QDataStream writes each array with its length in front, so the payload is the length
            // and bytes of the IV followed by the length and bytes of the cipher text.
            stream << iv << cipherText;
        }
        // The blob layer alone still reads it, changed IV and all.
        QByteArray direct;
        // Shows that the refusal below comes from the message layer. If the blob layer rejected
        // this payload too, the test would pass without proving anything about CMessageCrypter.
        QVERIFY(CSAESWrapper::decryptWithKey([] { return true; }, payload, messageCrypterKey(m_Key), &direct));
        QCOMPARE(direct == plain, !changedIv);

        const QByteArray message = messageCrypterLe32(messageCrypterWordOf(version)) + payload;
        QByteArray data = message;
        QBuffer device(&data);
        device.open(QIODevice::ReadOnly);
        QByteArray read;
        CLogCapture log;
        QCOMPARE(CMessageCrypter::decryptAndReadMessage(
                     [] { return true; }, m_Space->getSpaceKeyBytes(), &device, read, QStringLiteral("LEGACY")),
            CMessageCrypter::DecryptionFailed);
        QVERIFY(read.isEmpty());
        QVERIFY(process(message, "LEGACY", "g-1", "g-2"));
        QCOMPARE(messageCrypterStored(spaceID()).size(), 0);
        QVERIFY(m_Space->hasSpaceError(CSpace::E_DecryptFailed));
    }

    // The bit of undecryptable messages goes with the next good message.
    void goodMessageClearsDecryptionError()
    {
        const QByteArray plain = messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/a"))});
        // Sets up the error first: a message under a foreign key returns true because it is given
        // up, and leaves the bit set.
        QVERIFY(process(messageCrypterEncrypted(plain, messageCrypterRandomKey()), "MSG1", "p-1", "p-2"));
        QVERIFY(m_Space->hasSpaceError(CSpace::E_DecryptFailed));
        QSignalSpy modified(m_Space.data(), &CSpace::doSpaceModified);
        QVERIFY(process(messageCrypterEncrypted(plain, m_Key), "MSG2", "p-2", "p-3"));
        QVERIFY(!m_Space->hasSpaceError(CSpace::E_DecryptFailed));
        QVERIFY(!modified.isEmpty());
        QCOMPARE(messageCrypterStored(spaceID()).size(), 1);
        QCOMPARE(messageCrypterLogPosition(spaceID()), QStringLiteral("p-3"));
    }

    // ---- Storing

    void storing_data()
    {
        QTest::addColumn<QByteArray>("plain");
        // keepGoing answers false from this call on; 0 never.
        QTest::addColumn<int>("stopAt");
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("storedPaths");
        QTest::addColumn<QString>("logText");

        // The rows hold plain events, as the key is not there yet. storing() encrypts them with
        // the key of its own Space.
        const QByteArray a = messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/a"))});
        const QByteArray b = messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/b"))});
        // Both records have a type the program does not know and differ in the second argument of
        // head(). With 1 the event is passed over and the rest is stored, with 0 the whole message
        // waits for an upgrade.
        const QByteArray ignorable = CEventRecordBuilder().head(9999, 1).end().bytes();
        const QByteArray needsUpgrade = CEventRecordBuilder().head(9999, 0).end().bytes();
        // Folder paths are stored with their trailing separator.
        const QStringList both {QStringLiteral("/a/"), QStringLiteral("/b/")};
        QTest::newRow("two events") << a + b << 0 << QString() << true << both << QString();
        QTest::newRow("corrupted record") << a + messageCrypterLe32(64539) + b << 0 << QString() << true << both
                                          << "Ignoring corrupted event";
        QTest::newRow("ignorable unknown event")
            << a + ignorable + b << 0 << QString() << true << both << "Ignoring optional event in message";
        QTest::newRow("unknown event needing an upgrade")
            << a + needsUpgrade + b << 0 << QString() << false << QStringList() << "Upgrade required";
        // The trigger lets the first insert pass and breaks the second: abs() of the smallest
        // 64-bit integer has no result in SQLite and raises an error. The empty list of paths then
        // proves that the first event was rolled back with it.
        QTest::newRow("failing insert")
            << a + b << 0
            << QStringLiteral("CREATE TRIGGER messagecrypter_fail BEFORE INSERT ON tbl_eventin WHEN "
                              "(SELECT COUNT(*) FROM tbl_eventin) >= 1 BEGIN SELECT abs(-9223372036854775808); END")
            << false << QStringList() << QString();
        // Stopping at the second call means the first event has already been handled, so this row
        // checks the rollback as well.
        QTest::newRow("stopped before the second event")
            << a + b << 2 << QString() << false << QStringList() << QString();
        // No content at all: damaged, read again before it is given up.
        QTest::newRow("empty message") << QByteArray() << 0 << QString() << false << QStringList()
                                       << "Message too short";
    }

    // All events of a message with its next log position, or nothing: every
    // stored event carries the log origin and the message's position.
    void storing()
    {
        QFETCH(QByteArray, plain);
        QFETCH(int, stopAt);
        QFETCH(QString, trigger);
        QFETCH(bool, result);
        QFETCH(QStringList, storedPaths);
        QFETCH(QString, logText);
        if (!trigger.isEmpty())
            QVERIFY(CDBTestDatabase::exec(trigger));
        const QString before = messageCrypterLogPosition(spaceID());
        int calls = 0;
        // With stopAt = 2 the first call compares 1 < 2 and goes on, the second compares 2 < 2 and
        // stops, and later calls stop too. With 0 the short circuit keeps the counter untouched.
        const auto keepGoing = [&] { return stopAt == 0 || ++calls < stopAt; };
        CLogCapture log;
        QCOMPARE(process(messageCrypterEncrypted(plain, m_Key), "MSG1", "p-1", "p-2", keepGoing), result);
        if (!logText.isEmpty())
            QVERIFY2(log.contains(logText), qPrintable(log.texts().join('\n')));
        const QList<MessageCrypterRow> rows = messageCrypterStored(spaceID());
        QStringList paths;
        for (const MessageCrypterRow &row : rows) {
            QCOMPARE(row.type, 1);
            QCOMPARE(row.event.getEventType(), CEventType::ET_CreateDirectory);
            QCOMPARE(row.event.m_Header.getEventOrigin(), CEventType::EO_Log);
            // The event carries p-1, the position of its own message, while the Space moves on to
            // p-2, the position to read next. Mixing up the two would make events appear one
            // message too late.
            QCOMPARE(row.event.m_Header.getLogPosition(), QByteArray("p-1"));
            paths << row.event.m_CreateDirectoryEvent.getPath();
        }
        QCOMPARE(paths, storedPaths);
        // Position and events must change together. A position that moved without its events would
        // lose them, and events stored without it would be stored again by the next reading.
        QCOMPARE(messageCrypterLogPosition(spaceID()), result ? QStringLiteral("p-2") : before);
        // Just the row that needs an upgrade sets this bit. The ignorable unknown event is logged
        // but must not ask the user to update.
        QCOMPARE(m_Space->hasSpaceError(CSpace::E_UpgradeRequired), logText == QLatin1String("Upgrade required"));
    }

    // Snapshot messages go to their own queue and position.
    void snapshotMessagesKeepTheirKind()
    {
        const QByteArray plain = messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/s"))});
        QVERIFY(process(messageCrypterEncrypted(plain, m_Key), "MSG1", "s-1", "s-2", [] { return true; },
            CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE));
        const QList<MessageCrypterRow> rows = messageCrypterStored(spaceID());
        QCOMPARE(rows.size(), 1);
        // Type 2 keeps snapshot events apart from those of the normal log, which are stored with
        // type 1.
        QCOMPARE(rows.first().type, 2);
        CDBQuery query = CDBQuery::mkPrepared(
            QStringLiteral("SELECT SnapshotLogPosition, LogPosition FROM tbl_space WHERE ID = ?"));
        query.bindValue(0, QVariant(spaceID()));
        QVERIFY(query.execute() && query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("s-2"));
        // The normal position must stay clear of the snapshot's value, or reading the log would go
        // on from a position that belongs to another sequence.
        QVERIFY(query.value(1).toString() != QLatin1String("s-2"));
    }

    // The key of a publication travels in plain inside the Space-key
    // encryption and is stored encrypted for the local user.
    void publishKeyIsEncryptedForTheLocalUser()
    {
        CEvent event = EventTestUtil::storable(CEventType::ET_SetPublishData);
        event.m_SetPublishDataEvent.setVersionGlobalID("VERSION1");
        event.m_SetPublishDataEvent.setPublishEncryptionKey("publish-secret");
        event.m_SetPublishDataEvent.setPublishShortUrlPath("short/path");
        const QByteArray message = messageCrypterEncrypted(messageCrypterPlain({event}), m_Key);
        // An empty result would mean that the encryption in the helper failed, so this stops the
        // test before it blames the processing.
        QVERIFY(message.size() > 4);
        QVERIFY(process(message, "MSG1", "p-1", "p-2"));

        const QList<MessageCrypterRow> rows = messageCrypterStored(spaceID());
        QCOMPARE(rows.size(), 1);
        CEvent stored = rows.first().event;
        QCOMPARE(stored.getEventType(), CEventType::ET_SetPublishData);
        const QByteArray key = stored.m_SetPublishDataEvent.getPublishEncryptionKey();
        const QByteArray path = stored.m_SetPublishDataEvent.getPublishShortUrlPath();
        // Looks for the plain text inside the stored bytes instead of comparing for inequality, so
        // a value stored in plain with something added around it is caught too.
        QVERIFY(!key.contains("publish-secret"));
        QVERIFY(!path.contains("short/path"));
        // Decrypting with the data of the fixture's user proves that the stored values are still
        // usable. The checks above would also pass for damaged bytes.
        CUserDataCrypter crypter(m_Fixture->userName());
        QByteArray plain;
        QVERIFY(crypter.decrypt([] { return true; }, key, plain));
        QCOMPARE(plain, QByteArray("publish-secret"));
        QVERIFY(crypter.decrypt([] { return true; }, path, plain));
        QCOMPARE(plain, QByteArray("short/path"));
    }

    // ---- Writing and encrypting

    // Upload bytes: the version-1 word, then the payload; stored again on
    // this side as type-1 events with the next position. Every event carries
    // the one clock reading of the upload.
    void uploadedMessageRoundTrip()
    {
        // Fixes the time so that the new stamps can be compared exactly. It lies far from the
        // 1600000000000 ms and following seconds set below, so an event that kept its old stamp is
        // noticed.
        CFakeClock clock(1900000000000);
        QList<CEvent> events;
        for (int i = 0; i < 3; ++i) {
            CEvent event = messageCrypterFolderEvent(QStringLiteral("/f%1").arg(i));
            // The stamps differ by one second per event. Equal stamps in the upload can then only
            // come from the refresh and not from the input.
            event.setEventTimeStamp(QDateTime::fromMSecsSinceEpoch(1600000000000 + i * 1000, Qt::UTC));
            events << event;
        }
        const CPath path = m_Space->getTransferOutPath(QStringLiteral("MSGOUT1"));
        CFile file;
        CMessageCrypter writer(file);
        QVERIFY(writer.writeUnencryptedMessageFile(messageCrypterPlain(events), path));

        QList<CEvent> taskEvents;
        const QByteArray upload = CMessageCrypter::encryptMessageFromFile(
            [] { return true; }, m_Space->getSpaceKeyBytes(), path, taskEvents);
        // Receives the task synchronisation events that are held back from an upload. There are
        // none in this message, so the list stays empty.
        QVERIFY(taskEvents.isEmpty());
        QCOMPARE(upload.left(4), QByteArray::fromHex("1C20DB0B"));
        QByteArray decrypted;
        // The blob starts after the four bytes of the version word, so mid(4) is what the AES
        // layer expects.
        QVERIFY(CSAESWrapper::decryptWithKey([] { return true; }, upload.mid(4), messageCrypterKey(m_Key), &decrypted));
        QDataStream stream(decrypted);
        for (int i = 0; i < 3; ++i) {
            CEvent event;
            // Loading from the stream consumes one record and leaves it at the next. This works
            // only because the records lie directly behind each other.
            QVERIFY(event.loadEvent(stream));
            QCOMPARE(event.getEventTimeStamp(), QDateTime::fromMSecsSinceEpoch(1900000000000, Qt::UTC));
        }

        // Feeds the upload back in as a received message, which shows that the writing and the
        // reading side agree on the format.
        QVERIFY(process(upload, "MSG1", "p-1", "p-2"));
        const QList<MessageCrypterRow> rows = messageCrypterStored(spaceID());
        QCOMPARE(rows.size(), 3);
        for (const MessageCrypterRow &row : rows)
            QCOMPARE(row.type, int(CTransferTypes::DB_TRANSFERIN_MESSAGE));
        QCOMPARE(messageCrypterLogPosition(spaceID()), QStringLiteral("p-2"));
    }

    // A file left encrypted by an earlier upload is decrypted and encrypted
    // anew, with fresh time stamps.
    void encryptedFileIsEncryptedAnew()
    {
        CFakeClock clock(1900000000000);
        CEvent event = messageCrypterFolderEvent(QStringLiteral("/old"));
        // Written with the version word and under the Space key, this is the form an upload has.
        // encryptMessageFromFile() therefore has to recognise it and must not encrypt it a second
        // time.
        const QByteArray old = messageCrypterEncrypted(messageCrypterPlain({event}), m_Key);
        const CPath path = m_Space->getTransferOutPath(QStringLiteral("MSGOUT2"));
        QVERIFY(messageCrypterWriteFile(path, old));
        QList<CEvent> taskEvents;
        CLogCapture log;
        const QByteArray upload = CMessageCrypter::encryptMessageFromFile(
            [] { return true; }, m_Space->getSpaceKeyBytes(), path, taskEvents);
        QVERIFY(log.assertConditions().isEmpty());
        QCOMPARE(upload.left(4), QByteArray::fromHex("1C20DB0B"));
        QVERIFY(upload != old);
        QByteArray decrypted;
        QVERIFY(CSAESWrapper::decryptWithKey([] { return true; }, upload.mid(4), messageCrypterKey(m_Key), &decrypted));
        CEvent loaded;
        // Decrypting once must give a readable event. Had the old file been wrapped again, the
        // content here would be another encrypted message.
        QVERIFY(loaded.loadEvent(decrypted));
        QCOMPARE(loaded.m_CreateDirectoryEvent.getPath(), QStringLiteral("/old/"));
        QCOMPARE(loaded.getEventTimeStamp(), QDateTime::fromMSecsSinceEpoch(1900000000000, Qt::UTC));
    }

    // Task synchronisation stays on this device: a message of nothing else
    // uploads nothing, and the event is handed back.
    void onlyTaskSynchronizationUploadsNothing()
    {
        CEvent task = EventTestUtil::storable(CEventType::ET_TaskSynchronization);
        const CPath path = m_Space->getTransferOutPath(QStringLiteral("MSGOUT3"));
        // The event goes into the file in its database form and not in the exchange form the other
        // messages use.
        QVERIFY(messageCrypterWriteFile(path, task.storeForDB()));
        QList<CEvent> taskEvents;
        CLogCapture log;
        QVERIFY(CMessageCrypter::encryptMessageFromFile(
            [] { return true; }, m_Space->getSpaceKeyBytes(), path, taskEvents)
                    .isEmpty());
        // updateEventTimestamps() logs a condition when its result differs in size from its input,
        // but held-back task events are an allowed reason. The empty result must therefore pass
        // without a logged condition.
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('\n')));
        QCOMPARE(taskEvents.size(), 1);
        QCOMPARE(taskEvents.first().getEventType(), CEventType::ET_TaskSynchronization);
    }

    // The message file is on the disk, content and folder entry, before the
    // builder commits its upload rows.
    void writtenFileIsSynced()
    {
        CMessageCrypter::setSyncForTesting(&messageCrypterCountingSync);
        const CPath path = m_Space->getTransferOutPath(QStringLiteral("MSGOUT4"));
        CFile file;
        CMessageCrypter writer(file);
        QVERIFY(writer.writeUnencryptedMessageFile("message", path));
        // Two calls are expected, one for the file and one for the folder that holds it. Syncing
        // the file alone does not secure its name in the folder after a power failure.
        QCOMPARE(s_MessageCrypterSyncCalls.load(), 2);
        QCOMPARE(messageCrypterReadFile(path), QByteArray("message"));
        QVERIFY(!file.isOpen());
    }

    // An existing file is reported through a logged condition but does not stop the write. The
    // earlier content is longer than the new one, so the comparison would show leftover bytes if
    // the file were not truncated.
    void existingFileIsOverwritten()
    {
        const CPath path = m_Space->getTransferOutPath(QStringLiteral("MSGOUT5"));
        QVERIFY(messageCrypterWriteFile(path, "a much longer earlier content"));
        CFile file;
        CMessageCrypter writer(file);
        CLogCapture log;
        QVERIFY(writer.writeUnencryptedMessageFile("new", path));
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!m_File.exists()")});
        QCOMPARE(messageCrypterReadFile(path), QByteArray("new"));
    }

    // The rows fail at different points: the sync after the data was written, and two
    // preconditions before it. An expected condition is compared with the complete list of logged
    // ones, so no second condition may follow.
    void failedWriteLeavesNoFile_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("openFile");
        QTest::addColumn<bool>("syncFails");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("logText");
        QTest::newRow("sync fails") << QByteArray("message") << false << true << QString()
                                    << "Failed to write message";
        QTest::newRow("empty message") << QByteArray() << false << false << "!message.isEmpty()" << QString();
        QTest::newRow("file already open") << QByteArray("message") << true << false << "!m_File.isOpen()"
                                           << QString();
    }

    void failedWriteLeavesNoFile()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, openFile);
        QFETCH(bool, syncFails);
        QFETCH(QString, condition);
        QFETCH(QString, logText);
        CMessageCrypter::setSyncForTesting(&messageCrypterCountingSync);
        // Must be set before the write, as the hook reads the flag at the moment of the sync.
        // init() clears it again for the next row.
        s_MessageCrypterSyncFails = syncFails;
        const CPath path = m_Space->getTransferOutPath(QStringLiteral("MSGOUT6"));
        QTemporaryDir other;
        // The held file lies in a folder of its own, so an already open file is unrelated to the
        // target path. The final check on the target then shows that nothing was created there.
        CFile file(CPath(other.filePath(QStringLiteral("held"))));
        if (openFile)
            QVERIFY(file.open(QIODevice::WriteOnly));
        CMessageCrypter writer(file);
        CLogCapture log;
        QVERIFY(!writer.writeUnencryptedMessageFile(message, path));
        if (!condition.isEmpty())
            QCOMPARE(log.assertConditions(), QStringList {condition});
        if (!logText.isEmpty())
            QVERIFY(log.contains(logText));
        QVERIFY(!QFile::exists(path.absolutePathAndName()));
    }

    // ---- Messages from files and their IDs

    void messageFromTransferInFolder()
    {
        const QByteArray plain = messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/a"))});
        // The ID has to be a usable global ID, because processMessage() finds the file by it and
        // discards IDs of another form. After the events are stored the file must be gone.
        const CPath path = m_Space->getTransferInPath(QStringLiteral("MSGIN100000000000000000000000000"));
        QVERIFY(messageCrypterWriteFile(path, messageCrypterEncrypted(plain, m_Key)));
        QVERIFY(CMessageCrypter::processMessage([] { return true; }, "MSGIN100000000000000000000000000", "p-1", m_Space, [] { return true; },
            CTransferTypes::DB_TRANSFERIN_MESSAGE, COptional<QString>("p-2")));
        QCOMPARE(messageCrypterStored(spaceID()).size(), 1);
        QVERIFY(!QFile::exists(path.absolutePathAndName()));
    }

    void unusableMessageIdFormsNoPath_data()
    {
        QTest::addColumn<QByteArray>("messageId");
        QTest::addColumn<QString>("victim");
        // This ID would lead to a file beside the transfer folder and "a/b" to one in a folder
        // below it. The empty ID would name the transfer folder itself, so it has no victim file.
        QTest::newRow("parent folder") << QByteArray("../x") << "../x";
        QTest::newRow("sub folder") << QByteArray("a/b") << "a/b";
        QTest::newRow("empty") << QByteArray() << QString();
    }

    // An ID from outside that is no global ID is an unusable message: no
    // path is formed, nothing is deleted, the reading moves on.
    void unusableMessageIdFormsNoPath()
    {
        QFETCH(QByteArray, messageId);
        QFETCH(QString, victim);
        const QString folder = m_Space->getTransferInPath(QString()).absolutePathAndName();
        QString victimPath;
        if (!victim.isEmpty()) {
            // Works out where a path made from the ID would end, with ".." resolved, and puts a
            // file there. If the code joined folder and ID, this file would be read and deleted as
            // a message.
            victimPath = QDir::cleanPath(folder + QLatin1Char('/') + victim);
            QVERIFY(messageCrypterWriteFile(CPath(victimPath), "keep me"));
        }
        CLogCapture log;
        // True although nothing was stored: a message that can never be read must not hold up the
        // ones behind it.
        QVERIFY(CMessageCrypter::processMessage([] { return true; }, messageId, "p-1", m_Space, [] { return true; },
            CTransferTypes::DB_TRANSFERIN_MESSAGE, COptional<QString>("p-2")));
        QVERIFY(log.contains(QStringLiteral("Discarding message with unusable ID")));
        if (!victimPath.isEmpty())
            QCOMPARE(messageCrypterReadFile(CPath(victimPath)), QByteArray("keep me"));
        QCOMPARE(messageCrypterStored(spaceID()).size(), 0);
    }

    // ---- A message appended twice

    void repeatedMessageIsAppliedOnce()
    {
        const QByteArray message = messageCrypterEncrypted(
            messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/a")),
                messageCrypterFolderEvent(QStringLiteral("/b"))}),
            m_Key);
        QVERIFY(process(message, "MSGDUP", "p-1", "p-2"));
        QCOMPARE(messageCrypterStored(spaceID()).size(), 2);
        CLogCapture log;
        // The same ID at another position is the second copy. It adds no events but still moves
        // the position to p-6, or the log would stop at the copy.
        QVERIFY(process(message, "MSGDUP", "p-5", "p-6"));
        QCOMPARE(messageCrypterStored(spaceID()).size(), 2);
        QCOMPARE(messageCrypterLogPosition(spaceID()), QStringLiteral("p-6"));
        QVERIFY(log.contains(QStringLiteral("Skipped message applied before")));
        // Another message goes on as usual.
        QVERIFY(process(message, "MSGOTHER", "p-6", "p-7"));
        QCOMPARE(messageCrypterStored(spaceID()).size(), 4);
        // The log read again from its start applies the first one again.
        QVERIFY(process(message, "MSGDUP", "p-1", "p-2"));
        QCOMPARE(messageCrypterStored(spaceID()).size(), 6);
    }

    // The applied IDs live in the database: a restart between the two
    // copies does not forget them.
    void repeatedMessageAfterRestart()
    {
        // Drops the fixture from init(), since this test opens its own two on one folder. Qt calls
        // cleanup() again afterwards, which then finds empty pointers.
        cleanup();
        // Declared before both fixtures, so the folder is removed after they are closed.
        QTemporaryDir kept;
        const QByteArray key = messageCrypterRandomKey();
        const QByteArray plain = messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/a"))});
        quint32 id = 0;
        {
            CSpaceFixture first(kept.path());
            QVERIFY(first.isValid());
            CSpaceFixture::SpaceOptions options;
            options.key = key;
            // Adds just the database row and no Space object. The processing below gets a null
            // Space and works from the ID.
            id = first.addSpaceRow(options);
            QVERIFY(id != 0);
            QVERIFY(CMessageCrypter::processPlainMessageData(CMessageCrypter::OK, plain, QSharedPointer<CSpace>(),
                "MSGDUP", "p-1", [] { return true; }, CTransferTypes::DB_TRANSFERIN_MESSAGE, id,
                COptional<QString>("p-2")));
            QCOMPARE(messageCrypterStored(id).size(), 1);
            CKernel::sUserManager()->clearForTesting();
        }
        CSpaceFixture second(kept.path());
        QVERIFY(second.isReopened());
        // Position p-3 differs from p-1, so this is a copy and not a repeated reading. It must be
        // skipped on the strength of what the first fixture left on disk, while the position still
        // moves to p-4.
        QVERIFY(CMessageCrypter::processPlainMessageData(CMessageCrypter::OK, plain, QSharedPointer<CSpace>(),
            "MSGDUP", "p-3", [] { return true; }, CTransferTypes::DB_TRANSFERIN_MESSAGE, id,
            COptional<QString>("p-4")));
        QCOMPARE(messageCrypterStored(id).size(), 1);
        QCOMPARE(messageCrypterLogPosition(id), QStringLiteral("p-4"));
        // Done while the second fixture still exists, in the same order as in cleanup(), which
        // runs only after this local fixture is gone.
        CKernel::sUserManager()->clearForTesting();
    }

    // ---- A reader that does not move

    void stuckReaderEndsTheMessage()
    {
        CMessageCrypter::setEventReaderForTesting(&messageCrypterStuckReader);
        s_MessageCrypterStuckReads = 0;
        CLogCapture log;
        // The bytes are handed over as already decrypted content, so they reach the reader without
        // a key or a version word. Their value does not matter, as the reader ignores them, but
        // they must not be empty.
        QVERIFY(CMessageCrypter::processPlainMessageData(CMessageCrypter::OK, QByteArray("garbage"), m_Space,
            "MSG1", "p-1", [] { return true; }, CTransferTypes::DB_TRANSFERIN_MESSAGE, spaceID(),
            COptional<QString>("p-2")));
        // One call is enough to see that the stream did not move. The message then counts as
        // finished and the position goes on to p-2, so it does not block the log.
        QCOMPARE(s_MessageCrypterStuckReads.load(), 1);
        int corrupted = 0;
        for (const QString &text : log.texts())
            corrupted += text.contains(QStringLiteral("Ignoring corrupted event")) ? 1 : 0;
        QCOMPARE(corrupted, 1);
        QCOMPARE(messageCrypterLogPosition(spaceID()), QStringLiteral("p-2"));

        // Refreshing time stamps ends the same way; the size check decides.
        s_MessageCrypterStuckReads = 0;
        QList<CEvent> taskEvents;
        QVERIFY(CMessageCrypter::updateEventTimestamps([] { return true; }, QByteArray("garbage"), taskEvents)
                    .isEmpty());
        QCOMPARE(s_MessageCrypterStuckReads.load(), 1);
        // The result is empty while the input has 7 bytes, and no task event explains the
        // difference. Both sides of the condition are false, so it is logged.
        QVERIFY(log.assertConditions().contains(
            QStringLiteral("!taskSynchronizationEvents.isEmpty() || (result.size() == data.size())")));
    }

    // ---- The former incoming transfer table

    void convertOldTransferIn_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("goodFile");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("rowsLeft");
        QTest::addColumn<bool>("named");
        QTest::addColumn<bool>("fileLeft");
        QTest::newRow("no rows") << QString() << true << true << 0 << 0 << false << false;
        QTest::newRow("good row") << "MSGOLD10000000000000000000000000" << true << true << 1 << 0 << false << false;
        QTest::newRow("Space without key") << "MSGOLD10000000000000000000000000" << false << true << 0 << 1 << true << false;
        QTest::newRow("undecryptable") << "MSGOLD10000000000000000000000000" << true << false << 0 << 1 << true << false;
        // The ID points beside the transfer folder. Row and file both stay and the Space is named
        // in the result, whereas the two failures above lose their file and keep their row.
        QTest::newRow("ID climbing out") << "../MSGOLD10000000000000000000000000" << true << true << 0 << 1 << true << true;
    }

    void convertOldTransferIn()
    {
        QFETCH(QString, row);
        QFETCH(bool, keyed);
        QFETCH(bool, goodFile);
        QFETCH(int, stored);
        QFETCH(int, rowsLeft);
        QFETCH(bool, named);
        QFETCH(bool, fileLeft);
        // Brings the database back to an older layout that still has tbl_transferin. This has to
        // happen before the row is inserted.
        QVERIFY(applyOldLayout(34));
        const quint32 id = spaceID();
        // Written directly to the table, so the conversion sees a Space row without a key even
        // though the fixture created it with one.
        if (!keyed)
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_space SET SpaceKey = '' WHERE ID = %1").arg(id)));
        const CPath folder = CKernel::sSettings()->getLocalTransferInFolder(id);
        // Resolves ".." so that the file is created where the climbing ID really points. For the
        // row without an ID the result is the folder itself, which is why the file checks are
        // skipped there.
        const CPath file(QDir::cleanPath(folder.absolutePathAndName() + QLatin1Char('/') + row));
        if (!row.isEmpty()) {
            const QByteArray plain = messageCrypterPlain({messageCrypterFolderEvent(QStringLiteral("/old"))});
            QVERIFY(messageCrypterWriteFile(
                file, messageCrypterEncrypted(plain, goodFile ? m_Key : messageCrypterRandomKey())));
            QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_transferin"),
                        {{"SpaceID", id}, {"Type", 1}, {"GlobalID", row.toLatin1()}, {"LogPosition", "p-9"}})
                != 0);
        }
        const QPair<bool, QSet<unsigned int>> result = CMessageCrypter::convertFromOldTransferIn();
        // The first value is true in all rows, also when a message could not be converted. Such
        // failures show up in the set of Space IDs, so a caller has to look at both.
        QVERIFY(result.first);
        QCOMPARE(result.second, named ? QSet<unsigned int> {id} : QSet<unsigned int>());
        const QList<MessageCrypterRow> rows = messageCrypterStored(id);
        QCOMPARE(rows.size(), stored);
        if (stored > 0) {
            // The event takes the position from its own row in the old table, as no newer position
            // is passed to the conversion.
            QCOMPARE(rows.first().event.m_Header.getLogPosition(), QByteArray("p-9"));
            QCOMPARE(rows.first().event.m_Header.getEventOrigin(), CEventType::EO_Log);
        }
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferin")), rowsLeft);
        if (!row.isEmpty())
            QCOMPARE(QFile::exists(file.absolutePathAndName()), fileLeft);
    }
};

// The generated moc code is included below because the Q_OBJECT class is defined in this source
// and not in a header. Without it the meta-object that finds the test slots would be missing.
KM_TEST_MAIN(TestMessageCrypter)
#include "tst_messagecrypter.moc"
