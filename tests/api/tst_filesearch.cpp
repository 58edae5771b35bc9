/*
 * Checks the file search on two levels: the static rules of CFileSearch on rows and words held in
 * memory, and findFiles requests sent over HTTP to Spaces built in a test database. The slots with
 * a _data partner run once per row of its table, and expected flag sets are derived from
 * CDBFileFlag::isValid instead of from the search. The locale and the agent are set up once for
 * the whole run, while the fixture, the tree builder and the client are rebuilt for each run of a
 * slot whose name starts with findFiles. The HTTP slots fill the Docs Space first, then send a
 * request and compare names or IDs in reply order.
 */
#include <algorithm>
#include <limits>
#include <memory>

#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include "api/FileSearch.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/LoginTestUtil.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TestMain.h"

namespace {

// Shared by the readFilters rows and the findFiles rows; the latter put "21 " in front, because
// errorOf() joins the error number and the message.
const QString kFilesearchOnlyOne
    = QStringLiteral("Only one of unconfirmed, commented, published can be specified");

// Every Flags value up to all nine bits that the flag rules accept, has
// Visible, all `required` bits and none of `forbidden` (read independently
// of the search: straight from the validity rule).
QList<uint> filesearchValues(uint required, uint forbidden = 0)
{
    QList<uint> values;
    // Counting upwards leaves the result sorted, so it can be compared directly with
    // filesearchSorted().
    for (uint v = 0; v < 512; ++v) {
        // `required` needs all its bits, while a single `forbidden` bit rejects. With required 0
        // and forbidden 8 | 16, the value 12 (4 + 8) is dropped although bit 16 is not set; with
        // required 1, the value 4 is dropped because bit 1 is missing.
        if (CDBFileFlag().isValid(v) && (v & 4u) && (v & required) == required && !(v & forbidden))
            values << v;
    }
    return values;
}

QList<uint> filesearchUnion(QList<uint> a, const QList<uint> &b)
{
    // A value with the bits of both lists, such as 8 and 16 together, would occur twice without
    // this check. `a` is a copy, so the caller's list stays as it is.
    for (uint v : b) {
        if (!a.contains(v))
            a << v;
    }
    std::sort(a.begin(), a.end());
    return a;
}

// A QSet has no defined order, so its values are sorted before they are compared with an expected
// list.
QList<uint> filesearchSorted(const QSet<unsigned int> &set)
{
    QList<uint> values = set.values();
    std::sort(values.begin(), values.end());
    return values;
}

// In-memory rows for the sort: "D name" for a folder, "F name size created
// modified" for a file (times in ms); IDs count from 1 in list order.
QList<CDBFile> filesearchRows(const QStringList &specs, QHash<unsigned int, CDBVersion> *versions)
{
    QList<CDBFile> rows;
    unsigned int id = 0;
    for (const QString &spec : specs) {
        // Parts are read with value(), which gives an empty string for a missing part, and that
        // converts to 0. "F file10 10 5 50" gives size 10, created 5 and modified 50.
        const QStringList parts = spec.split(QLatin1Char(' '));
        CDBFile file;
        // Incremented before use, so the first row gets 1. The sort rows rely on this when they
        // name files by ID in their `added` column.
        file.setID(++id);
        file.setSpaceID(1);
        file.setPath(QStringLiteral("/"));
        file.setName(parts.value(1));
        const bool dir = parts.value(0) == QLatin1String("D");
        file.setFlags(dir ? CDBFileFlag::Flags(CDBFileFlag::Directory | CDBFileFlag::Visible)
                          : CDBFileFlag::Flags(CDBFileFlag::Visible));
        file.setCreateTimeDouble(parts.value(3).toDouble());
        // Folders get no version, so `versions` has entries for files alone. The size and modified
        // values of a folder in the spec are never read.
        if (!dir) {
            CDBVersion version;
            // Offset by 100, so that a version ID mistaken for a file ID does not match one of the
            // few rows.
            version.setID(100 + id);
            version.setFileID(id);
            version.setSize(parts.value(2).toLongLong());
            version.setCreateTimeDouble(parts.value(4).toDouble());
            // Keyed by file ID, not by version ID, because the sort callback looks it up with the
            // ID of the row.
            versions->insert(id, version);
        }
        rows << file;
    }
    return rows;
}

QStringList filesearchNames(const QList<CDBFile> &rows)
{
    QStringList names;
    for (const CDBFile &row : rows)
        names << row.getName();
    return names;
}

} // namespace

// The file search: its plain rules on rows (filter words, sort, paging)
// and findFiles over loopback with a real "api" session on real Spaces.
class TestFileSearch : public QObject
{
    Q_OBJECT

private:
    // Home directory of the agent for the whole run; QTemporaryDir removes it when the test object
    // is destroyed.
    QTemporaryDir m_Home;
    // The default locale found at the start, put back by cleanupTestCase().
    QLocale m_PreviousLocale;
    // Holds the database that the tree builder writes to, so cleanup() releases it after the
    // builder and the Space pointers.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Docs;
    QSharedPointer<CSpace> m_Team;
    // Builds files and folders in Docs only; findFiles() makes builders of its own for the other
    // two Spaces.
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CApiTestClient> m_Client;
    // Only the ID of the archived Space is kept, for the {old} placeholder and for the builder
    // that adds /old.txt.
    quint32 m_ArchivedID = 0;

    // Works only between init() and cleanup() of a findFiles slot, as m_Docs is null otherwise.
    quint32 docs() const { return m_Docs->getSpaceID(); }

    // Adds a file of `size` bytes to Docs, so that the size sort has known values. The result is
    // non-zero on success, as the callers test it with QVERIFY.
    quint32 file(const QString &path, int size, double added = 0, quint32 extraFlags = 0, int versions = 1)
    {
        CSpaceTreeOptions options;
        options.extraFlags = extraFlags;
        options.versions = versions;
        // With 0 the column is left to the builder, so only files that matter for the "added" sort
        // carry a chosen time.
        if (added > 0)
            options.versionColumns.insert(QStringLiteral("AddedToSpaceTime"), added);
        return m_Tree->file(path, QByteArray(size, 'x'), options);
    }

    // Writes the comment row directly into the table. The file must exist already, because its
    // file and version IDs are looked up by path. A `deleterID` of 0 stands for a comment that
    // still exists, another value for a deleted one.
    bool comment(const QString &path, quint32 deleterID)
    {
        // Static, so the number goes on across calls and test rows, and two comments on the same
        // file still get different GlobalIDs, such as filesearch-c1 and filesearch-c2.
        static int serial = 0;
        ++serial;
        return CDBFixture::insertRow(QStringLiteral("tbl_comment"),
                   {{"SpaceID", docs()}, {"FileID", m_Tree->fileID(path)}, {"VersionID", m_Tree->versionID(path)},
                       {"CreatorID", 1}, {"DeleterID", deleterID}, {"CreateTime", 1000.0},
                       {"GlobalID", QStringLiteral("filesearch-c%1").arg(serial)}, {"Comment", QStringLiteral("t")}})
            != 0;
    }

    // Like comment(), needs the file to exist. The rows of findFiles_data expect an expiry of 0.0
    // to count as published and one of 1000.0 as expired. mid(1) drops the leading slash, so
    // /published.txt is published as "published.txt".
    bool publish(const QString &path, double expiry)
    {
        const quint32 fileID = m_Tree->fileID(path);
        return CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
                   {{"SpaceID", docs()}, {"FileID", fileID}, {"VersionID", m_Tree->versionID(path)},
                       {"PublisherID", 1}, {"PublishTime", 1000.0}, {"ExpiryTime", expiry},
                       {"PublishName", path.mid(1)}})
            != 0;
    }

    // A JSON object, or else a query string sent with GET.
    CApiTestReply search(const QByteArray &request) const
    {
        // An empty request has no brace either and so goes out as a GET without parameters, which
        // one of the table rows relies on.
        if (request.startsWith('{'))
            return m_Client->postJson(QStringLiteral("findFiles"), request);
        return m_Client->get(QStringLiteral("findFiles"), request);
    }

    // Keeps the order of the reply, so comparing the result also checks sorting and paging.
    static QStringList names(const CApiTestReply &reply)
    {
        QStringList result;
        for (const QVariant &file : reply.map().value(QStringLiteral("files")).toList())
            result << file.toMap().value(QStringLiteral("name")).toString();
        return result;
    }

    static QString errorOf(const CApiTestReply &reply)
    {
        // Success becomes an empty string, the same as an empty `error` column. The message is
        // inserted last, so a percent sign in it is not taken for a placeholder.
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

private slots:
    void initTestCase()
    {
        // Runs under US English; nameOrderWhateverTheLocale tries others.
        m_PreviousLocale = QLocale();
        // The default is process-wide, so a slot that changes it has to set US English again for
        // the slots after it.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(m_Home.isValid());
        // The home directory has to be valid before the agent starts in it; the agent then serves
        // all HTTP slots of the run.
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void cleanupTestCase() { QLocale::setDefault(m_PreviousLocale); }

    // ---- plain rules ---------------------------------------------------

    void stringToFileFlagInts_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("ok");
        // The bits of which a value needs at least one; not used when `ok` is false.
        QTest::addColumn<uint>("anyOf");

        QTest::newRow("directory") << "directory" << true << 1u;
        QTest::newRow("trashed") << "trashed" << true << 2u;
        QTest::newRow("invalidPath") << "invalidPath" << true << 64u;
        QTest::newRow("offlineAvailable") << "offlineAvailable" << true << 128u;
        // The one word here that stands for two bits: a name conflict or a version conflict is
        // enough.
        QTest::newRow("conflicted") << "conflicted" << true << (8u | 16u);
        QTest::newRow("capital") << "Directory" << false << 0u;
        // Negation is not known at this level. readFilters() accepts the same word, so the "!" has
        // to be dealt with there.
        QTest::newRow("negated") << "!directory" << false << 0u;
        // Accepted by readFilters() as a condition, but it has no flag bit and so no set of values
        // here.
        QTest::newRow("special word") << "published" << false << 0u;
        QTest::newRow("bit name") << "visible" << false << 0u;
        QTest::newRow("empty") << "" << false << 0u;
    }

    void stringToFileFlagInts()
    {
        QFETCH(QString, word);
        QFETCH(bool, ok);
        QFETCH(uint, anyOf);
        // Starts as the opposite of the expected result, so the check below fails if the function
        // does not write to it.
        bool read = !ok;
        const QSet<unsigned int> values = CFileSearch::stringToFileFlagInts(word, &read);
        QCOMPARE(read, ok);
        // Every valid value (visible or not) that has one of the bits.
        QList<uint> wanted;
        // The `ok` in the loop condition keeps `wanted` empty for a refused word, which then has
        // to return an empty set. Unlike filesearchValues(), this does not ask for the Visible
        // bit.
        for (uint v = 0; ok && v < 512; ++v) {
            if (CDBFileFlag().isValid(v) && (v & anyOf))
                wanted << v;
        }
        QCOMPARE(filesearchSorted(values), wanted);
    }

    void readFilters_data()
    {
        QTest::addColumn<QStringList>("words");
        // An empty error means that the words are accepted. In rows with an error the columns
        // after it are fillers, because the slot returns before it reads the filters.
        QTest::addColumn<QString>("error");
        QTest::addColumn<QList<uint>>("values");
        QTest::addColumn<int>("condition");
        QTest::addColumn<bool>("unconfirmed");

        // Without words every valid value with Visible is allowed, and that is also the starting
        // set which the flag words narrow down.
        QTest::newRow("none") << QStringList() << QString() << filesearchValues(0) << 0 << false;
        QTest::newRow("directory") << QStringList{"directory"} << QString() << filesearchValues(1) << 0 << false;
        QTest::newRow("!directory") << QStringList{"!directory"} << QString() << filesearchValues(0, 1) << 0 << false;
        // No value has bit 1 and lacks it at the same time, so the set ends up empty. This is a
        // legal filter without matches, not an error.
        QTest::newRow("both") << QStringList{"directory", "!directory"} << QString() << QList<uint>() << 0 << false;
        QTest::newRow("trashed") << QStringList{"trashed"} << QString() << filesearchValues(2) << 0 << false;
        QTest::newRow("!trashed") << QStringList{"!trashed"} << QString() << filesearchValues(0, 2) << 0 << false;
        // Either bit is enough, so this is a union; filesearchValues(8 | 16) would demand both
        // conflicts at once.
        QTest::newRow("conflicted") << QStringList{"conflicted"} << QString()
                                    << filesearchUnion(filesearchValues(8), filesearchValues(16)) << 0 << false;
        // The exact opposite of the row above: both bits have to be clear.
        QTest::newRow("!conflicted") << QStringList{"!conflicted"} << QString() << filesearchValues(0, 8 | 16) << 0
                                     << false;
        // Several flag words intersect: bit 128 has to be set and bit 2 clear.
        QTest::newRow("offline, not trashed") << QStringList{"offlineAvailable", "!trashed"} << QString()
                                              << filesearchValues(128, 2) << 0 << false;
        QTest::newRow("invalidPath") << QStringList{"invalidPath"} << QString() << filesearchValues(64) << 0 << false;
        // The three special words leave the flag values alone and set a condition instead: 4 here,
        // 5 for commented, 6 for published. Only this one also sets `unconfirmed`.
        QTest::newRow("unconfirmed") << QStringList{"unconfirmed"} << QString() << filesearchValues(0) << 4 << true;
        QTest::newRow("commented") << QStringList{"commented"} << QString() << filesearchValues(0) << 5 << false;
        QTest::newRow("published folders") << QStringList{"directory", "published"} << QString() << filesearchValues(1)
                                           << 6 << false;
        QTest::newRow("published, commented") << QStringList{"published", "commented"} << kFilesearchOnlyOne
                                              << QList<uint>() << 0 << false;
        // Repeating the same special word is refused too, so the rule counts words and not
        // different conditions.
        QTest::newRow("published twice") << QStringList{"published", "published"} << kFilesearchOnlyOne
                                         << QList<uint>() << 0 << false;
        // A flag word between the two special words does not hide the clash.
        QTest::newRow("unconfirmed, published") << QStringList{"unconfirmed", "directory", "published"}
                                                << kFilesearchOnlyOne << QList<uint>() << 0 << false;
        QTest::newRow("Directory") << QStringList{"Directory"} << "Invalid filter: 'Directory'" << QList<uint>() << 0
                                   << false;
        // Only flag words can be negated; the message quotes the word together with its "!".
        QTest::newRow("!published") << QStringList{"!published"} << "Invalid filter: '!published'" << QList<uint>()
                                    << 0 << false;
        QTest::newRow("empty word") << QStringList{""} << "Invalid filter: ''" << QList<uint>() << 0 << false;
        QTest::newRow("lone !") << QStringList{"!"} << "Invalid filter: '!'" << QList<uint>() << 0 << false;
        // The doubled "published" would be an error as well, but the unknown word before it is the
        // one reported.
        QTest::newRow("first bad word wins") << QStringList{"directory", "bogus", "published", "published"}
                                             << "Invalid filter: 'bogus'" << QList<uint>() << 0 << false;
    }

    void readFilters()
    {
        QFETCH(QStringList, words);
        QFETCH(QString, error);
        QFETCH(QList<uint>, values);
        QFETCH(int, condition);
        QFETCH(bool, unconfirmed);
        CFileSearch::Filters filters;
        // Compared in both cases, so an accepted list has to leave the text empty.
        QString text;
        QCOMPARE(CFileSearch::readFilters(words, &filters, &text), error.isEmpty());
        QCOMPARE(text, error);
        if (!error.isEmpty())
            return;
        QCOMPARE(filesearchSorted(filters.flagValues), values);
        QCOMPARE(int(filters.condition), condition);
        QCOMPARE(filters.unconfirmed, unconfirmed);
    }

    void flagText()
    {
        // Sorted as numbers, not as text, which would give "1,12,5". The fixed order makes the
        // text independent of the order in the set.
        QCOMPARE(CFileSearch::flagText({12, 5, 1}), QStringLiteral("1,5,12"));
        QCOMPARE(CFileSearch::flagText({}), QString());
    }

    void removeAdjacentDuplicates_data()
    {
        QTest::addColumn<QList<uint>>("ids");
        QTest::addColumn<QList<uint>>("kept");
        // Only neighbours are compared, so the last 1 stays although the ID occurred at the start.
        QTest::newRow("runs") << QList<uint>{1, 1, 2, 3, 3, 3, 1} << QList<uint>{1, 2, 3, 1};
        QTest::newRow("none") << QList<uint>{4, 5, 4} << QList<uint>{4, 5, 4};
        QTest::newRow("empty") << QList<uint>() << QList<uint>();
    }

    void removeAdjacentDuplicates()
    {
        QFETCH(QList<uint>, ids);
        QFETCH(QList<uint>, kept);
        QList<CDBFile> rows;
        for (int i = 0; i < ids.size(); ++i) {
            CDBFile row;
            row.setID(ids.at(i));
            // The name records the original position, because rows with the same ID could not be
            // told apart otherwise. In the "runs" row the IDs 1, 1, 2, 3, 3, 3, 1 have to leave
            // the positions 0, 2, 3 and 6.
            row.setName(QString::number(i));
            rows << row;
        }
        CFileSearch::removeAdjacentDuplicates(&rows);
        QList<uint> left;
        QStringList positions;
        for (const CDBFile &row : rows) {
            left << row.getID();
            positions << row.getName();
        }
        QCOMPARE(left, kept);
        // The first of each run stays.
        if (ids == QList<uint>{1, 1, 2, 3, 3, 3, 1})
            QCOMPARE(positions, (QStringList{"0", "2", "3", "6"}));
    }

    void sort_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("sortBy");
        QTest::addColumn<QString>("added");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<QString>("unknown");

        // Name, size, created and modified are chosen so that list order, name order and size
        // order all differ. The folders come second and fifth, so moving them to one end is
        // visible.
        const QStringList mixed{"F file10 10 5 50", "D Zeta 0 1 0", "F Banana 300 3 30", "F file2 200 4 40",
            "D Alpha 0 2 0", "F apple 100 6 60"};
        // Digits compare by value, so file2 comes before file10, and Alpha and Zeta are sorted
        // among the files because isDir is not a key.
        QTest::newRow("name: numbers and case") << mixed << QStringList{"name"} << QString()
                                                << QStringList{"Alpha", "apple", "Banana", "file2", "file10", "Zeta"}
                                                << QString();
        QTest::newRow("isDir, name") << mixed << QStringList{"isDir", "name"} << QString()
                                     << QStringList{"Alpha", "Zeta", "apple", "Banana", "file2", "file10"} << QString();
        QTest::newRow("!isDir, name") << mixed << QStringList{"!isDir", "name"} << QString()
                                      << QStringList{"apple", "Banana", "file2", "file10", "Alpha", "Zeta"} << QString();
        // Within the folders and within the files the sort sees ties, and these keep the list
        // order: file10, Banana, file2, apple. This needs a stable sort.
        QTest::newRow("isDir keeps the query order")
            << mixed << QStringList{"isDir"} << QString()
            << QStringList{"Zeta", "Alpha", "file10", "Banana", "file2", "apple"} << QString();
        QTest::newRow("size: folders first") << mixed << QStringList{"size"} << QString()
                                             << QStringList{"Zeta", "Alpha", "file10", "apple", "file2", "Banana"}
                                             << QString();
        // Reversing a key does not reverse ties: both folders count as 0 and stay in the order
        // Zeta, Alpha. Reversing a finished ascending list would swap them.
        QTest::newRow("!size: largest first, folders last")
            << mixed << QStringList{"!size"} << QString()
            << QStringList{"Banana", "file2", "apple", "file10", "Zeta", "Alpha"} << QString();
        // Folders have no version and so tie at the front. Their created times of 1 and 2 play no
        // part here.
        QTest::newRow("modified") << mixed << QStringList{"modified"} << QString()
                                  << QStringList{"Zeta", "Alpha", "Banana", "file2", "file10", "apple"} << QString();
        // The created time belongs to the file row itself, so folders have one too: Zeta has 1 and
        // Alpha 2. That is why "!created" below does put Alpha before Zeta.
        QTest::newRow("created") << mixed << QStringList{"created"} << QString()
                                 << QStringList{"Zeta", "Alpha", "Banana", "file2", "file10", "apple"} << QString();
        QTest::newRow("!created") << mixed << QStringList{"!created"} << QString()
                                  << QStringList{"apple", "file10", "file2", "Banana", "Alpha", "Zeta"} << QString();
        // IDs: file10 1, Zeta 2, Banana 3, file2 4, Alpha 5, apple 6; the
        // folders have no versions and count as 0.
        QTest::newRow("added") << mixed << QStringList{"added"} << "1=500,3=900,4=100,6=700" << QStringList{"Zeta", "Alpha", "file2", "file10", "apple", "Banana"} << QString();
        QTest::newRow("!added: newest first") << mixed << QStringList{"!added"} << "1=500,3=900,4=100,6=700"
                                              << QStringList{"Banana", "apple", "file10", "file2", "Zeta", "Alpha"}
                                              << QString();
        QTest::newRow("no keys") << mixed << QStringList() << QString()
                                 << QStringList{"file10", "Zeta", "Banana", "file2", "Alpha", "apple"} << QString();
        // Case is ignored completely, even as a tie-breaker, so the three names are equal and keep
        // their list order.
        QTest::newRow("names equal but for case")
            << QStringList{"F apple 1 1 1", "F Apple 2 2 2", "F APPLE 3 3 3"} << QStringList{"name"} << QString()
            << QStringList{"apple", "Apple", "APPLE"} << QString();
        // An unknown key makes sort() return false and name the key, but it counts as a tie, so b
        // stays before a.
        QTest::newRow("unknown key on two files")
            << QStringList{"F b 1 1 1", "F a 1 1 1"} << QStringList{"colour"} << QString() << QStringList{"b", "a"}
            << "colour";
        // The key is reported without its "!".
        QTest::newRow("unknown key with !")
            << QStringList{"F b 1 1 1", "F a 1 1 1"} << QStringList{"!colour"} << QString() << QStringList{"b", "a"}
            << "colour";
        // When one comparison meets two unknown keys, the later one is reported.
        QTest::newRow("the last unknown key")
            << QStringList{"F b 1 1 1", "F a 1 1 1"} << QStringList{"colour", "!shape"} << QString()
            << QStringList{"b", "a"} << "shape";
        // Even a failed sort orders the rows by its known keys, so the list is changed although
        // the result is false.
        QTest::newRow("unknown key sorts by the known ones")
            << QStringList{"F b 1 1 1", "F a 1 1 1"} << QStringList{"colour", "name"} << QString()
            << QStringList{"a", "b"} << "colour";
        // With a single row there is nothing to compare, so the unknown key is never met and the
        // sort succeeds.
        QTest::newRow("unknown key on one file")
            << QStringList{"F b 1 1 1"} << QStringList{"colour"} << QString() << QStringList{"b"} << QString();
        // The names already decide every pair, so "colour" is never reached. Whether an unknown
        // key is an error thus depends on the rows.
        QTest::newRow("unknown key behind distinct names")
            << QStringList{"F b 1 1 1", "F a 1 1 1", "F c 1 1 1"} << QStringList{"name", "colour"} << QString()
            << QStringList{"a", "b", "c"} << QString();
        // Here b and B tie on the name, so the comparison goes on to "colour" and reports it.
        QTest::newRow("unknown key behind equal names")
            << QStringList{"F b 1 1 1", "F a 1 1 1", "F B 1 1 1"} << QStringList{"name", "colour"} << QString()
            << QStringList{"a", "b", "B"} << "colour";
    }

    void sort()
    {
        QFETCH(QStringList, rows);
        QFETCH(QStringList, sortBy);
        QFETCH(QString, added);
        QFETCH(QStringList, order);
        QFETCH(QString, unknown);
        QHash<unsigned int, CDBVersion> versions;
        QList<CDBFile> list = filesearchRows(rows, &versions);
        QMap<unsigned int, double> addedTimes;
        // "3=900" becomes the time 900 for file 3. Skipping empty parts matters for rows without
        // times, as splitting an empty string would otherwise add an entry for ID 0.
        for (const QString &pair : added.split(QLatin1Char(','), Qt::SkipEmptyParts))
            addedTimes.insert(pair.section(QLatin1Char('='), 0, 0).toUInt(), pair.section(QLatin1Char('='), 1).toDouble());
        int asked = 0;
        // Stands in for the lookup of the recent version and counts its calls. An ID that is not
        // in `versions` gets a default-constructed CDBVersion.
        const CFileSearch::RecentVersion recent = [&](const CDBFile &file) {
            ++asked;
            return versions.value(file.getID());
        };
        QString unknownKey;
        // The order is checked below for a false result as well, because sort() also has to leave
        // a defined order when it meets an unknown key.
        QCOMPARE(CFileSearch::sort(&list, sortBy, recent, addedTimes, &unknownKey), unknown.isEmpty());
        QCOMPARE(unknownKey, unknown);
        QCOMPARE(filesearchNames(list), order);
        // Recent versions only for the keys that compare them, once per row.
        const bool needsVersions = sortBy.contains("size") || sortBy.contains("!size") || sortBy.contains("modified");
        // `versions` holds files only, so for the mixed rows the limit is 4 calls although there
        // are 6 rows. Fetching inside the comparison, or fetching for folders as well, would go
        // past it.
        QVERIFY(needsVersions ? asked > 0 && asked <= versions.size() : asked == 0);
    }

    void nameOrderWhateverTheLocale_data()
    {
        QTest::addColumn<QLocale>("locale");
        // What a daemon usually gets: C or C.UTF-8.
        QTest::newRow("C") << QLocale::c();
        QTest::newRow("C.UTF-8") << QLocale(QStringLiteral("C.UTF-8"));
        QTest::newRow("POSIX") << QLocale(QStringLiteral("POSIX"));
        QTest::newRow("German") << QLocale(QLocale::German, QLocale::Germany);
        QTest::newRow("US English") << QLocale(QLocale::English, QLocale::UnitedStates);
    }

    // Numbers by value and case ignored under any process locale: the C
    // locale's byte order would put Banana first and file10 before file2.
    void nameOrderWhateverTheLocale()
    {
        QFETCH(QLocale, locale);
        QLocale::setDefault(locale);
        // Holds a name that is the start of another (a, apple), a capital between small letters
        // (apple, Banana, bob) and two numbers of different length.
        const QStringList specs{"F file10 1 1 1", "F locked 1 1 1", "F Banana 1 1 1", "F a 1 1 1", "F file2 1 1 1",
            "F bob 1 1 1", "F apple 1 1 1"};
        QHash<unsigned int, CDBVersion> versions;
        QList<CDBFile> list = filesearchRows(specs, &versions);
        QString unknownKey;
        // Gets an empty callback and no added times, as sorting by name has to manage without
        // either.
        const bool sorted = CFileSearch::sort(&list, {"name"}, CFileSearch::RecentVersion(), {}, &unknownKey);
        // Put back before the checks, because a failing QVERIFY or QCOMPARE leaves the function at
        // once and the next slots would run under the wrong locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(sorted);
        QCOMPARE(filesearchNames(list), (QStringList{"a", "apple", "Banana", "bob", "file2", "file10", "locked"}));
    }

    void needsAddedTimes()
    {
        QVERIFY(CFileSearch::needsAddedTimes({"name", "added"}));
        QVERIFY(CFileSearch::needsAddedTimes({"!added"}));
        // Only the exact words "added" and "!added" count: a capital letter or a second "!" makes
        // it a different key.
        QVERIFY(!CFileSearch::needsAddedTimes({"name", "Added", "!!added"}));
        QVERIFY(!CFileSearch::needsAddedTimes({}));
    }

    void page_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QList<uint>>("ids");

        QTest::newRow("everything") << 0 << -1 << QList<uint>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        // IDs equal position + 1, so start 10 begins with ID 11, and only two of the five
        // requested rows are left.
        QTest::newRow("10/5 of 12") << 10 << 5 << QList<uint>{11, 12};
        QTest::newRow("middle") << 5 << 3 << QList<uint>{6, 7, 8};
        QTest::newRow("start 20") << 20 << -1 << QList<uint>();
        QTest::newRow("start at the end") << 12 << 5 << QList<uint>();
        QTest::newRow("limit 0") << 0 << 0 << QList<uint>();
        QTest::newRow("limit past the end") << 11 << 100 << QList<uint>{12};
        // Every negative limit means no limit, not just -1.
        QTest::newRow("any negative limit") << 9 << -7 << QList<uint>{10, 11, 12};
        // The window is placed before it is cut: start -3 with limit 5 covers the positions -3 to
        // 1, of which only 0 and 1 exist. So the limit is used up partly by positions before the
        // list.
        QTest::newRow("negative start shortens") << -3 << 5 << QList<uint>{1, 2};
        // Without a limit the window has no end, so a negative start takes nothing away.
        QTest::newRow("negative start, no limit") << -3 << -1 << QList<uint>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        QTest::newRow("negative start eats the limit") << -5 << 5 << QList<uint>();
        QTest::newRow("negative start beyond the limit") << -10 << 5 << QList<uint>();
        // The smallest int has no positive counterpart, so code that negates the start would
        // overflow here.
        QTest::newRow("most negative start") << std::numeric_limits<int>::min() << 3 << QList<uint>();
    }

    void page()
    {
        QFETCH(int, start);
        QFETCH(int, limit);
        QFETCH(QList<uint>, ids);
        QList<CDBFile> rows;
        for (uint id = 1; id <= 12; ++id) {
            CDBFile row;
            row.setID(id);
            rows << row;
        }
        QList<uint> got;
        for (const CDBFile &row : CFileSearch::page(rows, start, limit))
            got << row.getID();
        QCOMPARE(got, ids);
    }

    // ---- findFiles over HTTP ------------------------------------------

    void init()
    {
        // Runs before every slot and every table row. The plain rules need no database, so they
        // skip the costly setup. A new slot that uses the fixture or the client must have a name
        // that starts with findFiles, or these members are null.
        if (!QByteArray(QTest::currentTestFunction()).startsWith("findFiles"))
            return;
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Docs = m_Fixture->addSpace(QStringLiteral("Docs"));
        m_Team = m_Fixture->addSpace(QStringLiteral("Team"));
        // The third Space is archived, to check that a search leaves it out unless the request
        // names it.
        CSpaceFixture::SpaceOptions archived;
        archived.name = QStringLiteral("Old");
        archived.phase = CSpace::P_ARCHIVED;
        const QSharedPointer<CSpace> old = m_Fixture->addSpace(archived);
        QVERIFY(m_Docs && m_Team && old);
        m_ArchivedID = old->getSpaceID();
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), docs()));
        // The fixture's user logged in, so that the session check passes.
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        // Created after the login above, as the next line expects it to have a session already.
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        // The cache is reached through instance() and is not part of the fixture, so it is
        // squeezed here as well as in cleanup() to keep items of one test from the next.
        CGuiItemCache::instance()->squeeze(0);
    }

    void cleanup()
    {
        // Taken down in reverse: the client first, then the login, the builder and the Spaces, and
        // the fixture last, since the builder was given its database. It also runs after the plain
        // slots, where resetting the empty pointers does nothing.
        m_Client.reset();
        CRegServer::instance()->setCurrentLoginID(0);
        m_Tree.reset();
        m_Docs.clear();
        m_Team.clear();
        m_Fixture.reset();
        CGuiItemCache::instance()->squeeze(0);
    }

    void findFiles_data()
    {
        // Either JSON or a query string. {docs}, {team} and {old} are placeholders, because the
        // table is filled before the Spaces and their IDs exist.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("files");
        // All matches before paging, so it can be larger than the number of names in `files`.
        QTest::addColumn<int>("total");

        // The root entries of Docs and Team together, sorted by name, which is the default order.
        // The trashed gone.txt belongs here, while hidden.txt, the contents of Reports and the
        // archived Space do not.
        const QStringList rootByName{"50%.txt", "500.txt", "a_b.txt", "apple.txt", "axb.txt", "Banana.txt",
            "both.txt", "commented.txt", "expired.txt", "file2.txt", "file10.txt", "gone.txt", "name.txt",
            "published.txt", "Reports", "team.txt", "version.txt", "Zeta"};
        QTest::newRow("no parameters") << QByteArray("{}") << QString() << rootByName << rootByName.size();
        QTest::newRow("GET without parameters") << QByteArray() << QString() << rootByName << rootByName.size();
        QTest::newRow("archived Space asked for") << QByteArray("{\"spaceIds\": [{old}]}") << QString()
                                                  << QStringList{"old.txt"} << 1;
        // A Space ID that does not exist gives an empty result and not an error.
        QTest::newRow("unknown Space") << QByteArray("{\"spaceIds\": [9999]}") << QString() << QStringList() << 0;
        QTest::newRow("one Space") << QByteArray("{\"spaceIds\": [{team}]}") << QString() << QStringList{"team.txt"}
                                   << 1;
        QTest::newRow("directory") << QByteArray("{\"filters\": [\"directory\"]}") << QString()
                                   << QStringList{"Reports", "Zeta"} << 2;
        QTest::newRow("directory, recursive") << QByteArray("{\"filters\": [\"directory\"], \"recursive\": true}")
                                              << QString() << QStringList{"Reports", "sub", "Zeta"} << 3;
        // The path limits the search to what lies below it: Reports itself is not listed, and sub
        // is dropped as a folder.
        QTest::newRow("!directory below a folder")
            << QByteArray("{\"filters\": [\"!directory\"], \"path\": \"/Reports\", \"recursive\": true}") << QString()
            << QStringList{"deep.txt", "q1.pdf"} << 2;
        QTest::newRow("not recursive below a folder") << QByteArray("{\"path\": \"/Reports\"}") << QString()
                                                      << QStringList{"q1.pdf", "sub"} << 2;
        QTest::newRow("directory and !directory")
            << QByteArray("{\"filters\": [\"directory\", \"!directory\"]}") << QString() << QStringList() << 0;
        QTest::newRow("trashed") << QByteArray("{\"filters\": [\"trashed\"]}") << QString()
                                 << QStringList{"gone.txt"} << 1;
        // gone.txt contains an "o" too, so only the filter can keep it out.
        QTest::newRow("!trashed") << QByteArray("{\"filters\": [\"!trashed\"], \"search\": \"o\"}") << QString()
                                  << QStringList{"both.txt", "commented.txt", "Reports", "version.txt"} << 4;
        QTest::newRow("conflicted") << QByteArray("{\"filters\": [\"conflicted\"]}") << QString()
                                    << QStringList{"both.txt", "name.txt", "version.txt"} << 3;
        QTest::newRow("published, not expired") << QByteArray("{\"filters\": [\"published\"]}") << QString()
                                                   << QStringList{"published.txt"} << 1;
        // A join with the comments finds this file twice, but it has to be listed and counted
        // once. apple.txt is missing because its only comment is deleted.
        QTest::newRow("commented: two comments, one row")
            << QByteArray("{\"filters\": [\"commented\"]}") << QString() << QStringList{"commented.txt"} << 1;
        QTest::newRow("published and commented")
            << QByteArray("{\"filters\": [\"published\", \"commented\"]}") << "21 " + kFilesearchOnlyOne
            << QStringList() << 0;
        QTest::newRow("published twice") << QByteArray("{\"filters\": [\"published\", \"published\"]}")
                                         << "21 " + kFilesearchOnlyOne << QStringList() << 0;
        QTest::newRow("Directory") << QByteArray("{\"filters\": [\"Directory\"]}")
                                   << "21 Invalid filter: 'Directory'" << QStringList() << 0;
        QTest::newRow("!published") << QByteArray("{\"filters\": [\"!published\"]}")
                                    << "21 Invalid filter: '!published'" << QStringList() << 0;
        QTest::newRow("empty filter") << QByteArray("{\"filters\": [\"\"]}") << "21 Invalid filter: ''"
                                      << QStringList() << 0;
        // Twelve root names contain an "e"; the paging rows below use the same search and so the
        // same total.
        QTest::newRow("isDir, name") << QByteArray("{\"sortBy\": [\"isDir\", \"name\"], \"search\": \"e\"}")
                                     << QString()
                                     << QStringList{"Reports", "Zeta", "apple.txt", "commented.txt", "expired.txt",
                                            "file2.txt", "file10.txt", "gone.txt", "name.txt", "published.txt",
                                            "team.txt", "version.txt"}
                                     << 12;
        QTest::newRow("!isDir, name") << QByteArray("{\"sortBy\": [\"!isDir\", \"name\"], \"search\": \"e\"}")
                                      << QString()
                                      << QStringList{"apple.txt", "commented.txt", "expired.txt", "file2.txt",
                                             "file10.txt", "gone.txt", "name.txt", "published.txt", "team.txt",
                                             "version.txt", "Reports", "Zeta"}
                                      << 12;
        QTest::newRow("file2 before file10") << QByteArray("{\"search\": \"file\"}") << QString()
                                             << QStringList{"file2.txt", "file10.txt"} << 2;
        // q1.pdf has 500 bytes and deep.txt 50; the folder sub has no version and comes last.
        QTest::newRow("!size, folders last")
            << QByteArray("{\"sortBy\": [\"!size\"], \"path\": \"/Reports\", \"recursive\": true}") << QString()
            << QStringList{"q1.pdf", "deep.txt", "sub"} << 3;
        QTest::newRow("!added newest first")
            << QByteArray("{\"sortBy\": [\"!added\"], \"search\": \"file\"}") << QString()
            << QStringList{"file10.txt", "file2.txt"} << 2;
        QTest::newRow("added oldest first") << QByteArray("{\"sortBy\": [\"added\"], \"search\": \"file\"}")
                                            << QString() << QStringList{"file2.txt", "file10.txt"} << 2;
        // Two files match, so they are compared, the key is met, and the failed sort becomes an
        // error reply without a list.
        QTest::newRow("unknown key on two files")
            << QByteArray("{\"sortBy\": [\"colour\"], \"search\": \"file\"}")
            << "21 Invalid sortBy parameter: 'colour'" << QStringList() << 0;
        // The same unknown key is accepted here, because the search leaves a single row and
        // nothing is compared.
        QTest::newRow("unknown key on one file") << QByteArray("{\"sortBy\": [\"!colour\"], \"search\": \"file2\"}")
                                                 << QString() << QStringList{"file2.txt"} << 1;
        QTest::newRow("unknown key behind distinct names")
            << QByteArray("{\"sortBy\": [\"name\", \"colour\"], \"search\": \"file\"}") << QString()
            << QStringList{"file2.txt", "file10.txt"} << 2;
        // An empty list is not the same as no sortBy: the default order by name does not apply,
        // and the query puts file10 before file2 by comparing characters.
        QTest::newRow("no sort keys: query order") << QByteArray("{\"sortBy\": [], \"search\": \"file\"}")
                                                   << QString() << QStringList{"file10.txt", "file2.txt"} << 2;
        // In an SQL LIKE pattern "_" matches any character, so an unescaped search would also find
        // axb.txt.
        QTest::newRow("search a_b literally") << QByteArray("{\"search\": \"a_b\"}") << QString()
                                              << QStringList{"a_b.txt"} << 1;
        // As a LIKE pattern the percent sign would match any text and so find 500.txt as well.
        QTest::newRow("search 50% literally") << QByteArray("{\"search\": \"50%\"}") << QString()
                                              << QStringList{"50%.txt"} << 1;
        QTest::newRow("search ignores case") << QByteArray("{\"search\": \"BANANA\"}") << QString()
                                             << QStringList{"Banana.txt"} << 1;
        // By name the twelve matches end with version.txt and Zeta at the positions 10 and 11. The
        // total stays 12 although two rows are returned.
        QTest::newRow("paging 10/5 of 12") << QByteArray("{\"start\": 10, \"limit\": 5, \"search\": \"e\"}")
                                           << QString() << QStringList{"version.txt", "Zeta"} << 12;
        QTest::newRow("paging 20 of 12") << QByteArray("{\"start\": 20, \"search\": \"e\"}") << QString()
                                         << QStringList() << 12;
        // Start -2 with limit 4 covers the positions -2 to 1, so two names are returned instead of
        // four.
        QTest::newRow("paging negative start")
            << QByteArray("{\"start\": -2, \"limit\": 4, \"search\": \"e\"}") << QString()
            << QStringList{"apple.txt", "commented.txt"} << 12;
        // In a query string the lists are separated by commas, and "!" works as it does in JSON.
        // Both Spaces are asked, but only Docs has folders.
        QTest::newRow("query lists") << QByteArray("filters=directory,!trashed&sortBy=!name&spaceIds={docs},{team}")
                                     << QString() << QStringList{"Zeta", "Reports"} << 2;
        QTest::newRow("query paging") << QByteArray("search=e&start=10&limit=5") << QString()
                                      << QStringList{"version.txt", "Zeta"} << 12;
        QTest::newRow("query error") << QByteArray("filters=published,commented") << "21 " + kFilesearchOnlyOne
                                     << QStringList() << 0;
    }

    void findFiles()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, error);
        QFETCH(QStringList, files);
        QFETCH(int, total);
        m_Docs->setEnabled(true);
        // Docs: the root entries below, /Reports/q1.pdf (500 bytes),
        // /Reports/sub/deep.txt (50); Team: /team.txt; Old (archived): /old.txt.
        QVERIFY(m_Tree->folder(QStringLiteral("/Reports")));
        // The sizes of 500 and 50 bytes decide the "!size" row; the folder between them has none.
        QVERIFY(file(QStringLiteral("/Reports/q1.pdf"), 500));
        QVERIFY(m_Tree->folder(QStringLiteral("/Reports/sub")));
        QVERIFY(file(QStringLiteral("/Reports/sub/deep.txt"), 50));
        QVERIFY(m_Tree->folder(QStringLiteral("/Zeta")));
        // file10 was added later than file2 (its oldest version counts).
        QVERIFY(file(QStringLiteral("/file10.txt"), 10, 2000.0, 0, 2));
        // Added earlier but listed after file10 in text order, so sorting by "added" and keeping
        // the query order give different results.
        QVERIFY(file(QStringLiteral("/file2.txt"), 2, 1000.0));
        // axb.txt and 500.txt are there as decoys for the searches that contain "_" and "%".
        for (const char *name : {"/apple.txt", "/Banana.txt", "/a_b.txt", "/axb.txt", "/50%.txt", "/500.txt",
                 "/published.txt", "/expired.txt", "/commented.txt"})
            QVERIFY(file(QString::fromLatin1(name), 1));
        QVERIFY(file(QStringLiteral("/gone.txt"), 1, 0, CDBFileFlag::Trashed));
        QVERIFY(file(QStringLiteral("/name.txt"), 1, 0, CDBFileFlag::NameConflict));
        QVERIFY(file(QStringLiteral("/version.txt"), 1, 0, CDBFileFlag::VersionConflict));
        QVERIFY(file(QStringLiteral("/both.txt"), 1, 0, CDBFileFlag::NameConflict | CDBFileFlag::VersionConflict));
        CSpaceTreeOptions invisible;
        // Sets the whole column to 0, so the file lacks the Visible bit. Its name is in none of
        // the expected lists.
        invisible.fileColumns.insert(QStringLiteral("Flags"), 0u);
        QVERIFY(m_Tree->file(QStringLiteral("/hidden.txt"), "h", invisible));
        QVERIFY(publish(QStringLiteral("/published.txt"), 0.0));
        QVERIFY(publish(QStringLiteral("/expired.txt"), 1000.0));
        // Two comments on one file on purpose, so that a search which returns one row per comment
        // is noticed.
        QVERIFY(comment(QStringLiteral("/commented.txt"), 0));
        QVERIFY(comment(QStringLiteral("/commented.txt"), 0));
        // A deleted comment does not count.
        QVERIFY(comment(QStringLiteral("/apple.txt"), 7));
        // Global IDs of their own: each builder counts from 1.
        CSpaceTreeOptions teamFile;
        teamFile.fileColumns.insert(QStringLiteral("GlobalID"), QByteArray("filesearch-team"));
        CSpaceTreeBuilder team(m_Fixture->db(), m_Team->getSpaceID());
        QVERIFY(team.file(QStringLiteral("/team.txt"), "t", teamFile));
        CSpaceTreeOptions oldFile;
        oldFile.fileColumns.insert(QStringLiteral("GlobalID"), QByteArray("filesearch-old"));
        CSpaceTreeBuilder old(m_Fixture->db(), m_ArchivedID);
        QVERIFY(old.file(QStringLiteral("/old.txt"), "o", oldFile));

        // The IDs are known only now, after init(). A request without placeholders goes out
        // unchanged.
        request.replace("{docs}", QByteArray::number(docs()));
        request.replace("{team}", QByteArray::number(m_Team->getSpaceID()));
        request.replace("{old}", QByteArray::number(m_ArchivedID));
        const CApiTestReply reply = search(request);
        QVERIFY(reply.received);
        // Compared before the early return, so an unexpected error shows its number and message
        // instead of a mismatch in the names.
        QCOMPARE(errorOf(reply), error);
        if (!error.isEmpty())
            return;
        QCOMPARE(reply.status, 200);
        // Compares the whole key list, so a further key in the reply would fail the test too.
        QCOMPARE(reply.map().keys(), (QStringList{"files", "totalFiles"}));
        QCOMPARE(names(reply), files);
        QCOMPARE(reply.map().value(QStringLiteral("totalFiles")).toInt(), total);
    }

    // Equal sort keys keep the query's order: folder path, then name.
    void findFilesKeepsTheQueryOrderForEqualKeys()
    {
        // Created in a different order than the expected one, so a result in order of insertion or
        // of ID would fail.
        QVERIFY(m_Tree->folder(QStringLiteral("/b")));
        // All four files have 5 bytes, so the size key never decides and only the order of the
        // query is left.
        QVERIFY(file(QStringLiteral("/b/same.txt"), 5));
        QVERIFY(file(QStringLiteral("/c.txt"), 5));
        QVERIFY(m_Tree->folder(QStringLiteral("/a")));
        QVERIFY(file(QStringLiteral("/a/same.txt"), 5));
        QVERIFY(file(QStringLiteral("/a.txt"), 5));
        const CApiTestReply reply
            = search("{\"sortBy\": [\"size\"], \"recursive\": true, \"filters\": [\"!directory\"]}");
        QCOMPARE(errorOf(reply), QString());
        QList<uint> ids;
        // Compared by ID, because two of the files have the same name, same.txt.
        for (const QVariant &f : reply.map().value(QStringLiteral("files")).toList())
            ids << f.toMap().value(QStringLiteral("id")).toUInt();
        // The root folder comes first with a.txt and c.txt, then /a, then /b. Sorting by full path
        // would put /a/same.txt before /c.txt.
        const QList<uint> wanted{m_Tree->fileID(QStringLiteral("/a.txt")), m_Tree->fileID(QStringLiteral("/c.txt")),
            m_Tree->fileID(QStringLiteral("/a/same.txt")), m_Tree->fileID(QStringLiteral("/b/same.txt"))};
        QCOMPARE(ids, wanted);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the code that moc generates for it has to
// be included here, after the class.
KM_TEST_MAIN(TestFileSearch)
#include "tst_filesearch.moc"
