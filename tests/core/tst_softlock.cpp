/*
 * Checks a single soft lock on its own: its XML form in both directions, the rule that decides
 * whether it is our own, and the file-system lock handle that copies share. softLockDocument
 * builds the XML that the reading cases hand to fromXML, while toXML is compared with literal
 * bytes or read back into a second lock. initTestCase has to run first, because it sets the login
 * that a new lock takes as its author and that the own flag is measured against. The cases build
 * their locks locally and share only that login and the temporary home directory.
 */
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/SoftLock.h"
#include "kernel/Kernel.h"
#include "misc/EnumToString.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// A document as a member stores it; `type` null leaves the element out.
QByteArray softLockDocument(const QByteArray &type, const QByteArray &user, const QByteArray &dev,
    const QByteArray &loct = "1700000000123")
{
    QByteArray xml = "<?xml version=\"1.0\"?><softlock>";
    // Tests for null, not for empty: QByteArray() drops the element, while an empty but non-null
    // array would still write an empty type element.
    if (!type.isNull())
        xml += "<type>" + type + "</type>";
    xml += "<id>GxFileLock</id><fileGlobalID>G</fileGlobalID><versionGlobalID>V</versionGlobalID>"
           "<loct>" + loct + "</loct><user>" + user + "</user><displayname>Someone</displayname>"
           "<dev>" + dev + "</dev></softlock>\n";
    return xml;
}

} // namespace

class TestSoftLock : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Set before this class first touches the kernel, so lookups of HOME from here on give the
        // temporary directory.
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        CKernel::sRegServer()->setRegUserName(QStringLiteral("local"));
        CKernel::sRegServer()->setRegServerDeviceID(42);
    }

    void defaultLock()
    {
        // The clock has to exist before the lock, which takes its time stamp on construction; that
        // makes the 5000 ms checked below exact.
        CFakeClock clock(5000);
        const CSoftLock lock;
        QCOMPARE(lock.getType(), CSoftLock::Invalid);
        QVERIFY(lock.getID().isEmpty());
        QVERIFY(lock.getFileGlobalID().isEmpty());
        QVERIFY(lock.getVersionGlobalID().isEmpty());
        QVERIFY(!lock.isOwn());
        QVERIFY(!lock.isSynced());
        QVERIFY(!lock.isDeleted());
        QVERIFY(!lock.hasFsLockHandle());
        QCOMPARE(lock.getUserName(), QStringLiteral("local"));
        QCOMPARE(lock.getDeviceID(), quint64(42));
        QCOMPARE(lock.getTimeStamp(), QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC));
    }

    void typeKeys_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("key");
        QTest::newRow("invalid") << 0 << QStringLiteral("Invalid");
        QTest::newRow("file") << 1 << QStringLiteral("FileLock");
        QTest::newRow("task") << 2 << QStringLiteral("TaskLock");
        // 7 belongs to no key, so both conversions in typeKeys must fall back to the number as
        // text.
        QTest::newRow("no key") << 7 << QStringLiteral("7");
    }

    void typeKeys()
    {
        QFETCH(int, type);
        QFETCH(QString, key);
        QCOMPARE(CSoftLock::typeToString(CSoftLock::Type(type)), key);
        // With true as the last argument the bare key comes back; framedTypeText passes false
        // there and gets the class and enum name around it.
        QCOMPARE(enumToString<CSoftLock>(CSoftLock::Type(type), "Type", false, true), key);
    }

    void framedTypeText()
    {
        QCOMPARE(enumToString<CSoftLock>(CSoftLock::TaskLock, "Type", false, false),
            QStringLiteral("CSoftLock::Type (TaskLock)"));
    }

    // The own column is true only where user and device both match the login: local on 43 and
    // alice on 42 each match in one half and stay foreign.
    void readDocument_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("own");
        QTest::addColumn<QString>("user");
        QTest::addColumn<quint64>("device");
        QTest::addColumn<qint64>("time");

        // A missing type element reads as 1, a file lock, and not as Invalid.
        QTest::newRow("no type is a file lock")
            << softLockDocument(QByteArray(), "alice", "9") << 1 << false << "alice" << quint64(9)
            << qint64(1700000000123);
        // Here the element is present but holds no number, which gives 0, Invalid. The read as a
        // whole still succeeds.
        QTest::newRow("type no number is invalid")
            << softLockDocument("abc", "alice", "9") << 0 << false << "alice" << quint64(9)
            << qint64(1700000000123);
        QTest::newRow("task lock")
            << softLockDocument("2", "alice", "9") << 2 << false << "alice" << quint64(9)
            << qint64(1700000000123);
        QTest::newRow("this user on this device")
            << softLockDocument("1", "local", "42") << 1 << true << "local" << quint64(42)
            << qint64(1700000000123);
        QTest::newRow("this user on another device")
            << softLockDocument("1", "local", "43") << 1 << false << "local" << quint64(43)
            << qint64(1700000000123);
        QTest::newRow("another user on this device")
            << softLockDocument("1", "alice", "42") << 1 << false << "alice" << quint64(42)
            << qint64(1700000000123);
        // A loct of 0 means no time. readDocument then expects a null time stamp, since the epoch
        // itself would be a valid QDateTime.
        QTest::newRow("no time")
            << softLockDocument("1", "local", "42", "0") << 1 << true << "local" << quint64(42)
            << qint64(0);
    }

    void readDocument()
    {
        QFETCH(QByteArray, document);
        QFETCH(int, type);
        QFETCH(bool, own);
        QFETCH(QString, user);
        QFETCH(quint64, device);
        QFETCH(qint64, time);

        CSoftLock lock;
        QVERIFY(lock.fromXML(document));
        QCOMPARE(int(lock.getType()), type);
        QCOMPARE(lock.isOwn(), own);
        QCOMPARE(lock.getUserName(), user);
        QCOMPARE(lock.getDeviceID(), device);
        QCOMPARE(lock.getID(), QStringLiteral("GxFileLock"));
        QCOMPARE(lock.getFileGlobalID(), QByteArray("G"));
        QCOMPARE(lock.getVersionGlobalID(), QByteArray("V"));
        QCOMPARE(lock.getDisplayName(), QStringLiteral("Someone"));
        if (time == 0)
            QVERIFY(lock.getTimeStamp().isNull());
        else
            QCOMPARE(lock.getTimeStamp(), QDateTime::fromMSecsSinceEpoch(time, Qt::UTC));
    }

    // The author a lock named before the read decides, not the login.
    void ownAgainstPreviousAuthor()
    {
        CSoftLock lock;
        lock.setUserName(QStringLiteral("alice"));
        lock.setDeviceID(9);
        QVERIFY(lock.fromXML(softLockDocument("1", "alice", "9")));
        // The comparison has to happen before the read overwrites the author; done afterwards, any
        // document would match itself.
        QVERIFY(lock.isOwn());
        // Read again, the author is now alice on 9: a document of ours is not.
        QVERIFY(lock.fromXML(softLockDocument("1", "local", "42")));
        QVERIFY(!lock.isOwn());
    }

    void readMarksSyncedNotDeleted()
    {
        CSoftLock lock;
        // Both flags start opposite to what a read must leave, so a read that skipped them would
        // fail here.
        lock.setDeleted(true);
        lock.setSynced(false);
        lock.setMetaID(77);
        const QDateTime modified = QDateTime::fromMSecsSinceEpoch(123456, Qt::UTC);
        lock.setMetaModified(modified);
        QVERIFY(lock.fromXML(softLockDocument("1", "alice", "9")));
        QVERIFY(lock.isSynced());
        QVERIFY(!lock.isDeleted());
        // The server fields are not the document's.
        QCOMPARE(lock.getMetaID(), qint64(77));
        QCOMPARE(lock.getMetaModified(), modified);
    }

    void brokenDocumentChangesNothing()
    {
        CSoftLock lock;
        lock.setType(CSoftLock::TaskLock);
        lock.setID(QStringLiteral("TxTaskLock"));
        lock.setDeleted(true);
        // The XML carries no flags, which is why deleted and synced are checked separately after
        // the failed read.
        const QByteArray before = lock.toXML();
        CLogCapture capture;
        // The closing tag is missing, but a complete type element of 1 comes first. A reader that
        // applied fields as it went would already have replaced TaskLock before noticing the
        // error.
        QVERIFY(!lock.fromXML("<softlock><type>1</type>"));
        QVERIFY(capture.contains(QStringLiteral("Invalid Soft Lock XML")));
        QCOMPARE(lock.toXML(), before);
        QVERIFY(lock.isDeleted());
        QVERIFY(!lock.isSynced());
    }

    void globalIDsRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("fileID");
        QTest::addColumn<QByteArray>("versionID");
        QTest::newRow("plain") << QByteArray("0123456789abcdef0123456789abcdef")
                               << QByteArray("fedcba9876543210fedcba9876543210");
        // Covers two-byte UTF-8 characters in one ID and characters that need escaping in the
        // other. The literal is split before the e because a hex escape would otherwise swallow it
        // as a further digit.
        QTest::newRow("utf-8") << QByteArray("Gr\xc3\xbc\xc3\x9f" "e") << QByteArray("v&<1>");
        QTest::newRow("empty version") << QByteArray("G") << QByteArray();
        QTest::newRow("both empty") << QByteArray() << QByteArray();
    }

    void globalIDsRoundTrip()
    {
        QFETCH(QByteArray, fileID);
        QFETCH(QByteArray, versionID);
        CSoftLock lock;
        lock.setType(CSoftLock::FileLock);
        lock.setFileGlobalID(fileID);
        lock.setVersionGlobalID(versionID);
        const QByteArray xml = lock.toXML();
        // An empty version is still written as an element, not left out.
        if (versionID.isEmpty())
            QVERIFY(xml.contains("<versionGlobalID></versionGlobalID>"));
        CSoftLock read;
        QVERIFY(read.fromXML(xml));
        QCOMPARE(read.getFileGlobalID(), fileID);
        QCOMPARE(read.getVersionGlobalID(), versionID);
    }

    // Bytes after a zero byte are not part of the ID's text.
    void globalIDUpToZeroByte()
    {
        CSoftLock lock;
        // The explicit length keeps the zero byte and CD in the array. Built from the literal
        // alone, it would end at AB and there would be nothing to cut off.
        lock.setFileGlobalID(QByteArray("AB\0CD", 5));
        QVERIFY(lock.toXML().contains("<fileGlobalID>AB</fileGlobalID>"));
    }

    // Pins the exact bytes, including element order, escaping and the final line break. A round
    // trip would not notice a change made to writer and reader alike.
    void goldenFileLock()
    {
        CSoftLock lock;
        lock.setType(CSoftLock::FileLock);
        lock.setID(QStringLiteral("GxFileLock"));
        lock.setFileGlobalID("G");
        lock.setVersionGlobalID("V");
        lock.setTimeStamp(QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC));
        lock.setUserName(QStringLiteral("alice"));
        lock.setDisplayName(QStringLiteral("Alice & Co"));
        lock.setDeviceID(9);
        // Flags and server fields never travel.
        lock.setOwn(true);
        lock.setSynced(true);
        lock.setDeleted(true);
        lock.setMetaID(5);
        QCOMPARE(lock.toXML(),
            QByteArray("<?xml version=\"1.0\"?><softlock><type>1</type><id>GxFileLock</id>"
                       "<fileGlobalID>G</fileGlobalID><versionGlobalID>V</versionGlobalID>"
                       "<loct>1700000000123</loct><user>alice</user>"
                       "<displayname>Alice &amp; Co</displayname><dev>9</dev></softlock>\n"));
    }

    void taskLockRoundTrip()
    {
        CSoftLock lock;
        lock.setType(CSoftLock::TaskLock);
        lock.setID(QStringLiteral("SpaceTrashTaskxTaskLock"));
        // Replaces the creation time with a null one, which has to travel as 0 and come back as
        // null.
        lock.setTimeStamp(QDateTime());
        const QByteArray xml = lock.toXML();
        QVERIFY(xml.contains("<loct>0</loct>"));
        CSoftLock read;
        QVERIFY(read.fromXML(xml));
        QCOMPARE(read.getType(), CSoftLock::TaskLock);
        QCOMPARE(read.getID(), lock.getID());
        QVERIFY(read.getTimeStamp().isNull());
        // The author was left at the default, so the document names the same user and device that
        // the reading lock starts with.
        QVERIFY(read.isOwn());
    }

    // Of the four flag combinations, only a lock that is neither own nor deleted takes a
    // file-system lock.
    void aquireFsLock_data()
    {
        QTest::addColumn<bool>("own");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<bool>("result");
        QTest::newRow("foreign") << false << false << true;
        QTest::newRow("own") << true << false << false;
        QTest::newRow("deleted") << false << true << false;
        QTest::newRow("own and deleted") << true << true << false;
    }

    void aquireFsLock()
    {
        QFETCH(bool, own);
        QFETCH(bool, deleted);
        QFETCH(bool, result);
        CSoftLock lock;
        lock.setType(CSoftLock::FileLock);
        lock.setOwn(own);
        lock.setDeleted(deleted);
        QCOMPARE(lock.aquireFsLock(CPath(m_Home.filePath(QStringLiteral("file.txt")))), result);
        QCOMPARE(lock.hasFsLockHandle(), result);
        // Locking succeeds here without locking anything.
        QVERIFY(!lock.isFsLocked());
        // In the three refused rows there is no handle, so releasing must also cope with a lock
        // that holds nothing.
        lock.releaseFsLock();
        QVERIFY(!lock.hasFsLockHandle());
    }

    // A lock that became deleted keeps the handle it has; no new one is made.
    void refusedAquireKeepsHandle()
    {
        CSoftLock lock;
        QVERIFY(lock.aquireFsLock(CPath(m_Home.filePath(QStringLiteral("a")))));
        const CFSLock *handle = lock.fsLockHandle();
        QVERIFY(handle);
        lock.setDeleted(true);
        QVERIFY(!lock.aquireFsLock(CPath(m_Home.filePath(QStringLiteral("b")))));
        QCOMPARE(lock.fsLockHandle(), handle);
    }

    void aquireFsLockEmptyPath()
    {
        CLogCapture capture;
        CSoftLock lock;
        QVERIFY(!lock.aquireFsLock(CPath()));
        QVERIFY(!lock.hasFsLockHandle());
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("!filePathAndName.isEmpty()")});
    }

    // Copy constructor and assignment both take over the same handle, and a release drops only the
    // reference of the object it is called on. Of the three holders, copy lets go while lock and
    // assigned keep theirs.
    void copiesShareOneFsLock()
    {
        CSoftLock lock;
        QVERIFY(lock.aquireFsLock(CPath(m_Home.filePath(QStringLiteral("shared")))));
        CSoftLock copy(lock);
        CSoftLock assigned;
        assigned = lock;
        // Checked first because two null handles would also compare equal below.
        QVERIFY(copy.fsLockHandle());
        QCOMPARE(copy.fsLockHandle(), lock.fsLockHandle());
        QCOMPARE(assigned.fsLockHandle(), lock.fsLockHandle());
        copy.releaseFsLock();
        QVERIFY(!copy.hasFsLockHandle());
        QVERIFY(lock.hasFsLockHandle());
        QCOMPARE(assigned.fsLockHandle(), lock.fsLockHandle());
    }

    void copiesAllFields()
    {
        CSoftLock lock;
        QVERIFY(lock.fromXML(softLockDocument("2", "alice", "9")));
        lock.setMetaID(3);
        // Has to follow fromXML, which clears the deleted flag.
        lock.setDeleted(true);
        const CSoftLock copy(lock);
        QCOMPARE(copy.toXML(), lock.toXML());
        QCOMPARE(copy.getMetaID(), qint64(3));
        QCOMPARE(copy.isDeleted(), true);
        QCOMPARE(copy.isSynced(), true);
        QCOMPARE(copy.isOwn(), false);
        QCOMPARE(copy.getType(), CSoftLock::TaskLock);
    }

    // Works only if Qt knows CSoftLock as a metatype, which queued signals and spies that carry a
    // lock need as well.
    void travelsInAVariant()
    {
        CSoftLock lock;
        lock.setID(QStringLiteral("x"));
        const QVariant value = QVariant::fromValue(lock);
        QCOMPARE(value.value<CSoftLock>().getID(), QStringLiteral("x"));
    }
};

// The moc include below is needed because the class with Q_OBJECT is declared in a source file;
// without it the program would not link.
KM_TEST_MAIN(TestSoftLock)
#include "tst_softlock.moc"
