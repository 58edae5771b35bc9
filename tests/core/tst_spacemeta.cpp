/*
 * Exercises what CKMPv3SpaceMeta records share, through a small record kind defined here:
 * construction, copying, the XML frame, the time element, and reading from transfer data, plain
 * and encrypted. Records are mostly compared as one joined text of their fields, so a failed read
 * can be shown to leave a record as it was. The encrypted cases make a blob under a key built here
 * and feed it back through the record's reader, while a log capture shows what was reported.
 * One-time setup provides the local user name and device ID that newly built records must carry.
 */
#include <QDir>
#include <QTemporaryDir>
#include <QXmlStreamWriter>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "core/KMPv3SpaceMeta.h"
#include "core/KMPv3SpaceSetting.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// A record kind of the test's own: the soft-lock frame (root "softlock",
// time under "loct") with one element of its own between "id" and the time.
class CTestMeta : public CKMPv3SpaceMeta
{
public:
    CTestMeta() = default;
    explicit CTestMeta(const QString &id) : CKMPv3SpaceMeta(id) { }

    QByteArray toXML() const override
    {
        // The order of the calls in the lambda is the order in the document, which frame()
        // compares byte for byte: id, note, loct, then user, displayname and dev. The XML
        // declaration, the root element and the closing newline come from writeDocument().
        return writeDocument(QStringLiteral("softlock"), [this](QXmlStreamWriter &writer) {
            writeIDElement(writer);
            writer.writeTextElement(QStringLiteral("note"), m_Note);
            writeAuthorElements(writer, QStringLiteral("loct"));
        });
    }

    bool fromXML(const QByteArray &xml) override
    {
        CXMLReader reader;
        // Returning here, before a field is assigned, is what leaves the record unchanged when the
        // input is not XML. The "no XML" row of encryptedRecords and the last part of
        // fromTransferData depend on it.
        if (!reader.loadInXMLByByteArray(xml))
            return false;
        // The time name must match the one given in toXML(), or the time is lost on the way back.
        // The root name is not checked here, which is why documents of another kind can be read
        // too.
        readCommonFields(reader, QStringLiteral("loct"));
        m_Note = reader.getStringValue(QStringLiteral("note"));
        return true;
    }

    // Not part of fieldsOf(), so a test that cares about the note has to compare it separately.
    QString m_Note;
};

// The eight fields in one comparable text.
QString fieldsOf(const CKMPv3SpaceMeta &meta)
{
    // Times are written with milliseconds, so a difference below a second shows up, and a null
    // time gives an empty part. A local record "x" built at 1000 ms reads
    // "x|42|1970-01-01T00:00:01.000Z|local|local|0||".
    return QStringList{meta.getID(), QString::number(meta.getDeviceID()),
                       meta.getTimeStamp().toString(Qt::ISODateWithMs), meta.getUserName(),
                       meta.getDisplayName(), QString::number(meta.getMetaID()),
                       meta.getMetaCreated().toString(Qt::ISODateWithMs),
                       meta.getMetaModified().toString(Qt::ISODateWithMs)}
        .join(QLatin1Char('|'));
}

// Fills a 32-byte key with one repeated character, so two different characters give two keys that
// do not match, such as 'k' and 'o'.
CKeyAES spaceMetaKey(char fill)
{
    const QByteArray bytes(32, fill);
    return CKeyAES(bytes.constData(), bytes.size());
}

// Returns an empty array when encryption fails, which encryptedRecords checks before it goes on.
// An empty plain text must still give a blob that is not empty, or the "decrypts to nothing" row
// would turn into the "no data" row.
QByteArray spaceMetaEncrypted(const QByteArray &plain, const CKeyAES &key)
{
    QByteArray blob;
    if (!CSAESWrapper::encryptWithKey([] { return true; }, 2, CSAES::CT_Default, plain, key, &blob))
        return QByteArray();
    return blob;
}

// The two times differ, so a mix-up of created and modified would be noticed. They hold whole
// seconds, so decryptionFailureLine can format the modified time without milliseconds and lose
// nothing.
const QDateTime s_Created(QDate(2031, 2, 3), QTime(4, 5, 6), Qt::UTC);
const QDateTime s_Modified(QDate(2031, 2, 4), QTime(7, 8, 9), Qt::UTC);

} // namespace

class TestSpaceMeta : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so the directory that HOME points to exists during all the
    // tests and is removed afterwards.
    QTemporaryDir m_Home;

    // A record as a member would store it: authored by "alice" on device 9.
    static QByteArray foreignDocument()
    {
        // The user and device differ from the local ones set in initTestCase ("local", 42). A test
        // that finds "alice" and 9 therefore knows they were read from the document and not left
        // over from the constructor.
        return QByteArrayLiteral("<?xml version=\"1.0\"?><softlock><id>lock-1</id><note>n</note>"
                                 "<loct>1700000000123</loct><user>alice</user>"
                                 "<displayname>Alice A.</displayname><dev>9</dev></softlock>\n");
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Home.isValid());
        // HOME is redirected before the first use of sRegServer() in this class.
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        CKernel::sRegServer()->setRegUserName(QStringLiteral("local"));
        CKernel::sRegServer()->setRegServerDeviceID(42);
    }

    // encryptedRecords raises the log level and may leave early, by a plain return or a failed
    // check. Qt Test runs this slot after each test and data row, so the level is put back in
    // those cases too.
    void cleanup() { CLog::instance()->setLogLevel(CLog::LogLevelWarning); }

    void constructedAsLocalRecord()
    {
        // The clock has to be in place before the record is built, since the constructor takes the
        // time stamp from it: 1000 ms here.
        CFakeClock clock(1000);
        const CTestMeta meta(QStringLiteral("x"));
        QCOMPARE(meta.getID(), QStringLiteral("x"));
        QCOMPARE(meta.getUserName(), QStringLiteral("local"));
        QCOMPARE(meta.getDisplayName(), QStringLiteral("local"));
        QCOMPARE(meta.getDeviceID(), quint64(42));
        QCOMPARE(meta.getTimeStamp(), QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
        QCOMPARE(meta.getTimeStamp().timeSpec(), Qt::UTC);
        QCOMPARE(meta.getMetaID(), qint64(0));
        QVERIFY(meta.getMetaCreated().isNull());
        QVERIFY(meta.getMetaModified().isNull());
        QVERIFY(CTestMeta().getID().isEmpty());
    }

    void copiesAllFields()
    {
        CTestMeta meta(QStringLiteral("a"));
        meta.setMetaID(77);
        meta.setMetaCreated(s_Created);
        meta.setMetaModified(s_Modified);
        meta.setDisplayName(QStringLiteral("D"));
        // Both the copy constructor and the assignment are checked. The assignment starts from a
        // default record, so a field it left out would keep its default and show in the text.
        const CTestMeta copy(meta);
        QCOMPARE(fieldsOf(copy), fieldsOf(meta));
        CTestMeta assigned;
        assigned = meta;
        QCOMPARE(fieldsOf(assigned), fieldsOf(meta));
    }

    void frame()
    {
        // The ampersand and angle brackets must come out as entities, and the umlaut in the
        // display name as UTF-8.
        CTestMeta meta(QStringLiteral("a&<b>"));
        meta.setTimeStamp(QDateTime::fromMSecsSinceEpoch(1234, Qt::UTC));
        meta.setUserName(QStringLiteral("u"));
        meta.setDisplayName(QString::fromUtf8("Jürgen"));
        // This is 2^64 - 1, the largest quint64. Going through a signed number on the way would
        // write -1 instead.
        meta.setDeviceID(18446744073709551615ULL);
        // The meta ID does not appear in the expected document: it travels in the transfer data
        // beside the XML, not inside it.
        meta.setMetaID(5);
        meta.m_Note = QStringLiteral("n");
        QCOMPARE(meta.toXML(),
                 QString::fromUtf8("<?xml version=\"1.0\"?><softlock><id>a&amp;&lt;b&gt;</id><note>n</note>"
                                   "<loct>1234</loct><user>u</user><displayname>Jürgen</displayname>"
                                   "<dev>18446744073709551615</dev></softlock>\n")
                     .toUtf8());
    }

    void times_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("written");
        QTest::newRow("null") << QDateTime() << "0";
        // Has the same written form as the null time, so the two cannot be told apart when read.
        QTest::newRow("epoch start") << QDateTime::fromMSecsSinceEpoch(0, Qt::UTC) << "0";
        QTest::newRow("millisecond") << QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC) << "1700000000123";
        // 01:00:00.007 at an offset of 3600 seconds is 00:00:00.007 UTC on the same day, hence
        // 1893456000007.
        QTest::newRow("other zone") << QDateTime(QDate(2030, 1, 1), QTime(1, 0, 0, 7), Qt::OffsetFromUTC, 3600)
                                    << "1893456000007";
    }

    void times()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, written);
        CTestMeta meta(QStringLiteral("t"));
        meta.setTimeStamp(time);
        const QByteArray xml = meta.toXML();
        QVERIFY2(xml.contains("<loct>" + written.toLatin1() + "</loct>"), xml.constData());
        CTestMeta back;
        QVERIFY(back.fromXML(xml));
        // A written 0 reads back as null, so a record stamped exactly at the epoch start does not
        // survive the round trip.
        if (written == QLatin1String("0")) {
            QVERIFY(back.getTimeStamp().isNull());
        } else {
            // QDateTime compares instants, so the row with the offset passes although the value
            // comes back in UTC. The time spec therefore needs its own check.
            QCOMPARE(back.getTimeStamp(), time);
            QCOMPARE(back.getTimeStamp().timeSpec(), Qt::UTC);
        }
    }

    void missingElementsReadAsDefaults()
    {
        CTestMeta meta(QStringLiteral("keep"));
        // Missing elements are no error, and a device that is not a number reads as 0. The old ID
        // "keep" must be replaced by an empty one, not left standing.
        QVERIFY(meta.fromXML("<softlock><dev>abc</dev></softlock>"));
        QVERIFY(meta.getID().isEmpty());
        QVERIFY(meta.getUserName().isEmpty());
        QCOMPARE(meta.getDeviceID(), quint64(0));
        QVERIFY(meta.getTimeStamp().isNull());
    }

    void rootNameDoesNotMatter()
    {
        // A soft-lock document read by a settings reader, and the reverse.
        CKMPv3SpaceSetting setting;
        QVERIFY(setting.fromXML(foreignDocument()));
        QCOMPARE(setting.getID(), QStringLiteral("lock-1"));
        QCOMPARE(setting.getUserName(), QStringLiteral("alice"));
        QCOMPARE(setting.getValue().toString(), QString());

        CKMPv3SpaceSetting web = CKMPv3SpaceSetting::webAccessEnabled(3);
        // A time other than 0 is set so that the null time below can only come from the element
        // name, not from a written 0.
        web.setTimeStamp(QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC));
        CTestMeta meta;
        QVERIFY(meta.fromXML(web.toXML()));
        QCOMPARE(meta.getID(), QStringLiteral("webAccessEnabled"));
        // The settings kind writes its time under "ts", which this kind does not read.
        QVERIFY(meta.getTimeStamp().isNull());
    }

    void fromTransferData()
    {
        ATransfer::CSpaceMetaData data;
        data.mMetaID = 31;
        data.mCreated = s_Created;
        data.mModified = s_Modified;
        data.mData = foreignDocument();
        CTestMeta meta;
        QVERIFY(meta.fromTransferData(data));
        QCOMPARE(meta.getMetaID(), qint64(31));
        QCOMPARE(meta.getUserName(), QStringLiteral("alice"));

        CTestMeta untouched;
        // The old meta ID must survive the failed read: the numbers beside the document may not be
        // taken over when the document itself cannot be parsed.
        untouched.setMetaID(4);
        data.mData = "not xml";
        QVERIFY(!untouched.fromTransferData(data));
        QCOMPARE(untouched.getMetaID(), qint64(4));
    }

    void encryptedRecords_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<bool>("otherKey");
        QTest::addColumn<bool>("decoded");
        QTest::addColumn<QStringList>("asserts");
        QTest::addColumn<QString>("critical");

        QTest::newRow("member's record") << foreignDocument() << false << true << QStringList() << QString();
        // A null array tells the test to encrypt nothing, so mData stays empty and the assertion
        // is hit before any decryption.
        QTest::newRow("no data") << QByteArray() << false << false
                                 << QStringList{"!key.isEmpty() && !mData.isEmpty()"} << QString();
        // Empty but not null, so it is encrypted: the blob has content and only its plain text is
        // empty. This fails without an assertion.
        QTest::newRow("decrypts to nothing") << QByteArray("") << false << false << QStringList() << QString();
        QTest::newRow("another key") << foreignDocument() << true << false << QStringList()
                                     << "Unable to decrypt meta data";
        QTest::newRow("no XML") << QByteArray("plain words, no markup") << false << false << QStringList()
                                << "Failed to parse the file into a DOM tree.";
    }

    void encryptedRecords()
    {
        QFETCH(QByteArray, plain);
        QFETCH(bool, otherKey);
        QFETCH(bool, decoded);
        QFETCH(QStringList, asserts);
        QFETCH(QString, critical);

        const CKeyAES key = spaceMetaKey('k');
        ATransfer::CSpaceMetaData data;
        data.mMetaID = 1234567890123;
        data.mGid = QStringLiteral("G-77");
        data.mCreated = s_Created;
        data.mModified = s_Modified;
        data.mType = CKMPv3SpaceMeta::SoftLocks;
        // Must ask for isNull(), not isEmpty(), because the "no data" and "decrypts to nothing"
        // rows differ in just that.
        if (!plain.isNull()) {
            data.mData = spaceMetaEncrypted(plain, otherKey ? spaceMetaKey('o') : key);
            QVERIFY(!data.mData.isEmpty());
        }

        CFakeClock clock(2000);
        CTestMeta meta(QStringLiteral("before"));
        meta.setMetaID(8);
        meta.setMetaCreated(QDateTime::fromMSecsSinceEpoch(10, Qt::UTC));
        meta.setMetaModified(QDateTime::fromMSecsSinceEpoch(20, Qt::UTC));
        // Taken after meta ID and both times got values unlike those in the transfer data, so a
        // failing row that took over even one of them would be caught.
        const QString before = fieldsOf(meta);

        // The trace counted below needs the debug level; cleanup() goes back to warnings.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        int polls = 0;
        const bool result = meta.fromEncryptedTransferData(data, key, [&polls] {
            ++polls;
            return true;
        });
        QCOMPARE(result, decoded);
        QCOMPARE(log.assertConditions(), asserts);
        if (!critical.isEmpty())
            QVERIFY2(log.contains(critical), qPrintable(log.texts().join('\n')));

        if (!decoded) {
            QCOMPARE(fieldsOf(meta), before);
            return;
        }
        QCOMPARE(meta.getMetaID(), data.mMetaID);
        QCOMPARE(meta.getMetaCreated(), s_Created);
        QCOMPARE(meta.getMetaModified(), s_Modified);
        QCOMPARE(meta.getID(), QStringLiteral("lock-1"));
        QCOMPARE(meta.getUserName(), QStringLiteral("alice"));
        QCOMPARE(meta.getDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(meta.getDeviceID(), quint64(9));
        QCOMPARE(meta.getTimeStamp(), QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC));
        QCOMPARE(meta.m_Note, QStringLiteral("n"));

        // The decode is traced with the gid and the size, never with the
        // decrypted document.
        const QList<CLogCapture::Entry> traces = log.withTag(QStringLiteral("[Trace]"));
        QCOMPARE(traces.size(), 1);
        const QString line = traces.first().text;
        QVERIFY2(line.contains(QLatin1String("G-77")), qPrintable(line));
        QVERIFY2(line.contains(QString::number(plain.size())), qPrintable(line));
        // Searches everything captured at debug level, not just the trace line, for pieces of the
        // decrypted document, its time included.
        for (const char *secret : {"alice", "Alice", "lock-1", "softlock", "1700000000123"})
            QVERIFY2(!log.contains(QLatin1String(secret)), secret);
    }

    void decryptionFailureLine()
    {
        ATransfer::CSpaceMetaData data;
        data.mGid = QStringLiteral("G-1");
        data.mModified = s_Modified;
        data.mType = 2;
        data.mData = spaceMetaEncrypted(foreignDocument(), spaceMetaKey('a'));
        CLogCapture log;
        QVERIFY(data.decryptedData([] { return true; }, spaceMetaKey('b')).isEmpty());
        // The wrapper reports its own failure before this line.
        QStringList lines;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]"))) {
            // Drops the critical entries of the wrapper, so exactly one line of this wording is
            // required.
            if (entry.text.startsWith(QLatin1String("Unable to decrypt meta data")))
                lines << entry.text;
        }
        // The hex part covers the first 20 bytes of the encrypted data, 40 digits, and the time
        // reads 2031-02-04T07:08:09Z.
        const QString expected = QStringLiteral("Unable to decrypt meta data G-1 size: %1 hex: %2 time: %3 type 2")
                                     .arg(data.mData.size())
                                     .arg(QString::fromLatin1(data.mData.left(20).toHex()))
                                     .arg(s_Modified.toString(Qt::ISODate));
        QCOMPARE(lines, QStringList{expected});

        CLogCapture keyLog;
        QVERIFY(data.decryptedData([] { return true; }, CKeyAES()).isEmpty());
        QCOMPARE(keyLog.assertConditions(), QStringList{"!key.isEmpty() && !mData.isEmpty()"});
        // The same data opens with the key it was made with, so the failure above came from the
        // key and not from a broken blob.
        QCOMPARE(data.decryptedData([] { return true; }, spaceMetaKey('a')), foreignDocument());
    }
};

// The class uses Q_OBJECT inside a source file, so the generated moc file has to be included after
// it.
KM_TEST_MAIN(TestSpaceMeta)
#include "tst_spacemeta.moc"
