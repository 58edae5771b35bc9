/*
 * Tests the flag classes that turn a condition on flag bits into a comma-separated list of
 * numbers, ready for an SQL IN (...). A list is asked for either by a named filter, through
 * named(), or by a pair of required and forbidden masks, through masked(), and in both cases with
 * or without the values the class calls invalid. parse() turns the text back into a set, since the
 * order of the numbers is not fixed, and notes repeated or malformed ones. The tables of masks
 * further down tie the two ways together: a named filter has to list what its masks list.
 */
#include <QMetaEnum>
#include <QSet>
#include <QtTest>

#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

using Values = QList<unsigned int>;

// A list text parsed back; a repeated or malformed number spoils the result.
QSet<unsigned int> parse(const QString &text, bool *ok)
{
    *ok = true;
    QSet<unsigned int> values;
    // Splitting an empty text would give one empty part and spoil the result, yet an empty list is
    // a proper answer.
    if (text.isEmpty())
        return values;
    for (const QString &part : text.split(QLatin1Char(','))) {
        bool number = false;
        const unsigned int value = part.toUInt(&number);
        // Writing the number out again catches forms that toUInt() accepts, such as "04", which
        // reads as 4 but is not "4".
        if (!number || part != QString::number(value) || values.contains(value))
            *ok = false;
        values.insert(value);
    }
    return values;
}

// A QSet has no fixed order, so lists are sorted before they are compared with literals.
Values sorted(const QSet<unsigned int> &values)
{
    Values list = values.values();
    std::sort(list.begin(), list.end());
    return list;
}

// Turns a plain number from a data table into the typed mask of class C, without checking that its
// bits have names.
template<typename C>
typename C::Flags flags(unsigned int value)
{
    return typename C::Flags(QFlag(static_cast<int>(value)));
}

// The named filter of a class by its number, and the list of one pair of
// masks, both as texts.
QString named(const QString &cls, int filter, bool validOnly)
{
    // The number is cast without a range check, which lets unknownFilterNumber() pass one that
    // names no filter. The text for an unknown class is not a number, so parse() reports it. The
    // class "comment" has no named filters here and ends up there too.
    if (cls == "file")
        return CDBFileFlag().getFlagFilter(CDBFileFlag::Filter(filter), validOnly);
    if (cls == "version")
        return CDBVersionFlag().getFlagFilter(CDBVersionFlag::Filter(filter), validOnly);
    if (cls == "transferload")
        return CDBTransferLoadFlag().getFlagFilter(CDBTransferLoadFlag::Filter(filter), validOnly);
    if (cls == "transferout")
        return CDBTransferOutFlag().getFlagFilter(CDBTransferOutFlag::Filter(filter), validOnly);
    if (cls == "inbox")
        return CDBInboxFlag().getFlagFilter(CDBInboxFlag::Filter(filter), validOnly);
    if (cls == "host")
        return CDBHostFlag().getFlagFilter(CDBHostFlag::Filter(filter), validOnly);
    return QStringLiteral("<unknown class>");
}

QString masked(const QString &cls, unsigned int required, unsigned int forbidden, bool validOnly)
{
// The mask type differs from class to class, so the call is repeated for each of them. The macro
// contains the return, which is why the chain of ifs needs no else.
#define KM_MASKED(C) return C().getFlagFilter(flags<C>(required), flags<C>(forbidden), validOnly)
    if (cls == "file")
        KM_MASKED(CDBFileFlag);
    if (cls == "version")
        KM_MASKED(CDBVersionFlag);
    if (cls == "comment")
        KM_MASKED(CDBCommentFlag);
    if (cls == "transferload")
        KM_MASKED(CDBTransferLoadFlag);
    if (cls == "transferout")
        KM_MASKED(CDBTransferOutFlag);
    if (cls == "inbox")
        KM_MASKED(CDBInboxFlag);
    if (cls == "host")
        KM_MASKED(CDBHostFlag);
#undef KM_MASKED
    return QStringLiteral("<unknown class>");
}

const QMetaObject *metaObjectOf(const QString &cls)
{
    if (cls == "file")
        return &CDBFileFlag::staticMetaObject;
    if (cls == "version")
        return &CDBVersionFlag::staticMetaObject;
    if (cls == "comment")
        return &CDBCommentFlag::staticMetaObject;
    if (cls == "transferload")
        return &CDBTransferLoadFlag::staticMetaObject;
    if (cls == "transferout")
        return &CDBTransferOutFlag::staticMetaObject;
    if (cls == "inbox")
        return &CDBInboxFlag::staticMetaObject;
    if (cls == "host")
        return &CDBHostFlag::staticMetaObject;
    return nullptr;
}

// A required / forbidden pair of a filter as the tables give it.
struct Pair
{
    // A value passes when all required bits are set and all forbidden bits are clear. With {4, 3}
    // the values 4 and 12 pass, while 5 fails on bit 1 and 6 on bit 2.
    unsigned int required;
    unsigned int forbidden;
};

} // namespace

// Needed for a column of this type and its QFETCH, and it has to stand outside the namespace.
// Values gets by without one, because Qt covers a QList of a built-in number type itself.
Q_DECLARE_METATYPE(QList<Pair>)

class TestFlags : public QObject
{
    Q_OBJECT

private slots:
    // The keys follow the order of declaration in the enumeration. The largest value is the sum of
    // the bits: nine of them give 511 for files, and the hosts, which have no bit 8, reach 55
    // rather than 63.
    void flagEnumerations_data()
    {
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<unsigned int>("max");
        QTest::newRow("file") << "file"
                              << "None=0 Directory=1 Trashed=2 Visible=4 VersionConflict=8 "
                                 "NameConflict=16 Virtual=32 InvalidPathName=64 "
                                 "OfflineAvailable=128 DeleteBlocker=256"
                              << 511u;
        QTest::newRow("version") << "version"
                                 << "None=0 Deleted=1 Compressed=2 Archived=4 Conflicted=8 "
                                    "VersionOfflineAvailable=16 Received=32 OfflineArchived=64 "
                                    "DeleteInProgress=128 TemporaryPinned=256"
                                 << 511u;
        QTest::newRow("comment") << "comment"
                                 << "None=0 Read=1" << 1u;
        QTest::newRow("transferload") << "transferload"
                                      << "None=0 UserRequested=1 UserDelayed=2" << 3u;
        QTest::newRow("transferout") << "transferout"
                                     << "None=0 Delayed=1 UserDelayed=2" << 3u;
        QTest::newRow("inbox") << "inbox"
                               << "None=0 Deleted=1" << 1u;
        QTest::newRow("host") << "host"
                              << "None=0 UseHttpsForPublish=1 HttpsUsedByClients=2 "
                                 "PITSnapshots=4 ProxyCaching=16 PublicUrlPrefix=32"
                              << 55u;
    }

    void flagEnumerations()
    {
        QFETCH(QString, cls);
        QFETCH(QString, keys);
        QFETCH(unsigned int, max);
        const QMetaObject *meta = metaObjectOf(cls);
        QVERIFY(meta);
        const int index = meta->indexOfEnumerator("Flag");
        QVERIFY(index >= 0);
        const QMetaEnum flagEnum = meta->enumerator(index);
        QStringList found;
        for (int i = 0; i < flagEnum.keyCount(); ++i)
            found << QStringLiteral("%1=%2").arg(flagEnum.key(i)).arg(flagEnum.value(i));
        QCOMPARE(found.join(' '), keys);

        // Without validity every value from 0 to the largest one is listed.
        bool ok = false;
        // Masks of 0 and 0 ask for nothing. The numbers are distinct, so max + 1 of them with max
        // as the largest can be no other set than 0 to max, including values with unnamed bits
        // such as 8 for hosts.
        const Values all = sorted(parse(masked(cls, 0, 0, false), &ok));
        QVERIFY(ok);
        QCOMPARE(all.size(), int(max) + 1);
        QCOMPARE(all.last(), max);
        if (cls == "file")
            QCOMPARE(CDBFileFlag::maxFlagsValue(), max);
        if (cls == "version")
            QCOMPARE(CDBVersionFlag::maxFlagsValue(), max);
    }

    // 9 is Directory with VersionConflict and is refused, while 12, Visible with VersionConflict,
    // passes. Trashed and Visible go together with VersionConflict (14) but not with NameConflict
    // (22), Virtual (38) or InvalidPathName (70). Without Trashed, NameConflict and Virtual may be
    // combined (52). A value of 0 is invalid for files and downloads, yet valid for versions,
    // comments, uploads and hosts.
    void validity_data()
    {
        QTest::addColumn<QString>("cls");
        QTest::addColumn<unsigned int>("value");
        QTest::addColumn<bool>("valid");
        QTest::newRow("file none") << "file" << 0u << false;
        QTest::newRow("file directory") << "file" << 1u << true;
        QTest::newRow("file visible") << "file" << 4u << true;
        QTest::newRow("file trashed only") << "file" << 2u << false;
        QTest::newRow("file directory with version conflict") << "file" << 9u << false;
        QTest::newRow("file visible with version conflict") << "file" << 12u << true;
        QTest::newRow("file trashed virtual") << "file" << 38u << false;
        QTest::newRow("file trashed name conflict") << "file" << 22u << false;
        QTest::newRow("file trashed invalid name") << "file" << 70u << false;
        QTest::newRow("file trashed version conflict") << "file" << 14u << true;
        QTest::newRow("file visible virtual name conflict") << "file" << 52u << true;
        QTest::newRow("file every bit") << "file" << 511u << false;
        QTest::newRow("download none") << "transferload" << 0u << false;
        QTest::newRow("download requested") << "transferload" << 1u << true;
        QTest::newRow("download delayed") << "transferload" << 2u << true;
        QTest::newRow("download both") << "transferload" << 3u << true;
        QTest::newRow("version none") << "version" << 0u << true;
        QTest::newRow("version all") << "version" << 511u << true;
        QTest::newRow("comment none") << "comment" << 0u << true;
        QTest::newRow("upload none") << "transferout" << 0u << true;
        QTest::newRow("inbox deleted") << "inbox" << 1u << true;
        QTest::newRow("host none") << "host" << 0u << true;
    }

    void validity()
    {
        QFETCH(QString, cls);
        QFETCH(unsigned int, value);
        QFETCH(bool, valid);
        CDBFileFlag file;
        CDBVersionFlag version;
        CDBCommentFlag comment;
        CDBTransferLoadFlag load;
        CDBTransferOutFlag out;
        CDBInboxFlag inbox;
        CDBHostFlag host;
        // Holds pointers to the local objects above. A class name in the data that is not a key
        // here would give a null pointer, so a new class needs an entry.
        const QHash<QString, const CDBFlags *> byClass
            = {{"file", &file}, {"version", &version}, {"comment", &comment},
                {"transferload", &load}, {"transferout", &out}, {"inbox", &inbox}, {"host", &host}};
        // Through the base, as the records call it.
        QCOMPARE(byClass.value(cls)->isValid(value), valid);
        if (cls == "file")
            QCOMPARE(file.isValid(flags<CDBFileFlag>(value)), valid);
        if (cls == "transferload")
            QCOMPARE(load.isValid(flags<CDBTransferLoadFlag>(value)), valid);
        // A value is listed by the all-entries query exactly when it is valid.
        bool ok = false;
        // Ties the two jobs of a class together: the verdict on one value and the list for a query
        // must follow the same rule.
        QCOMPARE(parse(masked(cls, 0, 0, true), &ok).contains(value), valid);
    }

    // Small filters with their complete lists. Validity narrows them further than the masks do:
    // for downloads that are not user delayed, 0 and 1 both lack bit 2, but 0 is no valid
    // download, so 1 is left.
    void namedFilterValues_data()
    {
        QTest::addColumn<QString>("cls");
        QTest::addColumn<int>("filter");
        QTest::addColumn<bool>("validOnly");
        QTest::addColumn<Values>("values");
        QTest::newRow("all downloads")
            << "transferload" << int(CDBTransferLoadFlag::AllDownloads) << true << Values {1, 2, 3};
        QTest::newRow("all downloads, any")
            << "transferload" << int(CDBTransferLoadFlag::AllDownloads) << false
            << Values {0, 1, 2, 3};
        QTest::newRow("downloads not user delayed")
            << "transferload" << int(CDBTransferLoadFlag::DownloadsNotUserDelayed) << true
            << Values {1};
        QTest::newRow("all inboxes")
            << "inbox" << int(CDBInboxFlag::AllInboxes) << true << Values {0, 1};
        QTest::newRow("inboxes not deleted")
            << "inbox" << int(CDBInboxFlag::InboxesNotDeleted) << true << Values {0};
        QTest::newRow("deleted inboxes")
            << "inbox" << int(CDBInboxFlag::DeletedInboxes) << true << Values {1};
        QTest::newRow("delayed uploads")
            << "transferout" << int(CDBTransferOutFlag::DelayedUploads) << true << Values {1, 3};
        QTest::newRow("uploads not delayed, not user delayed")
            << "transferout" << int(CDBTransferOutFlag::UploadsNotDelayedNotUserDelayed) << true
            << Values {0};
        // Starts from 132, which is 128 plus Visible 4; without Directory a valid value needs the
        // Visible bit. VersionConflict 8, NameConflict 16 and DeleteBlocker 256 remain free, and
        // their combinations give the 8 values.
        QTest::newRow("offline available files, not trashed, virtual or invalid")
            << "file" << int(CDBFileFlag::OfflineAvailableFilesNotTrashedNotVirtualNotInvalid)
            << true << Values {132, 140, 148, 156, 388, 396, 404, 412};
    }

    void namedFilterValues()
    {
        QFETCH(QString, cls);
        QFETCH(int, filter);
        QFETCH(bool, validOnly);
        QFETCH(Values, values);
        bool ok = false;
        QCOMPARE(sorted(parse(named(cls, filter, validOnly), &ok)), values);
        QVERIFY(ok);
    }

    void namedFilterCounts_data()
    {
        QTest::addColumn<QString>("cls");
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("count");
        QTest::addColumn<Values>("absent");
        // Of the 512 values that nine bits allow, 144 are valid. The absent ones stand for three
        // reasons: no bit at all, a folder with a version conflict, a trashed virtual file.
        QTest::newRow("all entries")
            << "file" << int(CDBFileFlag::AllEntries) << 144 << Values {0, 9, 38};
        // Visible is set, Directory and Trashed are clear, and the six other bits are free: 2 to
        // the 6th is 64.
        QTest::newRow("visible files not trashed")
            << "file" << int(CDBFileFlag::VisibleFilesNotTrashed) << 64 << Values {0, 1, 5, 6};
        // Two of the nine bits are forbidden, 1 and 128, which leaves seven free ones and 128
        // values.
        QTest::newRow("versions not deleted, not deleting")
            << "version" << int(CDBVersionFlag::VersionsNotDeletedNotDeleting) << 128
            << Values {1, 128, 129};
        // Bits 1, 64 and 128 are forbidden. Of 16 and 256 at least one is set, which gives 3
        // choices, and the bits 2, 4, 8 and 32 are free, which gives 16: together 48.
        QTest::newRow("offline available or pinned versions")
            << "version"
            << int(CDBVersionFlag::
                       OfflineAvailableOrPinnedVersionsNotDeletedNotDeletingNotOfflineArchived)
            << 48 << Values {0, 17, 80, 257};
        QTest::newRow("all hosts") << "host" << int(CDBHostFlag::AllHosts) << 56 << Values {};
    }

    void namedFilterCounts()
    {
        QFETCH(QString, cls);
        QFETCH(int, filter);
        QFETCH(int, count);
        QFETCH(Values, absent);
        bool ok = false;
        const QString text = named(cls, filter, true);
        const QSet<unsigned int> values = parse(text, &ok);
        QVERIFY2(ok, qPrintable(text));
        QCOMPARE(values.size(), count);
        for (unsigned int value : absent)
            QVERIFY2(!values.contains(value), qPrintable(QString::number(value)));
        // The same call again gives the same set.
        QCOMPARE(parse(named(cls, filter, true), &ok), values);
    }

    void visibleFilesNotTrashedStartsAtFour()
    {
        bool ok = false;
        const Values values = sorted(
            parse(CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true), &ok));
        QVERIFY(values.size() >= 4);
        // The steps of 8 come from bits 1 and 2 being forbidden and bit 4 required.
        QCOMPARE(values.mid(0, 4), (Values {4, 12, 20, 28}));
    }

    // Every named filter lists what its pair of masks lists, or for a union
    // filter what its pairs list together: read against the tables of masks.
    void namedFiltersFollowTheirMasks_data()
    {
        QTest::addColumn<QString>("cls");
        QTest::addColumn<int>("filter");
        QTest::addColumn<QList<Pair>>("pairs");
        // The position in a table is the number of the filter, so the pairs must stand in the
        // order of the enumeration. An entry with several pairs is a union: a value belongs to it
        // when at least one pair accepts it. The file table has 33 entries, numbered 0 to 32.
        const QList<QList<Pair>> file = {{{1, 0}}, {{0, 1}}, {{0, 0}}, {{1, 2}}, {{0, 3}}, {{0, 2}},
            {{5, 2}}, {{4, 3}}, {{4, 2}}, {{5, 34}}, {{4, 35}}, {{4, 34}}, {{37, 2}}, {{36, 3}},
            {{36, 2}}, {{3, 0}}, {{2, 1}}, {{2, 0}}, {{7, 0}}, {{6, 1}}, {{6, 257}}, {{6, 0}},
            {{4, 0}}, {{5, 0}}, {{8, 1}}, {{16, 1}}, {{16, 0}}, {{16, 0}, {8, 0}}, {{14, 0}},
            {{20, 2}, {12, 2}, {68, 2}}, {{128, 1}}, {{0, 129}}, {{128, 99}}};
        const QList<QList<Pair>> version = {{{0, 0}}, {{0, 129}}, {{0, 1}}, {{1, 0}}, {{4, 0}},
            {{0, 4}}, {{8, 0}}, {{8, 1}}, {{16, 0}}, {{32, 0}}, {{64, 129}}, {{80, 129}},
            {{0, 193}}, {{16, 193}}, {{16, 193}, {256, 193}}};
        const QList<QList<Pair>> load = {{{0, 0}}, {{1, 0}}, {{2, 0}}, {{0, 2}}};
        const QList<QList<Pair>> out
            = {{{0, 0}}, {{1, 0}}, {{0, 1}}, {{2, 0}}, {{0, 2}}, {{3, 0}}, {{0, 3}}};
        const QList<QList<Pair>> inbox = {{{0, 0}}, {{0, 1}}, {{1, 0}}};
        const QList<QList<Pair>> host = {{{0, 0}}};
        const QList<QPair<QString, QList<QList<Pair>>>> tables
            = {{"file", file}, {"version", version}, {"transferload", load}, {"transferout", out},
                {"inbox", inbox}, {"host", host}};
        for (const auto &table : tables) {
            const QMetaObject *meta = metaObjectOf(table.first);
            const QMetaEnum filters = meta->enumerator(meta->indexOfEnumerator("Filter"));
            // A filter added to the enumeration without a table entry, or the reverse, stops here
            // before rows are paired with the wrong masks.
            QCOMPARE(filters.keyCount(), table.second.size());
            for (int i = 0; i < table.second.size(); ++i) {
                // Confirms that numbers and positions agree, which the rows below rely on when
                // they use i for both.
                QCOMPARE(filters.value(i), i);
                QTest::addRow("%s %s", qPrintable(table.first), filters.key(i))
                    << table.first << i << table.second.at(i);
            }
        }
    }

    void namedFiltersFollowTheirMasks()
    {
        QFETCH(QString, cls);
        QFETCH(int, filter);
        QFETCH(QList<Pair>, pairs);
        // With invalid values included, a wrong mask cannot hide behind the validity rule, which
        // would otherwise remove some of the values that differ.
        for (const bool validOnly : {true, false}) {
            QSet<unsigned int> expected;
            bool ok = false;
            for (const Pair &pair : pairs) {
                expected.unite(parse(masked(cls, pair.required, pair.forbidden, validOnly), &ok));
                QVERIFY(ok);
            }
            const QString text = named(cls, filter, validOnly);
            QCOMPARE(sorted(parse(text, &ok)), sorted(expected));
            QVERIFY2(ok, qPrintable(text));
        }
    }

    void unionFiltersListNoValueTwice()
    {
        bool ok = false;
        const QSet<unsigned int> conflicts
            = parse(CDBFileFlag().getFlagFilter(CDBFileFlag::ConflictEntries, true), &ok);
        QVERIFY(ok);
        // The value 28 is 4 + 8 + 16 and satisfies both pairs of the union. Listing the pairs one
        // after the other would name it twice, and parse() would clear ok.
        QVERIFY(conflicts.contains(28)); // both conflicts at once, listed once
        const QSet<unsigned int> invalid
            = parse(CDBFileFlag().getFlagFilter(
                        CDBFileFlag::VisibleConflictOrInvalidEntriesNotTrashed, true),
                &ok);
        QVERIFY(ok);
        // Among the 64 visible files, 8 have none of the bits 8, 16 and 64, which leaves 56.
        // Visible folders cannot have bit 8, so of their 32 values 8 fall out and 24 stay.
        // Together that is 80.
        QCOMPARE(invalid.size(), 80);
    }

    // getFlagFilterInts() gives the same values as a set for use outside SQL. Bit 4 is required
    // and bits 1 and 128 are forbidden, so six of nine are free and 64 values result.
    void filterIntsMatchTheText()
    {
        const CDBVersionFlag version;
        const QSet<unsigned int> ints = version.getFlagFilterInts(CDBVersionFlag::Archived,
            CDBVersionFlag::Deleted | CDBVersionFlag::DeleteInProgress, true);
        bool ok = false;
        QCOMPARE(ints,
            parse(version.getFlagFilter(CDBVersionFlag::Archived,
                      CDBVersionFlag::Deleted | CDBVersionFlag::DeleteInProgress, true),
                &ok));
        QCOMPARE(ints.size(), 64);
        const QSet<unsigned int> files
            = CDBFileFlag().getFlagFilterInts(CDBFileFlag::Directory, CDBFileFlag::None, true);
        // No mask excludes VersionConflict here; it is missing because the validity rule refuses
        // it for folders.
        for (unsigned int value : files)
            QVERIFY((value & CDBFileFlag::Directory) && !(value & CDBFileFlag::VersionConflict));
    }

    // The base function takes the required mask, the forbidden mask and the largest value to try,
    // so the range comes from the argument and not from the enumeration. With 5, 2 and 15, the
    // values with bits 1 and 4 are 5, 7, 13 and 15, and those without bit 2 are 5 and 13. The
    // separator appears between values alone, and two of them may come in either order.
    void combinationList()
    {
        const CDBInboxFlag inbox;
        QCOMPARE(
            sorted(inbox.flagCombinationList(0, 0, 7, false)), (Values {0, 1, 2, 3, 4, 5, 6, 7}));
        QCOMPARE(sorted(inbox.flagCombinationList(5, 2, 15, true)), (Values {5, 13}));
        QCOMPARE(inbox.flagCombinationString(1, 0, 1, true, QStringLiteral(" OR ")),
            QStringLiteral("1"));
        const QString text = inbox.flagCombinationString(0, 0, 1, true, QStringLiteral(";"));
        QVERIFY(text == QStringLiteral("0;1") || text == QStringLiteral("1;0"));
    }

    // Requiring and forbidding the same bit is a question with an empty answer, not a misuse, so
    // nothing may be logged.
    void contradictingMasksListNothing()
    {
        CLogCapture capture;
        QCOMPARE(CDBFileFlag().getFlagFilter(CDBFileFlag::Directory, CDBFileFlag::Directory, true),
            QString(""));
        QCOMPARE(CDBCommentFlag().getFlagFilter(CDBCommentFlag::Read, CDBCommentFlag::Read, false),
            QString(""));
        QVERIFY(capture.entries().isEmpty());
    }

    void unknownFilterNumber_data()
    {
        QTest::addColumn<QString>("cls");
        for (const char *cls : {"file", "version", "transferload", "transferout", "inbox", "host"})
            QTest::newRow(cls) << QString::fromLatin1(cls);
    }

    // The number 99 lies beyond each of the tables above. Unlike contradicting masks, it is
    // treated as a programming error: one assertion is logged and the text is null.
    void unknownFilterNumber()
    {
        QFETCH(QString, cls);
        CLogCapture capture;
        const QString text = named(cls, 99, true);
        QVERIFY(text.isNull());
        const QList<CLogCapture::Entry> asserts = capture.withTag("[Assert]");
        QCOMPARE(asserts.size(), 1);
        QVERIFY(asserts.first().text.contains("\"false\""));
        QVERIFY(asserts.first().text.contains("in file CDBFlags,"));
    }

    // The lists select rows in SQL; an empty list is valid SQL and matches no row.
    void listsSelectRealRows()
    {
        // Uses a table of its own with one row for each value from 0 to 511. Since a value occurs
        // once, the number of rows found equals the number of values in the list.
        CDBTestDatabase db;
        QVERIFY(db.isValid());
        QVERIFY(
            CDBTestDatabase::exec("CREATE TABLE tbl_file (ID INTEGER PRIMARY KEY, Flags INTEGER)"));
        QVERIFY(CDBTestDatabase::exec("WITH RECURSIVE n(v) AS (SELECT 0 UNION ALL SELECT v + 1 "
                                      "FROM n WHERE v < 511) INSERT INTO tbl_file (Flags) "
                                      "SELECT v FROM n"));
        // Returns -1 when the statement fails, so that the expected 0 for an empty list proves
        // that the SQL was accepted and matched nothing.
        const auto count = [](const QString &list) {
            CDBQuery q = CDBQuery::mkQuery(
                QStringLiteral("SELECT COUNT(*) FROM tbl_file f WHERE f.Flags IN (%1)").arg(list));
            return q.execute() && q.first() ? q.valueAsInt(0, nullptr, true) : -1;
        };
        const CDBFileFlag file;
        QCOMPARE(count(file.getFlagFilter(CDBFileFlag::AllEntries, true)), 144);
        QCOMPARE(count(file.getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true)), 64);
        QCOMPARE(
            count(file.getFlagFilter(CDBFileFlag::Directory, CDBFileFlag::Directory, true)), 0);
        CLogCapture capture;
        // Filter 40 is past the last file filter, 32. Its null text ends up as IN (), so a wrong
        // filter number selects no rows instead of breaking the statement.
        QCOMPARE(count(file.getFlagFilter(CDBFileFlag::Filter(40), true)), 0);
    }
};

KM_TEST_MAIN(TestFlags)
#include "tst_flags.moc"
