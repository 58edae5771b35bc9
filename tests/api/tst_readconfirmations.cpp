/*
 * Checks getReadConfirmations and sendReadConfirmation by calling them over HTTP and comparing the
 * replies with a model kept in memory. The init slot builds a new fixture for each test; addFile
 * and confirm write to the database and to m_Versions or m_Times at once, and expected computes
 * from these two what a listing should return. Listings pass through normalised before they are
 * compared. The confirming tests also look at the table, the item cache and the change signal,
 * since these must agree. Rows that the listing must leave out are written to the database alone.
 */
#include <algorithm>
#include <memory>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "core/GuiItemCache.h"
#include "core/SpaceManager.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBVersion.h"
#include "core/SwitchBoard.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/DBEngineTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Must match no row, as the tests use it as an address ID, a file ID and a version ID that does
// not exist.
constexpr quint32 kReadConfUnknownID = 987654;

// One version of the test Space as the listing should show it.
struct ReadConfVersion
{
    quint32 fileID = 0;
    QString path;
    QString name;
    quint32 versionID = 0;
    quint32 versionNo = 0;
};

// The confirmations of the model: (version ID, user ID) -> time.
using ReadConfTimes = QMap<QPair<quint32, quint32>, double>;

} // namespace

// The read-confirmation functions over loopback with a real "api" session,
// on a Space of a real database with three members, a folder, files with
// several versions and stored confirmations. The expected listings come
// from the test's own model of versions × members, not from the query.
class TestReadConfirmations : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    QSharedPointer<CSpace> m_Space;
    // Local user, "bob", "carol": user ID -> address ID.
    QMap<quint32, quint32> m_Members;
    quint32 m_Me = 0;
    quint32 m_Bob = 0;
    quint32 m_Carol = 0;
    quint32 m_Docs = 0;
    QList<ReadConfVersion> m_Versions;
    ReadConfTimes m_Times;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    quint32 addMember(const QString &name)
    {
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member member = m_Fixture->addMember(spaceID(), options);
        m_Members.insert(member.userID, member.addressID);
        return member.userID;
    }

    // Versions are numbered from 1 upwards, and each is appended to the model in that order: a
    // call with 3 gives version numbers 1, 2 and 3 under one file ID. A file written straight
    // through the fixture stays unknown to the model.
    quint32 addFile(const QString &path, const QString &name, int versions)
    {
        const quint32 file = m_Fixture->db().addFile(spaceID(), path, name);
        for (int number = 1; number <= versions; ++number) {
            ReadConfVersion version;
            version.fileID = file;
            version.path = path;
            version.name = name;
            version.versionNo = quint32(number);
            version.versionID = m_Fixture->db().addVersion(spaceID(), file, version.versionNo);
            m_Versions << version;
        }
        return file;
    }

    // Looks only at the name, not the path, so file names have to be unique across the folders of
    // the model. Returns 0 when nothing matches.
    quint32 versionOf(const QString &name, quint32 number) const
    {
        for (const ReadConfVersion &version : m_Versions) {
            if (version.name == name && version.versionNo == number)
                return version.versionID;
        }
        return 0;
    }

    // Stores one confirmation in the table and in m_Times, so that the listing and the model start
    // from the same facts. The model is updated even when the insert gives no row ID, so callers
    // must check the result. The OpenTime of the version is left untouched.
    bool confirm(const QString &name, quint32 number, quint32 userID, double time)
    {
        const quint32 versionID = versionOf(name, number);
        const QByteArray globalID
            = sqlScalar(QStringLiteral("SELECT GlobalID FROM tbl_version WHERE ID = %1").arg(versionID)).toByteArray();
        // RemoteID is taken from the model size before the new entry goes in: the five calls in
        // init get 1 to 5. A repeated pair of version and user would not enlarge m_Times, and the
        // next call would reuse the number.
        const quint32 row = CDBFixture::insertRow(QStringLiteral("tbl_readconfirmation"),
            {{"SpaceID", spaceID()}, {"VersionID", versionID},
                {"FileID", sqlScalar(QStringLiteral("SELECT FileID FROM tbl_version WHERE ID = %1").arg(versionID))},
                {"UserID", userID}, {"RemoteID", m_Times.size() + 1}, {"ConfirmationTime", time},
                {"VersionGlobalID", globalID}, {"UserRegName", QStringLiteral("reader-%1").arg(userID)}});
        m_Times.insert(qMakePair(versionID, userID), time);
        return row != 0;
    }

    // What the listing should answer: every (version, member) pair of the
    // chosen versions, filtered, optionally reduced per member and file to
    // the highest version (with the count of its group), ordered by path,
    // name, version number and member.
    QVariantList expected(const QString &filter, bool onlyLatest, const QList<quint32> &users,
        const std::function<bool(const ReadConfVersion &)> &chosen) const
    {
        struct Row
        {
            ReadConfVersion version;
            quint32 userID;
            double time;
            // Stays 0 unless the rows are reduced, and 0 keeps totalConfirmations out of the view.
            int group;
        };
        QList<Row> rows;
        for (const ReadConfVersion &version : m_Versions) {
            if (!chosen(version))
                continue;
            for (const quint32 userID : users) {
                // A pair with no entry yields 0.0, which stands for not confirmed; a confirmation
                // stored with time 0 could not be told from a missing one.
                const double time = m_Times.value(qMakePair(version.versionID, userID), 0.0);
                if ((filter == QLatin1String("confirmed") && time == 0)
                    || (filter == QLatin1String("unconfirmed") && time != 0))
                    continue;
                rows << Row {version, userID, time, 0};
            }
        }
        // The filter has already been applied, so the highest version is chosen among the rows
        // that passed. With the data of init and the filter confirmed, the local user gets version
        // 2 of a.txt, although version 3 exists; with unconfirmed, Bob gets version 2, the one he
        // skipped.
        if (onlyLatest) {
            QList<Row> latest;
            for (const Row &row : rows) {
                auto same = std::find_if(latest.begin(), latest.end(), [&row](const Row &other) {
                    return other.userID == row.userID && other.version.fileID == row.version.fileID;
                });
                if (same == latest.end()) {
                    latest << row;
                    latest.last().group = 1;
                } else {
                    // The count is saved first because copying the row over the kept one also
                    // copies its group of 0. For Bob and a.txt, version 1 opens the group with 1;
                    // version 3 then replaces it and the count is set to 2.
                    const int group = same->group + 1;
                    if (row.version.versionNo > same->version.versionNo)
                        *same = row;
                    same->group = group;
                }
            }
            rows = latest;
        }
        // The four keys decide between any two rows, as a version and a member occur together only
        // once, so the result does not depend on how std::sort treats equal rows. The model starts
        // with a.txt, b.txt and c.txt in this order, but c.txt comes out first: its path / sorts
        // before /Docs/ and /Docs/Sub/.
        std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
            if (a.version.path != b.version.path)
                return a.version.path < b.version.path;
            if (a.version.name != b.version.name)
                return a.version.name < b.version.name;
            if (a.version.versionNo != b.version.versionNo)
                return a.version.versionNo < b.version.versionNo;
            return a.userID < b.userID;
        });
        QVariantList views;
        for (const Row &row : rows) {
            QVariantMap view {{QStringLiteral("addressId"), m_Members.value(row.userID)},
                {QStringLiteral("confirmed"), row.time != 0}, {QStringLiteral("fileId"), row.version.fileID},
                {QStringLiteral("name"), row.version.name}, {QStringLiteral("path"), row.version.path},
                {QStringLiteral("time"), row.time}, {QStringLiteral("versionId"), row.version.versionID},
                {QStringLiteral("versionNo"), row.version.versionNo}};
            if (row.group != 0)
                view.insert(QStringLiteral("totalConfirmations"), row.group);
            views << view;
        }
        return views;
    }

    QVariantList expected(const QString &filter, bool onlyLatest) const
    {
        return expected(filter, onlyLatest, m_Members.keys(), [](const ReadConfVersion &) { return true; });
    }

    // Numbers as the JSON reader delivers them differ in type only.
    static QVariantList normalised(const QVariantList &views)
    {
        QVariantList result;
        for (const QVariant &element : views) {
            QVariantMap view = element.toMap();
            for (auto it = view.begin(); it != view.end(); ++it) {
                // The model holds quint32 and int values where parsed JSON may hold doubles, so
                // values that are neither booleans nor strings become doubles on both sides. A
                // double holds every quint32 exactly, so distinct IDs stay distinct.
                if (it.value().type() != QVariant::Bool && it.value().type() != QVariant::String)
                    it.value() = it.value().toDouble();
            }
            result << view;
        }
        return result;
    }

    // Adds the ID of the current m_Space unless the caller names one.
    CApiTestReply list(const QVariantMap &parameters) const
    {
        QVariantMap all = parameters;
        if (!all.contains(QStringLiteral("spaceId")))
            all.insert(QStringLiteral("spaceId"), spaceID());
        return m_Client->postJson(QStringLiteral("getReadConfirmations"), all);
    }

    // Joins code and message with a blank, such as 40 Unknown Space: 4711, so one comparison
    // checks both; without an error the string is empty.
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    static double openTime(quint32 versionID)
    {
        return sqlScalar(QStringLiteral("SELECT OpenTime FROM tbl_version WHERE ID = %1").arg(versionID)).toDouble();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Team");
        options.flags = CSpace::SF_ReadConfirmations;
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        // QtTest runs all test functions on one object, so the model still holds the entries of
        // the test before. m_Space is replaced too, which undoes the switch to another Space made
        // in sendReadConfirmation.
        m_Members.clear();
        m_Me = m_Fixture->localMember(spaceID()).userID;
        m_Members.insert(m_Me, m_Fixture->localMember(spaceID()).addressID);
        m_Bob = addMember(QStringLiteral("bob"));
        m_Carol = addMember(QStringLiteral("carol"));
        QVERIFY(m_Me != 0 && m_Bob != 0 && m_Carol != 0);
        m_Versions.clear();
        m_Times.clear();
        m_Docs = m_Fixture->db().addFolder(spaceID(), QStringLiteral("/"), QStringLiteral("Docs"));
        QVERIFY(m_Fixture->db().addFolder(spaceID(), QStringLiteral("/Docs/"), QStringLiteral("Sub")) != 0);
        // These calls make six versions: three of a.txt, two of b.txt and one of c.txt. With three
        // members that is 18 pairs, a number the paging test relies on.
        QVERIFY(addFile(QStringLiteral("/Docs/"), QStringLiteral("a.txt"), 3) != 0);
        QVERIFY(addFile(QStringLiteral("/Docs/Sub/"), QStringLiteral("b.txt"), 2) != 0);
        QVERIFY(addFile(QStringLiteral("/"), QStringLiteral("c.txt"), 1) != 0);
        // Neither a trashed file nor a deleted version is ever listed.
        const quint32 trashed = m_Fixture->db().addFile(spaceID(), QStringLiteral("/"), QStringLiteral("gone.txt"),
            {{"Flags", 6}});
        QVERIFY(m_Fixture->db().addVersion(spaceID(), trashed, 1) != 0);
        // c.txt was added last, so the last model entry carries its file ID. Its deleted version
        // gets number 2, above the live version 1, so a query that failed to skip it could pick it
        // as the latest.
        const quint32 cFile = m_Versions.last().fileID;
        QVERIFY(m_Fixture->db().addVersion(spaceID(), cFile, 2, {{"Flags", 1}, {"DeleterID", 1}, {"DeleteTime", 5000.0}})
            != 0);
        // Five of the 18 pairs are confirmed and 13 are not. Bob leaves out version 2 of a.txt,
        // and Carol confirms only the older version of b.txt, so for her the latest confirmed
        // version and the latest version differ.
        QVERIFY(confirm(QStringLiteral("a.txt"), 1, m_Bob, 1100.0));
        QVERIFY(confirm(QStringLiteral("a.txt"), 3, m_Bob, 1300.0));
        QVERIFY(confirm(QStringLiteral("a.txt"), 2, m_Me, 1200.0));
        QVERIFY(confirm(QStringLiteral("b.txt"), 1, m_Carol, 2100.0));
        QVERIFY(confirm(QStringLiteral("c.txt"), 1, m_Carol, 3100.0));
    }

    // The cache is emptied first, while the fixture can still name its Spaces. Client and Space
    // are released before the fixture, and the clock that init created before everything else goes
    // last.
    void cleanup()
    {
        // The next test's rows get the same IDs.
        if (m_Fixture && CGuiItemCache::instance()) {
            for (const quint32 id : m_Fixture->manager()->getAllSpaceIDs())
                CGuiItemCache::instance()->invalidateSpace(id);
        }
        m_Client.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
    }

    // ---- Listing ---------------------------------------------------------------

    void filterAndLatest_data()
    {
        // An invalid QVariant means that the parameter is not sent at all, so the twelve rows,
        // four filters by three values of onlyLatest, also cover the defaults.
        QTest::addColumn<QVariant>("filter");
        QTest::addColumn<QVariant>("onlyLatest");
        for (const QVariant &filter : {QVariant(), QVariant(QStringLiteral("confirmed")),
                 QVariant(QStringLiteral("unconfirmed")), QVariant(QStringLiteral("all"))}) {
            for (const QVariant &latest : {QVariant(), QVariant(true), QVariant(false)}) {
                QTest::addRow("filter %s, onlyLatest %s",
                    filter.isValid() ? qPrintable(filter.toString()) : "absent",
                    latest.isValid() ? (latest.toBool() ? "true" : "false") : "absent")
                    << filter << latest;
            }
        }
    }

    void filterAndLatest()
    {
        QFETCH(QVariant, filter);
        QFETCH(QVariant, onlyLatest);
        QVariantMap parameters;
        if (filter.isValid())
            parameters.insert(QStringLiteral("filter"), filter);
        if (onlyLatest.isValid())
            parameters.insert(QStringLiteral("onlyLatest"), onlyLatest);
        const CApiTestReply reply = list(parameters);
        QVERIFY2(reply.status == 200, reply.body.constData());
        // An absent filter has to act as confirmed, and an absent onlyLatest as true. With both
        // absent the data gives four rows: Bob with version 3 and the local user with version 2 of
        // a.txt, Carol with version 1 of b.txt and of c.txt.
        const QVariantList views
            = expected(filter.isValid() ? filter.toString() : QStringLiteral("confirmed"),
                !onlyLatest.isValid() || onlyLatest.toBool());
        // Two empty lists would compare equal and prove nothing.
        QVERIFY(!views.isEmpty());
        QCOMPARE(normalised(reply.map().value(QStringLiteral("confirmations")).toList()), normalised(views));
        QCOMPARE(reply.map().value(QStringLiteral("totalConfirmations")).toInt(), views.size());
    }

    void onlyLatestCountsTheGroup()
    {
        // Bob confirmed versions 1 and 3 of a.txt: one row, version 3, for
        // a group of two.
        const CApiTestReply reply = list({{QStringLiteral("addressId"), m_Members.value(m_Bob)}});
        QCOMPARE(reply.status, 200);
        const QVariantList views = reply.map().value(QStringLiteral("confirmations")).toList();
        QCOMPARE(views.size(), 1);
        QCOMPARE(views.first().toMap().value(QStringLiteral("versionNo")).toUInt(), 3u);
        QCOMPARE(views.first().toMap().value(QStringLiteral("totalConfirmations")).toInt(), 2);
        // Not reduced, the rows carry no count.
        const CApiTestReply all
            = list({{QStringLiteral("addressId"), m_Members.value(m_Bob)}, {QStringLiteral("onlyLatest"), false}});
        const QVariantList rows = all.map().value(QStringLiteral("confirmations")).toList();
        QCOMPARE(rows.size(), 2);
        for (const QVariant &row : rows)
            QVERIFY(!row.toMap().contains(QStringLiteral("totalConfirmations")));
    }

    void badFilterWord_data()
    {
        // The match is exact, including letter case. An empty word is refused as well, unlike an
        // absent filter, which falls back to confirmed.
        QTest::addColumn<QString>("filter");
        QTest::newRow("other word") << QStringLiteral("read");
        QTest::newRow("capital") << QStringLiteral("All");
        QTest::newRow("empty") << QString();
    }

    void badFilterWord()
    {
        QFETCH(QString, filter);
        const CApiTestReply reply = list({{QStringLiteral("filter"), filter}});
        QCOMPARE(errorOf(reply), QStringLiteral("21 Filter must be one of confirmed, unconfirmed, all"));
    }

    void member_data()
    {
        // An index and not a user ID, because QtTest calls the data function before init has
        // created the members.
        QTest::addColumn<int>("who");
        QTest::newRow("local user") << 0;
        QTest::newRow("bob") << 1;
        QTest::newRow("carol") << 2;
    }

    void member()
    {
        QFETCH(int, who);
        const quint32 userID = QList<quint32> {m_Me, m_Bob, m_Carol}.at(who);
        const CApiTestReply reply = list({{QStringLiteral("addressId"), m_Members.value(userID)},
            {QStringLiteral("filter"), QStringLiteral("all")}, {QStringLiteral("onlyLatest"), false}});
        QCOMPARE(reply.status, 200);
        const QVariantList views
            = expected(QStringLiteral("all"), false, {userID}, [](const ReadConfVersion &) { return true; });
        QCOMPARE(normalised(reply.map().value(QStringLiteral("confirmations")).toList()), normalised(views));
    }

    void unknownMember()
    {
        // An unknown address is refused with an error, whereas an unknown fileId in location gives
        // an empty list with status 200.
        const CApiTestReply reply = list({{QStringLiteral("addressId"), kReadConfUnknownID}});
        QCOMPARE(errorOf(reply), QStringLiteral("42 Invalid Parameter: 'addressId' = %1").arg(kReadConfUnknownID));
    }

    void location_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("names");
        // The folder row covers subfolders: b.txt lies in /Docs/Sub/ and is still expected. It
        // gives 3 + 2 versions by 3 members, 15 rows, and the file row gives 6.
        QTest::newRow("folder") << QStringLiteral("Docs") << QStringList {QStringLiteral("a.txt"), QStringLiteral("b.txt")};
        QTest::newRow("file") << QStringLiteral("b.txt") << QStringList {QStringLiteral("b.txt")};
        QTest::newRow("unknown ID") << QString() << QStringList();
    }

    void location()
    {
        QFETCH(QString, target);
        QFETCH(QStringList, names);
        quint32 fileId = kReadConfUnknownID;
        if (target == QLatin1String("Docs")) {
            fileId = m_Docs;
        } else if (!target.isEmpty()) {
            for (const ReadConfVersion &version : qAsConst(m_Versions)) {
                if (version.name == target)
                    fileId = version.fileID;
            }
        }
        const CApiTestReply reply = list({{QStringLiteral("fileId"), fileId},
            {QStringLiteral("filter"), QStringLiteral("all")}, {QStringLiteral("onlyLatest"), false}});
        QCOMPARE(reply.status, 200);
        const QVariantList views = expected(QStringLiteral("all"), false, m_Members.keys(),
            [&names](const ReadConfVersion &version) { return names.contains(version.name); });
        QCOMPARE(normalised(reply.map().value(QStringLiteral("confirmations")).toList()), normalised(views));
        QCOMPARE(reply.map().value(QStringLiteral("totalConfirmations")).toInt(), views.size());
    }

    void paging_data()
    {
        QTest::addColumn<QVariant>("start");
        QTest::addColumn<QVariant>("limit");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("count");
        // Six versions of three members: 18 rows.
        QTest::newRow("start 10, limit 5") << QVariant(10) << QVariant(5) << 10 << 5;
        // A limit of 0 means no rows, not an unlimited page, and a negative limit does the same.
        QTest::newRow("limit 0") << QVariant() << QVariant(0) << 0 << 0;
        QTest::newRow("limit only") << QVariant() << QVariant(4) << 0 << 4;
        QTest::newRow("start only") << QVariant(15) << QVariant() << 15 << 3;
        QTest::newRow("start beyond the end") << QVariant(40) << QVariant(5) << 18 << 0;
        // A negative start counts as 0, so the page is the first two rows.
        QTest::newRow("negative start") << QVariant(-3) << QVariant(2) << 0 << 2;
        QTest::newRow("negative limit") << QVariant() << QVariant(-1) << 0 << 0;
    }

    void paging()
    {
        QFETCH(QVariant, start);
        QFETCH(QVariant, limit);
        QFETCH(int, first);
        QFETCH(int, count);
        QVariantMap parameters {{QStringLiteral("filter"), QStringLiteral("all")}, {QStringLiteral("onlyLatest"), false}};
        if (start.isValid())
            parameters.insert(QStringLiteral("start"), start);
        if (limit.isValid())
            parameters.insert(QStringLiteral("limit"), limit);
        const CApiTestReply reply = list(parameters);
        QCOMPARE(reply.status, 200);
        const QVariantList all = expected(QStringLiteral("all"), false);
        QCOMPARE(all.size(), 18);
        QCOMPARE(normalised(reply.map().value(QStringLiteral("confirmations")).toList()),
            normalised(all.mid(first, count)));
        // The total counts the rows before the page is cut, so it stays 18 even when the page is
        // empty.
        QCOMPARE(reply.map().value(QStringLiteral("totalConfirmations")).toInt(), 18);
    }

    // In a query the values arrive as text, so false, 10 and 5 have to be converted before they
    // give the same rows as the JSON call.
    void pagingFromTheQuery()
    {
        // The same page asked through the URL query.
        const CApiTestReply reply = m_Client->get(QStringLiteral("getReadConfirmations"),
            QStringLiteral("spaceId=%1&filter=all&onlyLatest=false&start=10&limit=5").arg(spaceID()).toUtf8());
        QCOMPARE(reply.status, 200);
        QCOMPARE(normalised(reply.map().value(QStringLiteral("confirmations")).toList()),
            normalised(expected(QStringLiteral("all"), false).mid(10, 5)));
    }

    void fileSearchIsLiteral_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("names");
        // The search text must not act as an SQL LIKE pattern. There the underscore stands for any
        // one character and the percent sign for any run of them, so a_b would also find axb.txt
        // and 50% would also find 500.txt. The letter case row shows that case is ignored, and
        // docs/a. spans the end of the path and the start of the name.
        QTest::newRow("underscore") << QStringLiteral("a_b") << QStringList {QStringLiteral("a_b.txt")};
        QTest::newRow("percent") << QStringLiteral("50%") << QStringList {QStringLiteral("50%.txt")};
        QTest::newRow("caret") << QStringLiteral("x^y") << QStringList {QStringLiteral("x^y.txt")};
        QTest::newRow("letter case") << QStringLiteral("A_B") << QStringList {QStringLiteral("a_b.txt")};
        QTest::newRow("path and name") << QStringLiteral("docs/a.") << QStringList {QStringLiteral("a.txt")};
        QTest::newRow("no match") << QStringLiteral("zzz") << QStringList();
    }

    void fileSearchIsLiteral()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, names);
        // Each odd name has a near twin that must not be found. addFile enters all six in the
        // model too, so expected can pick the wanted one by name, with three rows for its single
        // version and the three members.
        for (const char *name : {"a_b.txt", "axb.txt", "50%.txt", "500.txt", "x^y.txt", "xzy.txt"})
            QVERIFY(addFile(QStringLiteral("/"), QString::fromLatin1(name), 1) != 0);
        const CApiTestReply reply = list({{QStringLiteral("fileSearch"), search},
            {QStringLiteral("filter"), QStringLiteral("all")}, {QStringLiteral("onlyLatest"), false}});
        QCOMPARE(reply.status, 200);
        const QVariantList views = expected(QStringLiteral("all"), false, m_Members.keys(),
            [&names](const ReadConfVersion &version) { return names.contains(version.name); });
        QCOMPARE(normalised(reply.map().value(QStringLiteral("confirmations")).toList()), normalised(views));
    }

    void spaceChecked_data()
    {
        QTest::addColumn<QVariant>("spaceId");
        QTest::addColumn<QString>("error");
        QTest::newRow("absent") << QVariant() << QStringLiteral("20 Missing Parameter: 'spaceId'");
        QTest::newRow("zero") << QVariant(0) << QStringLiteral("20 Missing Parameter: 'spaceId'");
        QTest::newRow("unknown") << QVariant(4711) << QStringLiteral("40 Unknown Space: 4711");
    }

    void spaceChecked()
    {
        QFETCH(QVariant, spaceId);
        QFETCH(QString, error);
        // With a member that the Space would be asked for.
        QVariantMap parameters {{QStringLiteral("addressId"), m_Members.value(m_Bob)}};
        if (spaceId.isValid())
            parameters.insert(QStringLiteral("spaceId"), spaceId);
        // Not sent through list, which would add the Space ID that the absent row leaves out.
        // Bob's address is valid in the test Space, so the error has to come from the Space ID.
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("getReadConfirmations"), parameters);
        QCOMPARE(errorOf(reply), error);
    }

    void failedQueryIsNoEmptyList()
    {
        // With the table gone the query itself fails; a caller must be able to tell this from a
        // Space without confirmations, so the reply may not carry a list.
        QVERIFY(execSql(QStringLiteral("DROP TABLE tbl_readconfirmation")));
        const CApiTestReply reply = list({});
        QCOMPARE(reply.error(), 1);
        QVERIFY(!reply.map().contains(QStringLiteral("confirmations")));
    }

    // ---- Confirming ----------------------------------------------------------------

    void sendReadConfirmation_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("manual");
        // An explicit confirmation does not ask the Space.
        QTest::newRow("automatic") << true << false;
        QTest::newRow("manual") << true << true;
        QTest::newRow("read confirmations off") << false << false;
    }

    void sendReadConfirmation()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, manual);
        // SF_ReadConfirmations is left out here, and the request still has to succeed. m_Space
        // must change before addFile, which writes to spaceID(), and m_Versions is emptied so that
        // its first entry is plain.txt.
        if (!enabled) {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Plain");
            const QSharedPointer<CSpace> plain = m_Fixture->addSpace(options);
            QVERIFY(plain);
            QVERIFY(!plain->isReadConfirmationEnabled());
            m_Space = plain;
            m_Versions.clear();
            QVERIFY(addFile(QStringLiteral("/"), QStringLiteral("plain.txt"), 1) != 0);
        }
        if (manual)
            QVERIFY(m_Space->setReadConfirmationMode(CSpace::RM_Manual));
        // Version 1 of a.txt in the two enabled rows. Bob's stored confirmation of it does not
        // matter, since opening is recorded in OpenTime, which is still 0.
        const quint32 versionID = m_Versions.first().versionID;
        QCOMPARE(openTime(versionID), 0.0);
        const int versions = CDBFixture::count(QStringLiteral("tbl_version"));
        QSignalSpy changed(CSwitchBoard::instance(), &CSwitchBoard::versionEntryChanged);

        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("sendReadConfirmation"), QVariantMap {{QStringLiteral("id"), versionID}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        QCOMPARE(openTime(versionID), double(m_Clock->currentMSecsSinceEpoch()));
        // Calls queued to objects of this thread run only when its posted events are processed, so
        // a signal that depends on one might not have reached the spy yet.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().first().value<CDBVersion>().getID(), versionID);
        QCOMPARE(CGuiItemCache::instance()->getVersion(versionID, true).getOpenTimeDouble(),
            double(m_Clock->currentMSecsSinceEpoch()));

        // A second time: already opened, and nothing changes.
        m_Clock->advance(5000);
        const CApiTestReply again
            = m_Client->postJson(QStringLiteral("sendReadConfirmation"), QVariantMap {{QStringLiteral("id"), versionID}});
        QCOMPARE(errorOf(again), QStringLiteral("21 File has already been opened."));
        QCOMPARE(openTime(versionID), double(m_Clock->currentMSecsSinceEpoch() - 5000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version")), versions);
    }

    void sendReadConfirmationWithoutVersion_data()
    {
        QTest::addColumn<QVariant>("id");
        QTest::addColumn<QString>("error");
        // Zero and a word that is no number get the same answer as no ID at all; a nonzero number
        // that matches no version is reported as invalid.
        QTest::newRow("absent") << QVariant() << QStringLiteral("20 Missing Parameter: 'id'");
        QTest::newRow("zero") << QVariant(0) << QStringLiteral("20 Missing Parameter: 'id'");
        QTest::newRow("unknown")
            << QVariant(kReadConfUnknownID) << QStringLiteral("21 Invalid Parameter: 'id' = %1").arg(kReadConfUnknownID);
        QTest::newRow("not a number") << QVariant(QStringLiteral("seven")) << QStringLiteral("20 Missing Parameter: 'id'");
    }

    void sendReadConfirmationWithoutVersion()
    {
        QFETCH(QVariant, id);
        QFETCH(QString, error);
        const int versions = CDBFixture::count(QStringLiteral("tbl_version"));
        const int opened = CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("OpenTime != 0"));
        QSignalSpy changed(CSwitchBoard::instance(), &CSwitchBoard::versionEntryChanged);
        QVariantMap parameters;
        if (id.isValid())
            parameters.insert(QStringLiteral("id"), id);
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("sendReadConfirmation"), parameters);
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version")), versions);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("OpenTime != 0")), opened);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCOMPARE(changed.count(), 0);
    }

    void failedCommitChangesNothing()
    {
        const quint32 versionID = m_Versions.first().versionID;
        // The trigger aborts every update of tbl_version, so the opening time cannot be written
        // while reads still work.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER readconf_keep BEFORE UPDATE ON tbl_version "
                                       "BEGIN SELECT RAISE(ABORT, 'kept'); END")));
        const QVariantMap parameters {{QStringLiteral("id"), versionID}};
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("sendReadConfirmation"), parameters);
        QCOMPARE(errorOf(reply), QStringLiteral("21 Could not commit Read Confirmation."));
        QCOMPARE(openTime(versionID), 0.0);
        // The cached version must show 0 just as the row does, or the file would look opened
        // although nothing was stored.
        QCOMPARE(CGuiItemCache::instance()->getVersion(versionID, true).getOpenTimeDouble(), 0.0);
        // The cached version was left as it was: once the row can be
        // written, the confirmation goes through.
        QVERIFY(execSql(QStringLiteral("DROP TRIGGER readconf_keep")));
        const CApiTestReply again = m_Client->postJson(QStringLiteral("sendReadConfirmation"), parameters);
        QCOMPARE(again.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        QCOMPARE(openTime(versionID), double(m_Clock->currentMSecsSinceEpoch()));
    }
};

KM_TEST_MAIN(TestReadConfirmations)
#include "tst_readconfirmations.moc"
