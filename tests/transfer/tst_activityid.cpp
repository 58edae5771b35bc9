/*
 * Pins down how a transfer activity ID behaves as a value: its text form, parsing, ordering,
 * equality, hash and use through Qt's metatype system, with a short check of the progress
 * reference at the end. Most tests are table driven: Qt Test runs the slot ending in _data to fill
 * a table, then runs its partner once per row, which fetches the columns by name. The sender and
 * receiver classes serve only the cross-thread test, where a signal emitted on the test thread is
 * delivered in a worker thread's event loop. That test has to call the transfer manager first,
 * because it looks the types up in the run-time registry.
 */
#include <QtTest>

#include <QHash>
#include <QSet>

#include <atomic>

#include "support/LogCapture.h"
#include "transfer/ProgressReference.h"
#include "transfer/TransferActivityID.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

using ActivityDirection = CTransferTypes::Direction;

// The text form as read independently: the five numbers and the global ID.
QString activityIDExpectedText(int type, unsigned space, const QByteArray &global, unsigned transfer, unsigned version)
{
    // An empty global ID still keeps both its separators: type 2, Space 7 and no global ID give
    // "2_7__0_0", with two underscores in a row.
    return QString::number(type) + QLatin1Char('_') + QString::number(space) + QLatin1Char('_')
        + QString::fromLatin1(global) + QLatin1Char('_') + QString::number(transfer) + QLatin1Char('_')
        + QString::number(version);
}

} // namespace

// Carries activity ID lists across threads as the progress signal does.
class ActivityIDReceiver : public QObject
{
    Q_OBJECT

public:
    CTransferActivityID group;
    // Written on the worker thread without a lock. The test reads it, like the group, only after
    // the worker has ended.
    CTransferActivityIDList received;
    // Set after the two members above.
    std::atomic<bool> done {false};

public slots:
    // Runs on the thread the receiver was moved to, not on the one that emits.
    void onProgress(CTransferActivityID groupID, CTransferActivityIDList transfers)
    {
        group = groupID;
        received = transfers;
        // Stored last: a thread that loads true here is sure to see the two assignments above as
        // well.
        done.store(true);
    }
};

// Gives the test a signal to emit. It stays on the test thread while the receiver moves, so the
// connection really crosses threads.
class ActivityIDSender : public QObject
{
    Q_OBJECT

signals:
    void progress(CTransferActivityID groupID, CTransferActivityIDList transfers);
};

class TestActivityID : public QObject
{
    Q_OBJECT

private slots:
    void textForm_data()
    {
        // Each row must stream its values in this column order and with exactly these types, hence
        // 3u and not 3 for an unsigned column.
        QTest::addColumn<int>("type");
        QTest::addColumn<unsigned>("space");
        QTest::addColumn<QByteArray>("global");
        QTest::addColumn<unsigned>("transfer");
        QTest::addColumn<unsigned>("version");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("group");
        QTest::newRow("upload transfer") << 1 << 3u << QByteArray("ABC") << 12u << 0u << "1_3_ABC_12_0" << true
                                         << false;
        // Both big numbers lie above 2147483647, the largest signed 32-bit value, so formatting
        // them as int would print a negative number.
        QTest::newRow("version of a download")
            << 2 << 4000000000u << QByteArray("N4QZ") << 4294967295u << 7u << "2_4000000000_N4QZ_4294967295_7"
            << true << false;
        QTest::newRow("download group") << 2 << 7u << QByteArray() << 0u << 0u << "2_7__0_0" << true << true;
        QTest::newRow("upload group") << 1 << 4u << QByteArray() << 0u << 0u << "1_4__0_0" << true << true;
        // Valid and group are separate questions: without a direction this ID is invalid, yet it
        // still counts as a group. In this table validity turns on the direction and the Space
        // alone.
        QTest::newRow("no direction") << 0 << 4u << QByteArray() << 0u << 0u << "0_4__0_0" << false << true;
        QTest::newRow("no Space") << 1 << 0u << QByteArray("ABC") << 1u << 0u << "1_0_ABC_1_0" << false << false;
        // A version other than zero is enough to stop an ID from being a group, even with an empty
        // global ID and transfer ID 0.
        QTest::newRow("only a version") << 1 << 4u << QByteArray() << 0u << 5u << "1_4__0_5" << true << false;
    }

    void textForm()
    {
        QFETCH(int, type);
        QFETCH(unsigned, space);
        QFETCH(QByteArray, global);
        QFETCH(unsigned, transfer);
        QFETCH(unsigned, version);
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(bool, group);
        const CTransferActivityID id(ActivityDirection(type), space, global, transfer, version);
        QCOMPARE(id.toString(), text);
        // The literal in the row and the text rebuilt from the numbers must both match, so a slip
        // in either one shows up.
        QCOMPARE(id.toString(), activityIDExpectedText(type, space, global, transfer, version));
        QCOMPARE(id.isValid(), valid);
        QCOMPARE(id.isGroup(), group);
        QCOMPARE(int(id.getType()), type);
        QCOMPARE(id.getSpaceID(), space);
        QCOMPARE(id.getGlobalID(), global);
        QCOMPARE(id.getTransferID(), transfer);
        QCOMPARE(id.getVersionID(), version);

        QString debugText;
        // The QDebug is a temporary that ends with this statement, so its output is complete
        // before the comparison. Streaming adds the quotes and the trailing space that the
        // expected text contains.
        QDebug(&debugText) << id;
        QCOMPARE(debugText, QStringLiteral("\"%1\" ").arg(text));
    }

    void defaultIsInvalid()
    {
        const CTransferActivityID id;
        QVERIFY(!id.isValid());
        QVERIFY(id.isGroup());
        QCOMPARE(id.toString(), QStringLiteral("0_0__0_0"));
        QCOMPARE(id, CTransferActivityID(CTransferTypes::None, 0, QByteArray(), 0, 0));
    }

    void parsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<int>("type");
        QTest::addColumn<unsigned>("space");
        QTest::addColumn<QByteArray>("global");
        QTest::addColumn<unsigned>("transfer");
        QTest::addColumn<unsigned>("version");
        // The condition text of the one assertion a failing parse must record. Rows that parse
        // leave it empty and must record none.
        QTest::addColumn<QString>("assertion");
        QTest::newRow("five parts") << "1_3_ABC_12_0" << true << 1 << 3u << QByteArray("ABC") << 12u << 0u << "";
        QTest::newRow("version set") << "2_3_ABC_12_9" << true << 2 << 3u << QByteArray("ABC") << 12u << 9u << "";
        // The version part may be left out and then reads as 0, so "1_3_ABC_12" gives the same ID
        // as "1_3_ABC_12_0".
        QTest::newRow("four parts") << "1_3_ABC_12" << true << 1 << 3u << QByteArray("ABC") << 12u << 0u << "";
        // The parser refuses direction 0 but does not check for known kinds: 7 is kept as it is,
        // and the ID counts as valid.
        QTest::newRow("direction outside the kinds")
            << "7_3_ABC_12_0" << true << 7 << 3u << QByteArray("ABC") << 12u << 0u << "";
        QTest::newRow("empty") << "" << false << 0 << 0u << QByteArray() << 0u << 0u << "!id.isEmpty()";
        QTest::newRow("zero direction") << "0_3_ABC_12_0" << false << 0 << 0u << QByteArray() << 0u << 0u << "ok";
        QTest::newRow("empty global ID")
            << "1_3__12_0" << false << 0 << 0u << QByteArray() << 0u << 0u << "!globalID.isEmpty()";
        // The text of a group does not parse back. The empty part between the two underscores is
        // counted, so there are five parts and the failure is the empty global ID, not the number
        // of parts.
        QTest::newRow("group text") << "2_7__0_0" << false << 0 << 0u << QByteArray() << 0u << 0u
                                    << "!globalID.isEmpty()";
        QTest::newRow("three parts") << "1_3_ABC" << false << 0 << 0u << QByteArray() << 0u << 0u
                                     << "(idList.length() == 4) || (idList.length() == 5)";
        QTest::newRow("six parts") << "1_3_ABC_12_0_9" << false << 0 << 0u << QByteArray() << 0u << 0u
                                   << "(idList.length() == 4) || (idList.length() == 5)";
        QTest::newRow("Space no number") << "1_x_ABC_12_0" << false << 0 << 0u << QByteArray() << 0u << 0u << "ok";
        QTest::newRow("direction no number")
            << "up_3_ABC_12_0" << false << 0 << 0u << QByteArray() << 0u << 0u << "ok";
        QTest::newRow("transfer no number")
            << "1_3_ABC_x_0" << false << 0 << 0u << QByteArray() << 0u << 0u << "ok";
        // A negative number is refused instead of wrapping round to a large unsigned value.
        QTest::newRow("version no number")
            << "1_3_ABC_12_-1" << false << 0 << 0u << QByteArray() << 0u << 0u << "ok";
        QTest::newRow("negative Space") << "1_-3_ABC_12_0" << false << 0 << 0u << QByteArray() << 0u << 0u << "ok";
    }

    void parsing()
    {
        QFETCH(QString, text);
        QFETCH(bool, parses);
        QFETCH(int, type);
        QFETCH(unsigned, space);
        QFETCH(QByteArray, global);
        QFETCH(unsigned, transfer);
        QFETCH(unsigned, version);
        QFETCH(QString, assertion);

        // Must exist before the ID is built, since the constructor does the parsing and raises the
        // assertions.
        CLogCapture capture;
        const CTransferActivityID id(text);
        QCOMPARE(int(id.getType()), type);
        QCOMPARE(id.getSpaceID(), space);
        QCOMPARE(id.getGlobalID(), global);
        QCOMPARE(id.getTransferID(), transfer);
        QCOMPARE(id.getVersionID(), version);
        QCOMPARE(id.isValid(), parses);
        if (parses) {
            QVERIFY(capture.assertConditions().isEmpty());
            QCOMPARE(id, CTransferActivityID(ActivityDirection(type), space, global, transfer, version));
        } else {
            // A failed parse leaves no partial result: "1_3_ABC_12_-1" has four good parts, yet
            // the ID equals a default one.
            QCOMPARE(id, CTransferActivityID());
            QCOMPARE(capture.assertConditions(), QStringList({assertion}));
        }

        // The numbers and bytes set here occur in no row, so an output that was never written is
        // noticed when the parse succeeds. After a failed parse the outputs are not checked.
        CTransferTypes::Direction outType = CTransferTypes::Upload;
        unsigned outSpace = 99;
        QByteArray outGlobal("untouched");
        unsigned outTransfer = 98;
        unsigned outVersion = 97;
        // Called after the assertion check above, because a second parse of a bad text could add
        // to the captured list, which must hold exactly one entry.
        QCOMPARE(CTransferActivityID::splitTransferActivityID(text, outType, outSpace, outGlobal, outTransfer, outVersion),
            parses);
        if (parses) {
            QCOMPARE(int(outType), type);
            QCOMPARE(outSpace, space);
            QCOMPARE(outGlobal, global);
            QCOMPARE(outTransfer, transfer);
            QCOMPARE(outVersion, version);
        }
    }

    // A transfer's own text parses back to the same ID.
    void textRoundTrip()
    {
        const CTransferActivityID id(CTransferTypes::Download, 9, "Q2ZX", 41, 3);
        QCOMPARE(CTransferActivityID(id.toString()), id);
    }

    void ordering_data()
    {
        // Together the rows fix the order of comparison as direction, Space, transfer ID, global
        // ID, version, which is not the order of the constructor's arguments. Where it matters,
        // the lower ID has larger values in the later fields, so comparing in another order fails
        // the row.
        QTest::addColumn<CTransferActivityID>("lower");
        QTest::addColumn<CTransferActivityID>("higher");
        QTest::newRow("version ID last")
            << CTransferActivityID(CTransferTypes::Upload, 3, "ABC", 12, 1)
            << CTransferActivityID(CTransferTypes::Upload, 3, "ABC", 12, 2);
        QTest::newRow("transfer ID before global ID")
            << CTransferActivityID(CTransferTypes::Upload, 3, "ZZZ", 5, 0)
            << CTransferActivityID(CTransferTypes::Upload, 3, "AAA", 6, 0);
        QTest::newRow("global ID byte-wise")
            << CTransferActivityID(CTransferTypes::Upload, 3, "AB", 5, 9)
            << CTransferActivityID(CTransferTypes::Upload, 3, "ABC", 5, 0);
        QTest::newRow("Space before transfer ID")
            << CTransferActivityID(CTransferTypes::Upload, 2, "ABC", 99, 0)
            << CTransferActivityID(CTransferTypes::Upload, 3, "ABC", 1, 0);
        QTest::newRow("direction first")
            << CTransferActivityID(CTransferTypes::Upload, 9, "ZZZ", 99, 9)
            << CTransferActivityID(CTransferTypes::Download, 1, "AAA", 1, 0);
        // Read as a signed 32-bit number, 4000000000 would be -294967296 and sort below 1.
        QTest::newRow("unsigned Space")
            << CTransferActivityID(CTransferTypes::Upload, 1, "A", 1, 0)
            << CTransferActivityID(CTransferTypes::Upload, 4000000000u, "A", 1, 0);
        QTest::newRow("unsigned version")
            << CTransferActivityID(CTransferTypes::Upload, 1, "A", 1, 1)
            << CTransferActivityID(CTransferTypes::Upload, 1, "A", 1, 4000000000u);
        // The group has transfer ID 0, so it sorts ahead of the transfers with the same direction
        // and Space.
        QTest::newRow("group first") << CTransferActivityID(CTransferTypes::Upload, 1, QByteArray(), 0, 0)
                                     << CTransferActivityID(CTransferTypes::Upload, 1, "A", 1, 0);
    }

    void ordering()
    {
        QFETCH(CTransferActivityID, lower);
        QFETCH(CTransferActivityID, higher);
        QVERIFY(lower < higher);
        QVERIFY(!(higher < lower));
        // An ID must not be less than itself; sorting and ordered containers depend on that.
        QVERIFY(!(lower < lower));
        QVERIFY(lower != higher);
    }

    void equalityAndHash_data()
    {
        // Each row differs from the reference ID of the test in exactly one field, so an equality
        // that skipped a field would fail on that row.
        QTest::addColumn<CTransferActivityID>("other");
        QTest::newRow("direction") << CTransferActivityID(CTransferTypes::Download, 3, "ABC", 12, 4);
        QTest::newRow("Space") << CTransferActivityID(CTransferTypes::Upload, 2, "ABC", 12, 4);
        QTest::newRow("global ID") << CTransferActivityID(CTransferTypes::Upload, 3, "ABD", 12, 4);
        QTest::newRow("transfer ID") << CTransferActivityID(CTransferTypes::Upload, 3, "ABC", 13, 4);
        QTest::newRow("version ID") << CTransferActivityID(CTransferTypes::Upload, 3, "ABC", 12, 5);
    }

    void equalityAndHash()
    {
        QFETCH(CTransferActivityID, other);
        const CTransferActivityID id(CTransferTypes::Upload, 3, "ABC", 12, 4);
        const CTransferActivityID same(CTransferTypes::Upload, 3, QByteArray("ABC"), 12, 4);
        QVERIFY(id == same);
        QCOMPARE(qHash(id), qHash(same));
        // Pins the exact formula: 1 ^ 3 ^ 4 ^ 12 is 10, combined with the hash of the global ID
        // under seed 0. XOR ignores order, so swapping Space 3 and version 4 gives the same hash,
        // and hashed containers then rely on equality to tell the two apart.
        QCOMPARE(qHash(id), uint(1 ^ 3 ^ 4 ^ 12) ^ qHash(QByteArray("ABC"), 0));
        QVERIFY(id != other);
        QVERIFY(!(id == other));

        QSet<CTransferActivityID> set;
        set << id << same << other;
        // Three insertions leave two entries, because the equal ID is merged with the first.
        QCOMPARE(set.size(), 2);
        QVERIFY(set.contains(CTransferActivityID(CTransferTypes::Upload, 3, "ABC", 12, 4)));

        // A copy is its own value.
        CTransferActivityID copy = id;
        copy = other;
        QCOMPARE(id, same);
    }

    // The manager registers the types, their comparisons and the text
    // conversion; a list then crosses threads through a queued connection.
    void listThroughQueuedConnection()
    {
        // Has to come before the lookups by name, which find only types already registered at run
        // time.
        QVERIFY(CTransferManager::instance());
        QVERIFY(QMetaType::type("CTransferActivityID") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("CTransferActivityIDList") != QMetaType::UnknownType);
        QVERIFY(QMetaType::hasRegisteredComparators<CTransferActivityID>());
        const CTransferActivityID id(CTransferTypes::Upload, 3, "ABC", 12, 0);
        // The conversion to text goes through the registered converter; without one, QVariant
        // would return an empty string.
        QCOMPARE(QVariant::fromValue(id).toString(), QStringLiteral("1_3_ABC_12_0"));
        QVERIFY(QVariant::fromValue(id) == QVariant::fromValue(CTransferActivityID(QStringLiteral("1_3_ABC_12_0"))));
        const CTransferActivityID lower(CTransferTypes::Upload, 3, "ABC", 11, 0);
        int order = 0;
        // The return value only says that the types could be compared; the result is in order,
        // here -1 because transfer ID 11 is below 12.
        QVERIFY(QMetaType::compare(&lower, &id, qMetaTypeId<CTransferActivityID>(), &order));
        QCOMPARE(order, -1);
        QVERIFY(QMetaType::compare(&id, &id, qMetaTypeId<CTransferActivityID>(), &order));
        QCOMPARE(order, 0);

        QThread worker;
        ActivityIDReceiver receiver;
        receiver.moveToThread(&worker);
        ActivityIDSender sender;
        // A queued connection copies the arguments into an event, which Qt can do only for types
        // known to its metatype system.
        QVERIFY(connect(&sender, &ActivityIDSender::progress, &receiver, &ActivityIDReceiver::onProgress,
            Qt::QueuedConnection));
        worker.start();
        const CTransferActivityID group(CTransferTypes::Download, 7, QByteArray(), 0, 0);
        const CTransferActivityIDList sent {CTransferActivityID(CTransferTypes::Download, 7, "AAA", 1, 0),
            CTransferActivityID(CTransferTypes::Download, 7, "AAA", 1, 5)};
        // The worker's event loop may not be running yet; the event then waits in the receiver's
        // queue until it is.
        emit sender.progress(group, sent);
        QTRY_VERIFY_WITH_TIMEOUT(receiver.done.load(), 60000);
        worker.quit();
        // Waits for the thread to end before the receiver's plain members are read and before both
        // objects go out of scope.
        QVERIFY(worker.wait(60000));
        QCOMPARE(receiver.group, group);
        QCOMPARE(receiver.received, sent);
    }

    void progressReference()
    {
        // The transfer ID comes before the global ID here, the reverse of the activity ID's
        // constructor. The differing numbers 4 and 17 would reveal a swap of Space and transfer.
        const CProgressReference reference(CTransferTypes::Download, 4, 17, "N4QZ");
        QCOMPARE(reference.direction, CTransferTypes::Download);
        QCOMPARE(reference.spaceID, 4u);
        QCOMPARE(reference.transferID, 17u);
        QCOMPARE(reference.globalID, QByteArray("N4QZ"));
        const CProgressReference empty;
        QCOMPARE(empty.direction, CTransferTypes::None);
        QCOMPARE(empty.spaceID, 0u);
        QCOMPARE(empty.transferID, 0u);
        QVERIFY(empty.globalID.isEmpty());
    }
};

// The .moc file included after this holds the meta-object code of the Q_OBJECT classes above,
// which is needed here because they are declared in a source file and not in a header.
KM_TEST_MAIN(TestActivityID)
#include "tst_activityid.moc"
