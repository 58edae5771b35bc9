/*
 * Drives the KMPv3 client's metadata, snapshot, cleanup, change-list and space-deletion commands
 * against a local host server double. A test typically prepares the double, calls the client, then
 * checks the returned ATransfer and output arguments, the request the double recorded and the
 * state the double now holds. The double is started once and shared, while the test space and its
 * URL are set up anew before each test and data row, so faults and version changes must be
 * arranged after that reset and before the call they concern. The last tests go through the
 * CHostTransfer facade or feed parsed content straight into COneSpaceReply.
 */
#include <QtTest>

#include <memory>

#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/HostTransfer.h"
#include "transfer/SpacesReply.h"
#include "db/TransferUrl.h"
#include "support/HostServerDouble.h"
#include "support/Kmpv3TestSpace.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// 9223372036854775807 has no exact double representation: the nearest double is 2^63, one too
// high. An ID that passes through a floating-point number on its way would therefore come back
// changed and fail the comparison.
constexpr qint64 kKmpv3MetaLargestId = std::numeric_limits<qint64>::max();

// Gives repeatable content that covers zero bytes and bytes above 0x7f. The term i * 61 alone
// repeats every 256 bytes; i / 127 grows by 2 or 3 over that distance, so a shifted or swapped
// block shows up. For example, index 127 gives 7747 + 1 = 7748, which is 0x44 after masking.
QByteArray kmpv3MetaBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 61 + i / 127) & 0xff);
    return data;
}

// Builds the expected form of a user argument independently of the client: UTF-8, then URL-safe
// Base64 without padding. The non-ASCII name used in cleanUp() becomes "Wm_Dqw"; the ordinary
// alphabet would put a "/" where the "_" is and so break up the request path.
QString kmpv3MetaUser(const QString &user)
{
    return QString::fromLatin1(
        user.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

class TestKmpv3Meta : public QObject
{
    Q_OBJECT

private:
    // The double is declared before the space that is reset with it, so it is destroyed after it.
    CHostServerDouble m_Double;
    CKmpv3TestSpace m_Kmpv3;
    CTransferUrl m_Url;

    // The client is told the host version up front, so a test for another patch level has to pass
    // it here as well as set it in the double. The caller owns the returned client.
    static std::unique_ptr<CHostServerProtocolV3> newClient(int patch = 2)
    {
        return CKmpv3TestSpace::newClient(3, 7, patch);
    }

    // Client calls take this ID, whereas the double's control calls and spaceState() address the
    // space as 7, the number that also appears as "spid" in request paths.
    unsigned spaceId() const { return m_Kmpv3.spaceId(); }

    // Asks the double each time, so call it after the command whose effect is to be seen. A
    // missing key at any level ends in an empty map rather than an error.
    QVariantMap spaceState()
    {
        return m_Double.kmpv3State().value(QStringLiteral("spaces")).toMap().value(QStringLiteral("7")).toMap();
    }

    // Returns an empty map if the command never arrived. Lookups in that map give empty values, so
    // a test that expects an argument to be absent needs another check that the request was made.
    QVariantMap lastRequest(const QString &command)
    {
        const QList<QVariantMap> requests = m_Double.kmpv3Requests(command);
        return requests.isEmpty() ? QVariantMap() : requests.last();
    }

private slots:
    // If this check fails, QtTest runs none of the test functions, so they can rely on a running
    // double.
    void initTestCase()
    {
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
    }

    // QtTest calls this before each test function and again before each data row, so snapshot
    // numbers start at 1 and no records remain from the previous row. The URL is read only after
    // the reset has succeeded.
    void init()
    {
        QVERIFY2(m_Kmpv3.reset(m_Double, QStringLiteral("Meta")), qPrintable(m_Kmpv3.lastError()));
        m_Url = m_Kmpv3.url();
    }

    void cleanup()
    {
        m_Kmpv3.clear();
    }

    // Takes one record through a write and a read at the upper limit of the ID range. The ID is
    // checked twice, because the write's reply and the read's reply are parsed separately.
    void recordKeepsItsBytesAndItsLargestId()
    {
        // The double hands out this number for the next record, so it must be set before
        // newMeta().
        QVERIFY(m_Double.setKmpv3NextMetaId(7, kKmpv3MetaLargestId));
        const QByteArray data = kmpv3MetaBytes(3000);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QList<ATransfer::CSpaceMetaData> written;
        const ATransfer result
            = client->newMeta(spaceId(), m_Url, QStringLiteral("G1"), data, CHostServerProtocolV3::HostFlags(), 0, 2, written);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::eNewMeta);
        QCOMPARE(written.size(), 1);
        QCOMPARE(written.first().mMetaID, kKmpv3MetaLargestId);

        QList<ATransfer::CSpaceMetaData> read;
        // Reading takes a KMID with its type, whereas the write calls take the bare space number.
        const ATransfer got = client->getMeta(KMID(KMID::Space, spaceId()), m_Url, QStringLiteral("G1"),
            CHostServerProtocolV3::HostFlags(), 0, 2, read, COptional<qint64>(), COptional<qint64>());
        QVERIFY2(!got.hasError(), qPrintable(got.toString()));
        QCOMPARE(got.getJob(), ATransfer::eGetMeta);
        QCOMPARE(read.size(), 1);
        QCOMPARE(read.first().mData, data);
        QCOMPARE(read.first().mGid, QStringLiteral("G1"));
        QCOMPARE(read.first().mType, 2);
        QCOMPARE(read.first().mMetaID, kKmpv3MetaLargestId);

        // The list comparison also fixes the order of the arguments, not just their presence.
        // "dlen" and "bmd5" describe the body, and no "boff" appears because the record goes out
        // whole.
        const QVariantMap request = lastRequest(QStringLiteral("newmeta"));
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(request),
            QStringList({QStringLiteral("spid"), QStringLiteral("rid"), QStringLiteral("mtyp"), QStringLiteral("dlen"),
                QStringLiteral("bmd5"), QStringLiteral("pv"), QStringLiteral("ts")}));
        // The client must not ask how much of the record the server already holds before it sends.
        QVERIFY(m_Double.kmpv3Requests(QStringLiteral("lenmeta")).isEmpty());
    }

    // Each command name doubles as the selector in writeCommands() and as the key for the recorded
    // requests, so a new row also needs its own branch there; otherwise it falls through to
    // newMeta().
    void writeCommands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("addmeta") << QStringLiteral("addmeta");
        QTest::newRow("putmeta") << QStringLiteral("putmeta");
        QTest::newRow("newmeta") << QStringLiteral("newmeta");
    }

    void writeCommands()
    {
        QFETCH(QString, command);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QList<ATransfer::CSpaceMetaData> written;
        const QByteArray data("soft lock");
        const CHostServerProtocolV3::HostFlags flags;
        ATransfer result;
        if (command == QLatin1String("addmeta"))
            result = client->addMeta(spaceId(), m_Url, QStringLiteral("L1"), data, flags, 0, 1, written);
        else if (command == QLatin1String("putmeta"))
            result = client->putMeta(spaceId(), m_Url, QStringLiteral("L1"), data, flags, 0, 1, written);
        else
            result = client->newMeta(spaceId(), m_Url, QStringLiteral("L1"), data, flags, 0, 1, written);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        // A short record must take exactly one request. Together with the single stored entry
        // below, this shows that nothing was sent or saved twice.
        QCOMPARE(m_Double.kmpv3Requests(command).size(), 1);
        QCOMPARE(written.size(), 1);
        QCOMPARE(written.first().mData, data);
        QCOMPARE(spaceState().value(QStringLiteral("meta")).toList().size(), 1);
    }

    void largeRecordGoesInChunksWithoutOffsets()
    {
        // The setting counts in KiB: 256 gives blocks of 262144 bytes. It has to be in place
        // before the write starts.
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, QStringLiteral("256"));
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QList<ATransfer::CSpaceMetaData> written;
        const ATransfer result = client->putMeta(spaceId(), m_Url, QStringLiteral("L2"), kmpv3MetaBytes(600 * 1024),
            CHostServerProtocolV3::HostFlags(), 0, 3, written);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        const QList<QVariantMap> puts = m_Double.kmpv3Requests(QStringLiteral("putmeta"));
        QStringList lengths;
        for (const QVariantMap &request : puts) {
            // Unlike a resumable upload, no chunk may state its offset, so the chunks have to
            // arrive in order.
            QVERIFY(!CHostServerDouble::kmpv3ArgNames(request).contains(QStringLiteral("boff")));
            lengths.append(CHostServerDouble::kmpv3Arg(request, QStringLiteral("dlen")));
        }
        // 600 * 1024 is 614400 bytes: two full blocks take 524288 and leave 90112 for the last
        // one. The order is checked too, so the short block must come at the end.
        QCOMPARE(lengths, QStringList({QStringLiteral("262144"), QStringLiteral("262144"), QStringLiteral("90112")}));
    }

    // The two rows sit on either side of the version boundary: 3.7.1 must not be sent the limits,
    // 3.7.2 is the first here that gets them.
    void getMetaLimitsByHostVersion_data()
    {
        QTest::addColumn<int>("patch");
        QTest::addColumn<bool>("sent");
        QTest::newRow("3.7.1") << 1 << false;
        QTest::newRow("3.7.2") << 2 << true;
    }

    void getMetaLimitsByHostVersion()
    {
        QFETCH(int, patch);
        QFETCH(bool, sent);
        // The double and the client must agree on the version, so the same patch number goes to
        // both.
        QVERIFY(m_Double.setServerVersion(QStringLiteral("3.7.%1").arg(patch)));
        std::unique_ptr<CHostServerProtocolV3> client = newClient(patch);
        QList<ATransfer::CSpaceMetaData> records;
        const ATransfer result = client->getMeta(KMID(KMID::Space, spaceId()), m_Url, QString(),
            CHostServerProtocolV3::HostFlags(), 0, 1, records, COptional<qint64>(4), COptional<qint64>(10));
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        const QVariantMap request = lastRequest(QStringLiteral("getmeta"));
        // An absent argument reads as an empty string, just like one sent without a value. The two
        // checks of the argument names below tell these cases apart.
        QCOMPARE(CHostServerDouble::kmpv3Arg(request, QStringLiteral("mid")), sent ? QStringLiteral("4") : QString());
        QCOMPARE(CHostServerDouble::kmpv3Arg(request, QStringLiteral("mlim")), sent ? QStringLiteral("10") : QString());
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(request).contains(QStringLiteral("mid")), sent);
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(request).contains(QStringLiteral("mlim")), sent);
    }

    void getMetaSegment_data()
    {
        QTest::addColumn<QString>("globalID");
        QTest::addColumn<QString>("pathStart");
        // Without a global ID the path segment is left out altogether: "spid" follows the command
        // directly, with no empty segment between two slashes.
        QTest::newRow("empty") << QString() << QStringLiteral("/srv/getmeta/spid~7/rid~0/mtyp~1/");
        QTest::newRow("given") << QStringLiteral("G9") << QStringLiteral("/srv/getmeta/G9/spid~7/rid~0/mtyp~1/");
    }

    void getMetaSegment()
    {
        QFETCH(QString, globalID);
        QFETCH(QString, pathStart);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QList<ATransfer::CSpaceMetaData> records;
        const ATransfer result = client->getMeta(KMID(KMID::Space, spaceId()), m_Url, globalID,
            CHostServerProtocolV3::HostFlags(), 0, 1, records, COptional<qint64>(), COptional<qint64>());
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        const QString path = lastRequest(QStringLiteral("getmeta")).value(QStringLiteral("path")).toString();
        QVERIFY2(path.startsWith(pathStart), qPrintable(path));
    }

    // A limit without a starting record breaks a condition in the client, but that condition only
    // logs. The call carries on and the limit still goes out, so callers cannot count on being
    // stopped.
    void limitWithoutRecordNumberIsReportedAndSent()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QList<ATransfer::CSpaceMetaData> records;
        // The capture has to exist before the call whose messages it is to collect.
        CLogCapture log;
        client->getMeta(KMID(KMID::Space, spaceId()), m_Url, QString(), CHostServerProtocolV3::HostFlags(), 0, 1,
            records, COptional<qint64>(), COptional<qint64>(3));
        QCOMPARE(log.assertConditions(), QStringList({QStringLiteral("mlim.isNull() || !mid.isNull()")}));
        QCOMPARE(CHostServerDouble::kmpv3Arg(lastRequest(QStringLiteral("getmeta")), QStringLiteral("mlim")),
            QStringLiteral("3"));
    }

    void deletingARecord()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QList<ATransfer::CSpaceMetaData> written;
        // The record must exist first, otherwise the empty list checked after the deletion would
        // prove nothing.
        QVERIFY(!client->putMeta(spaceId(), m_Url, QStringLiteral("D1"), "x", {}, 0, 1, written).hasError());
        const ATransfer result = client->delMeta(spaceId(), m_Url, QStringLiteral("D1"), {}, 0);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::eDelMeta);
        QVERIFY(spaceState().value(QStringLiteral("meta")).toList().isEmpty());
        // Capturing starts only now, so the list holds just what the second deletion reports. An
        // empty global ID is logged as a broken condition, yet the request is still sent, with the
        // ID's segment missing from its path.
        CLogCapture log;
        client->delMeta(spaceId(), m_Url, QString(), {}, 0);
        QCOMPARE(log.assertConditions(), QStringList({QStringLiteral("!globalID.isEmpty()")}));
        QVERIFY(lastRequest(QStringLiteral("delmeta"))
                    .value(QStringLiteral("path"))
                    .toString()
                    .startsWith(QStringLiteral("/srv/delmeta/spid~7/rid~0/")));
    }

    // The calls build on each other: the age of 5000 from the first and the switch set to true by
    // the third are what the last call reads back. Reordering them changes the expected values.
    void metaOptions()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        // Only "mage" given: sent, and both outputs stay as they were.
        COptional<bool> mq;
        // Both options are in-out arguments: a set value is sent, and an unset one is left out of
        // the request.
        COptional<qint64> mage(qint64(5000));
        ATransfer result = client->optMeta(spaceId(), m_Url, {}, 1, mq, mage, QString());
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::eOptMeta);
        QVERIFY(!mq);
        QCOMPARE(*mage, qint64(5000));
        QVariantMap request = lastRequest(QStringLiteral("optmeta"));
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(request),
            QStringList({QStringLiteral("spid"), QStringLiteral("mtyp"), QStringLiteral("mage"), QStringLiteral("pv"),
                QStringLiteral("ts")}));

        // A set value of false must still be sent, as "0". Testing the value instead of whether it
        // is set would drop the argument and turn the change into a mere query.
        COptional<bool> enabled(false);
        COptional<qint64> noAge;
        QVERIFY(!client->optMeta(spaceId(), m_Url, {}, 1, enabled, noAge, QStringLiteral("anna")).hasError());
        request = lastRequest(QStringLiteral("optmeta"));
        QCOMPARE(CHostServerDouble::kmpv3Arg(request, QStringLiteral("mq")), QStringLiteral("0"));
        QCOMPARE(CHostServerDouble::kmpv3Arg(request, QStringLiteral("usr")), kmpv3MetaUser(QStringLiteral("anna")));
        // The server already has an age of 5000 at this point, but outputs are filled only when
        // neither option was given.
        QVERIFY(!noAge);

        COptional<bool> on(true);
        QVERIFY(!client->optMeta(spaceId(), m_Url, {}, 1, on, noAge, QString()).hasError());
        QCOMPARE(CHostServerDouble::kmpv3Arg(lastRequest(QStringLiteral("optmeta")), QStringLiteral("mq")),
            QStringLiteral("1"));

        // Neither given: the request only asks and the outputs take the server's values.
        COptional<bool> askedMq;
        COptional<qint64> askedAge;
        QVERIFY(!client->optMeta(spaceId(), m_Url, {}, 1, askedMq, askedAge, QString()).hasError());
        QVERIFY(askedMq.isSet());
        QCOMPARE(*askedMq, true);
        QVERIFY(askedAge.isSet());
        QCOMPARE(*askedAge, qint64(5000));
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(lastRequest(QStringLiteral("optmeta"))),
            QStringList({QStringLiteral("spid"), QStringLiteral("mtyp"), QStringLiteral("pv"), QStringLiteral("ts")}));
    }

    // Follows two snapshots through their life. Creation numbers them 1 and 2, snapshot 1 is
    // restored while both exist, and snapshot 2 is deleted, which leaves one in the final listing.
    void snapshots()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        ATransfer::CSpacePITSnapshotData first;
        ATransfer::CSpacePITSnapshotData second;
        QVERIFY(!client->newSnap(spaceId(), m_Url, {}, 0, first).hasError());
        const ATransfer made = client->newSnap(spaceId(), m_Url, {}, 0, second);
        QVERIFY2(!made.hasError(), qPrintable(made.toString()));
        QCOMPARE(made.getJob(), ATransfer::eNewSnap);
        QCOMPARE(first.mSnapshotID, quint64(1));
        QCOMPARE(second.mSnapshotID, quint64(2));
        QCOMPARE(first.mLogPosition, QStringLiteral("0_0"));

        QList<ATransfer::CSpacePITSnapshotData> listed;
        QVERIFY(!client->listSnap(spaceId(), m_Url, {}, 0, listed).hasError());
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(1).mSnapshotID, quint64(2));

        const ATransfer restored = client->restSnap(spaceId(), m_Url, {}, 0, 1, QStringLiteral("anna"));
        QVERIFY2(!restored.hasError(), qPrintable(restored.toString()));
        QCOMPARE(restored.getJob(), ATransfer::eRestSnap);
        const ATransfer deleted = client->delSnap(spaceId(), m_Url, {}, 0, 2, QString());
        QVERIFY2(!deleted.hasError(), qPrintable(deleted.toString()));
        QCOMPARE(deleted.getJob(), ATransfer::eDelSnap);
        // The list still holds two entries from the earlier call. Ending with one shows that
        // listSnap() replaces its contents; appending would give three.
        QVERIFY(!client->listSnap(spaceId(), m_Url, {}, 0, listed).hasError());
        QCOMPARE(listed.size(), 1);
        QCOMPARE(CHostServerDouble::kmpv3Arg(lastRequest(QStringLiteral("delsnap")), QStringLiteral("snid")),
            QStringLiteral("2"));

        // The three options are independent: false goes out as "0", 3600 as it is, and the unset
        // one is omitted. The empty user leaves out "usr" as well.
        const ATransfer modified = client->modiSnap(spaceId(), m_Url, {}, 0, QString(), COptional<bool>(false),
            COptional<qint64>(3600), COptional<qint64>());
        QVERIFY2(!modified.hasError(), qPrintable(modified.toString()));
        QCOMPARE(modified.getJob(), ATransfer::eModiSnap);
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(lastRequest(QStringLiteral("modisnap"))),
            QStringList({QStringLiteral("spid"), QStringLiteral("rid"), QStringLiteral("snq"), QStringLiteral("snfreq"),
                QStringLiteral("pv"), QStringLiteral("ts")}));
        QCOMPARE(CHostServerDouble::kmpv3Arg(lastRequest(QStringLiteral("modisnap")), QStringLiteral("snq")),
            QStringLiteral("0"));
        const QVariantMap settings = spaceState().value(QStringLiteral("snapshotSettings")).toMap();
        QCOMPARE(settings.value(QStringLiteral("snq")).toInt(), 0);
        QCOMPARE(settings.value(QStringLiteral("snfreq")).toInt(), 3600);
        // The option that was not sent must not turn up in the stored settings, not even with a
        // default value.
        QVERIFY(!settings.contains(QStringLiteral("snmage")));
    }

    void newSnapWithoutListedSnapshotGivesTheDefault()
    {
        // The fault makes the server's reply succeed with an empty list, and it must be registered
        // before the request.
        QVERIFY(m_Double.addKmpv3Fault({{"command", "newsnap"}, {"action", "emptylist"}}) > 0);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        ATransfer::CSpacePITSnapshotData snapshot;
        // These leftovers show that the output is reset. If it were merely left untouched, a
        // caller would take 99 for the number of its new snapshot.
        snapshot.mSnapshotID = 99;
        snapshot.mLogPosition = QStringLiteral("stale");
        const ATransfer result = client->newSnap(spaceId(), m_Url, {}, 0, snapshot);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::eNewSnap);
        // Comparing with a default-constructed object keeps the test valid if the defaults change.
        const ATransfer::CSpacePITSnapshotData fresh;
        QCOMPARE(snapshot.mSnapshotID, fresh.mSnapshotID);
        QCOMPARE(snapshot.mLogPosition, fresh.mLogPosition);
        QCOMPARE(snapshot.mSize, fresh.mSize);
    }

    // Differs from cleanup() only in case: QtTest treats this one as an ordinary test and runs the
    // other after each test.
    void cleanUp()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QPair<QString, QString> positions;
        const ATransfer started = client->initClup(spaceId(), m_Url, {}, 0, positions);
        QVERIFY2(!started.hasError(), qPrintable(started.toString()));
        QCOMPARE(started.getJob(), ATransfer::eInitClup);
        const QVariantMap cleanup = spaceState().value(QStringLiteral("cleanup")).toMap();
        QCOMPARE(positions.first, cleanup.value(QStringLiteral("logp")).toString());
        QCOMPARE(positions.second, cleanup.value(QStringLiteral("slogp")).toString());
        // Rules out a match between two empty strings in the comparisons above, since a missing
        // key in the state also reads as empty.
        QVERIFY(!positions.first.isEmpty());

        const QByteArray data = kmpv3MetaBytes(777);
        const ATransfer completed = client->compClup(spaceId(), m_Url, {}, 0, QStringLiteral("Zoë"), data);
        QVERIFY2(!completed.hasError(), qPrintable(completed.toString()));
        QCOMPARE(completed.getJob(), ATransfer::eCompClup);
        const QVariantList stored = spaceState().value(QStringLiteral("cleanupData")).toList();
        QCOMPARE(stored.size(), 1);
        // The double reports binary content as Base64, so it is decoded before the comparison.
        QCOMPARE(QByteArray::fromBase64(stored.first().toMap().value(QStringLiteral("data")).toString().toLatin1()), data);
        QCOMPARE(stored.first().toMap().value(QStringLiteral("usr")).toString(), kmpv3MetaUser(QStringLiteral("Zoë")));
        // As with metadata, the list goes out without first asking for a stored length and without
        // an offset.
        QVERIFY(m_Double.kmpv3Requests(QStringLiteral("lenclup")).isEmpty());
        QVERIFY(!CHostServerDouble::kmpv3ArgNames(lastRequest(QStringLiteral("compclup"))).contains(QStringLiteral("boff")));
    }

    // Content that is not what the signed head states ("dlen", "bmd5") is
    // refused as a damaged reply: no end marks, no phase, no list moves;
    // unchanged content is still taken.
    void contentOnlyAsTheHeadDescribesIt_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("mode");
        // Two commands with four modes give eight rows. An empty mode registers no fault, and
        // those rows show that a refusal comes from the damage and not from the setup.
        for (const QString &command : {QStringLiteral("initclup"), QStringLiteral("listsnap")}) {
            QTest::addRow("%s, unchanged", qPrintable(command)) << command << QString();
            QTest::addRow("%s, one byte changed", qPrintable(command)) << command << QStringLiteral("flip");
            QTest::addRow("%s, one byte more", qPrintable(command)) << command << QStringLiteral("extra");
            QTest::addRow("%s, one byte less", qPrintable(command)) << command << QStringLiteral("short");
        }
    }

    void contentOnlyAsTheHeadDescribesIt()
    {
        QFETCH(QString, command);
        QFETCH(QString, mode);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        // With one snapshot on the server, an accepted listing has one entry and a refused one has
        // none. On an empty server both would look the same.
        ATransfer::CSpacePITSnapshotData made;
        QVERIFY(!client->newSnap(spaceId(), m_Url, {}, 0, made).hasError());
        if (!mode.isEmpty())
            QVERIFY(m_Double.addKmpv3Fault({{"command", command}, {"action", "content"}, {"mode", mode}}) > 0);
        const bool taken = mode.isEmpty();
        CLogCapture log;
        ATransfer result;
        if (command == QLatin1String("initclup")) {
            // The end marks the Space would store, and switch its phase by.
            QPair<QString, QString> positions;
            result = client->initClup(spaceId(), m_Url, {}, 0, positions);
            // Both marks must stay empty on a refusal; handing over just one of them would already
            // be a partial result.
            QCOMPARE(positions.first.isEmpty(), !taken);
            QCOMPARE(positions.second.isEmpty(), !taken);
        } else {
            QList<ATransfer::CSpacePITSnapshotData> listed;
            result = client->listSnap(spaceId(), m_Url, {}, 0, listed);
            QCOMPARE(listed.size(), taken ? 1 : 0);
        }
        QCOMPARE(result.hasError(), !taken);
        if (!taken)
            QCOMPARE(result.getProtocolError(), ATransfer::eProtocolUnexpectedHTMLPage);
        // The log entry must appear exactly when the content is refused, so the unchanged rows
        // also guard against false alarms.
        QCOMPARE(log.contains(QStringLiteral("Refused reply content")), !taken);
    }

    void userArgument_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("present");
        const QStringList commands = {QStringLiteral("compclup"), QStringLiteral("delspace"), QStringLiteral("restsnap"),
            QStringLiteral("delsnap"), QStringLiteral("modisnap"), QStringLiteral("optmeta")};
        for (const QString &command : commands) {
            // Of these six commands only "compclup" sends "usr" for an empty user; the others
            // leave the argument out. A named user is sent by all six.
            QTest::newRow(qPrintable(command + QStringLiteral(", empty")))
                << command << QString() << (command == QLatin1String("compclup"));
            QTest::newRow(qPrintable(command + QStringLiteral(", named"))) << command << QStringLiteral("Ärne") << true;
        }
    }

    void userArgument()
    {
        QFETCH(QString, command);
        QFETCH(QString, user);
        QFETCH(bool, present);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        // Restoring and deleting below address snapshot 1, so it has to exist for the server to
        // accept them.
        ATransfer::CSpacePITSnapshotData snapshot;
        QVERIFY(!client->newSnap(spaceId(), m_Url, {}, 0, snapshot).hasError());
        if (command == QLatin1String("compclup")) {
            client->compClup(spaceId(), m_Url, {}, 0, user, "list");
        } else if (command == QLatin1String("delspace")) {
            client->deleteSpace(spaceId(), m_Url, {}, user, 0);
        } else if (command == QLatin1String("restsnap")) {
            client->restSnap(spaceId(), m_Url, {}, 0, 1, user);
        } else if (command == QLatin1String("delsnap")) {
            client->delSnap(spaceId(), m_Url, {}, 0, 1, user);
        } else if (command == QLatin1String("modisnap")) {
            client->modiSnap(spaceId(), m_Url, {}, 0, user, COptional<bool>(true), {}, {});
        } else {
            // One option is set so that the request changes something instead of only asking for
            // the current values.
            COptional<bool> mq(true);
            COptional<qint64> mage;
            client->optMeta(spaceId(), m_Url, {}, 1, mq, mage, user);
        }
        const QVariantMap request = lastRequest(command);
        // Must come before the error check: in an empty map "err" would read as 0 and pass for
        // success.
        QVERIFY(!request.isEmpty());
        // The results of the calls above are not kept, so the server's own record shows whether it
        // accepted the request.
        QCOMPARE(request.value(QStringLiteral("err")).toInt(), 0);
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(request).contains(QStringLiteral("usr")), present);
        if (present)
            QCOMPARE(CHostServerDouble::kmpv3Arg(request, QStringLiteral("usr")), kmpv3MetaUser(user));
    }

    void changeList()
    {
        // The entries are placed directly in the double. The first has a time, a user and details;
        // the second lacks them and names an admin instead, so the parser has to cope with absent
        // fields.
        bool ok = false;
        m_Double.control(QStringLiteral("kmpv3/changes"),
            {{"spid", 7},
                {"changes",
                    QVariantList({QVariantMap({{"chid", 1}, {"what", "meta-options"}, {"when", 1700000000000.0},
                                      {"user", "anna"}, {"chng", QVariantMap({{"type", "mq"}})}}),
                        QVariantMap({{"chid", 2}, {"what", "snapshot-deleted"}, {"admin", "root"}})})}},
            &ok);
        QVERIFY(ok);
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        QList<ATransfer::CSpaceChangesData> changes;
        const ATransfer result = client->listChng(spaceId(), m_Url, {}, 0, changes);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::eListChng);
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.at(0).mChid, quint64(1));
        QCOMPARE(changes.at(0).mWhat, QStringLiteral("meta-options"));
        // The time is in milliseconds and too large for 32 bits, but a double holds it exactly, so
        // no rounding is tolerated.
        QCOMPARE(changes.at(0).mWhen.toMSecsSinceEpoch(), qint64(1700000000000));
        QCOMPARE(changes.at(0).mChng.value(QStringLiteral("type")).toString(), QStringLiteral("mq"));
        QCOMPARE(changes.at(1).mAdmin, QStringLiteral("root"));
    }

    void deletedSpaceAnswersDoesNotExist()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        const ATransfer deleted = client->deleteSpace(spaceId(), m_Url, {}, QStringLiteral("anna"), 0);
        QVERIFY2(!deleted.hasError(), qPrintable(deleted.toString()));
        QCOMPARE(deleted.getJob(), ATransfer::eDeleteSpace);
        QCOMPARE(spaceState().value(QStringLiteral("deleted")).toBool(), true);
        QList<ATransfer::CSpacePITSnapshotData> listed;
        // The list starts with one entry to show that a failed listing empties it, so a caller
        // cannot mistake old entries for current ones.
        listed.append(ATransfer::CSpacePITSnapshotData());
        const ATransfer later = client->listSnap(spaceId(), m_Url, {}, 0, listed);
        QVERIFY(later.hasError());
        QCOMPARE(later.getJob(), ATransfer::eListSnap);
        QCOMPARE(later.getErrorCode(), ATransfer::eHostServerErrorSpaceDoesNotExist);
        QVERIFY(listed.isEmpty());
    }

    // Uses the same commands through the facade, whose calls return only success or failure; job
    // and error code have to be fetched with getResult() before the next call replaces them.
    void facadeReachesTheCommands()
    {
        std::unique_ptr<CHostServerProtocolV3> client = newClient();
        CHostTransfer facade;
        // The facade gets a plain pointer while the unique_ptr keeps ownership. The client is
        // declared first and so is destroyed after the facade.
        facade.setProtocols(client.get(), nullptr);
        QList<ATransfer::CSpaceMetaData> stored;
        QVERIFY(facade.newMeta(spaceId(), m_Url, QStringLiteral("F1"), "facade", {}, 0, 1, stored));
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().mData, QByteArray("facade"));
        QList<ATransfer::CSpaceMetaData> records;
        QVERIFY(facade.getMeta(KMID(KMID::Space, spaceId()), m_Url, QString(), {}, 0, 1, records, {}, {}));
        QCOMPARE(records.size(), 1);
        ATransfer::CSpacePITSnapshotData created;
        QVERIFY(facade.newSnap(spaceId(), m_Url, {}, 0, created));
        QCOMPARE(created.mSnapshotID, quint64(1));
        QPair<QString, QString> marks;
        QVERIFY(facade.initClup(spaceId(), m_Url, {}, 0, marks));
        QCOMPARE(marks.first, QStringLiteral("0_0"));
        QCOMPARE(facade.getResult().getJob(), ATransfer::eInitClup);
        QString shortPath;
        QVERIFY(facade.pubUrl(spaceId(), m_Url, "B1", QStringLiteral("n.txt"), {}, {}, {}, 0, shortPath));
        // The short path is chosen by the server, so the test looks up what it leads to instead of
        // expecting a fixed text.
        QCOMPARE(spaceState().value(QStringLiteral("shortPaths")).toMap().value(shortPath).toString(),
            QStringLiteral("public/B1/n.txt"));
        const QUrl link = facade.getPublishUrl(
            m_Url, QStringLiteral("B1"), QStringLiteral("n.txt"), CTransferUrl::Unencoded, {}, spaceId());
        // The full link contains the space number, 7, which the stored target of the short path
        // does not. It must also carry no login details, since such a link is meant to be handed
        // out.
        QCOMPARE(link.path(), QStringLiteral("/srv/public/7/B1/n.txt"));
        QVERIFY(link.userInfo().isEmpty());
        // A server refusal is the facade's result.
        QVERIFY(facade.delSnap(spaceId(), m_Url, {}, 0, 1, QString()));
        // The raw server code -25016 must come out as the matching error value, together with the
        // job of the refused command and not that of the deletion before it.
        QVERIFY(m_Double.failNextKmpv3(QStringLiteral("listchng"), -25016) > 0);
        QList<ATransfer::CSpaceChangesData> changes;
        QVERIFY(!facade.listChng(spaceId(), m_Url, {}, 0, changes));
        QCOMPARE(facade.getResult().getErrorCode(), ATransfer::eHostServerErrorSizeLimitExceeeded);
        QCOMPARE(facade.getResult().getJob(), ATransfer::eListChng);
    }

    void facadeWithoutClientKeepsItsResult()
    {
        // The fixture's Space is not KMPv3-compatible (no host record): no client.
        CHostTransfer facade;
        QList<ATransfer::CSpaceMetaData> stored;
        QVERIFY(!facade.putMeta(spaceId(), m_Url, QStringLiteral("F2"), "x", {}, 0, 1, stored));
        // The result stays at its default, so only the returned false tells the caller that
        // nothing was done. No request reaches the server either.
        QCOMPARE(facade.getResult(), ATransfer());
        QVERIFY(m_Double.kmpv3Requests().isEmpty());
    }

    // The reply parser accepts a bare object where a list is expected and treats it as a list with
    // one element.
    void oneObjectIsAListOfOne()
    {
        const QVariantMap meta({{"mid", 3}, {"gid", "G3"}, {"data", "AQID"}, {"mtyp", 1}});
        const QVariantMap snapshot({{"snid", 4}, {"logp", "1_2"}});
        const QVariantMap change({{"chid", 5}, {"what", "cleanup"}});
        COneSpaceReply reply;
        QVERIFY(reply.fillGetMeta(meta));
        QVERIFY(reply.fillListSnap(snapshot));
        QVERIFY(reply.fillListChng(change));
        QCOMPARE(reply.meta.size(), 1);
        // "AQID" is the Base64 form of the bytes 1, 2 and 3, so the parser delivers decoded data.
        QCOMPARE(reply.meta.first().mData, QByteArray("\x01\x02\x03"));
        QCOMPARE(reply.snapshots.size(), 1);
        QCOMPARE(reply.snapshots.first().mLogPosition, QStringLiteral("1_2"));
        QCOMPARE(reply.changes.size(), 1);
        QCOMPARE(reply.changes.first().mChid, quint64(5));
        // Filling appends to what is there: one entry from before plus two new ones gives three. A
        // reply object that is to hold a single answer must therefore start out empty.
        QVERIFY(reply.fillGetMeta(QVariantList({meta, meta})));
        QCOMPARE(reply.meta.size(), 3);
    }

    void optionAndPositionFields_data()
    {
        // The expected values are strings so that an empty one can stand for "not set", which a
        // plain bool or number could not express.
        QTest::addColumn<QVariantMap>("content");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("mq");
        QTest::addColumn<QString>("mage");
        QTest::newRow("both") << QVariantMap({{"mq", true}, {"mage", qlonglong(-7)}}) << true << QStringLiteral("true")
                              << QStringLiteral("-7");
        // An explicit null counts as valid and leaves the option unset, unlike a value of the
        // wrong type.
        QTest::newRow("nulls") << QVariantMap({{"mq", QVariant()}, {"mage", QVariant()}}) << true << QString()
                               << QString();
        // The fields are read in order and the first invalid one ends the reading, so the valid 5
        // is not taken over.
        QTest::newRow("mq no boolean leaves mage unread")
            << QVariantMap({{"mq", "yes"}, {"mage", 5}}) << false << QString() << QString();
        // The reverse case: the switch was already read and keeps its value although the call
        // fails. The return value must be checked before the fields are used.
        QTest::newRow("mage a fraction") << QVariantMap({{"mq", false}, {"mage", 1.5}}) << false
                                         << QStringLiteral("false") << QString();
    }

    void optionAndPositionFields()
    {
        QFETCH(QVariantMap, content);
        QFETCH(bool, ok);
        QFETCH(QString, mq);
        QFETCH(QString, mage);
        CLogCapture log;
        COneSpaceReply reply;
        QCOMPARE(reply.fillOptMeta(content), ok);
        QCOMPARE(reply.mq.isSet() ? QString::fromLatin1(*reply.mq ? "true" : "false") : QString(), mq);
        QCOMPARE(reply.mage.isSet() ? QString::number(*reply.mage) : QString(), mage);
        QCOMPARE(log.contains(QStringLiteral("is invalid. value:")), !ok);

        COneSpaceReply positions;
        // Here a wrong type in the first position leaves both fields empty, although the second
        // one is valid. The same object can then be filled successfully.
        QVERIFY(!positions.fillInitClup(QVariantMap({{"logp", QVariantList()}, {"slogp", "2_0"}})));
        QVERIFY(positions.logp.isEmpty());
        QVERIFY(positions.slogp.isEmpty());
        QVERIFY(positions.fillInitClup(QVariantMap({{"logp", "1_5"}, {"slogp", "2_0"}})));
        QCOMPARE(positions.logp, QStringLiteral("1_5"));
        QCOMPARE(positions.slogp, QStringLiteral("2_0"));
    }
};

// The moc output is included after this because the Q_OBJECT class is defined in a source file and
// not in a header.
KM_TEST_MAIN(TestKmpv3Meta)
#include "tst_kmpv3meta.moc"
