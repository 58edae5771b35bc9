/*
 * Checks that CPublicUserData turns its six strings into a puddata XML document and back without
 * mixing up null and empty. The data-driven tests fill an object from a row of six members through
 * publicUserDataOf, pack it, and compare the text or a second object unpacked from it. Since Qt's
 * == takes a null and an empty QString as equal, nullness is compared separately through isNull or
 * publicUserDataNulls. The remaining tests feed hand-written documents: one that lacks some
 * members, one with a repeated element, and one that is not well-formed.
 */
#include <QtTest>

#include "RegServerCom/PublicUserData.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// The six members in their order, null where the row leaves them null.
CPublicUserData publicUserDataOf(const QStringList &members)
{
    // value() gives a null string for an index past the end, so a row with fewer than six entries
    // leaves the last members null.
    CPublicUserData data;
    data.setInitials(members.value(0));
    data.setProfilePic(members.value(1));
    data.setFullName(members.value(2));
    data.setProfileEmail(members.value(3));
    data.setPhone(members.value(4));
    data.setMobile(members.value(5));
    return data;
}

// Keeps the same order as publicUserDataOf. The round trip compares by position, so the two must
// change together.
QStringList publicUserDataMembers(const CPublicUserData &data)
{
    return {data.getInitials(), data.getProfilePic(), data.getFullName(), data.getProfileEmail(),
        data.getPhone(), data.getMobile()};
}

QList<bool> publicUserDataNulls(const CPublicUserData &data)
{
    QList<bool> nulls;
    for (const QString &member : publicUserDataMembers(data))
        nulls.append(member.isNull());
    return nulls;
}

} // namespace

class TestPublicUserData : public QObject
{
    Q_OBJECT

private slots:
    void packs_data()
    {
        QTest::addColumn<QStringList>("members");
        QTest::addColumn<QString>("document");

        const QString null;
        // Empty but not null: a null member is left out of the document, while an empty one is
        // written as an element without text.
        const QString empty(QLatin1String(""));
        QTest::newRow("all null") << QStringList{null, null, null, null, null, null} << QString();
        QTest::newRow("only an empty phone")
            << QStringList{null, null, null, null, empty, null} << QStringLiteral("<puddata><phone></phone></puddata>");
        QTest::newRow("every member, in member order")
            << QStringList{QStringLiteral("AB"), QStringLiteral("pic-1"), QStringLiteral("Ann Bell"),
                   QStringLiteral("ann@example.org"), QStringLiteral("+1 2"), QStringLiteral("+3 4")}
            << QStringLiteral("<puddata><initials>AB</initials><profilepic>pic-1</profilepic>"
                              "<fullname>Ann Bell</fullname><profileemail>ann@example.org</profileemail>"
                              "<phone>+1 2</phone><mobile>+3 4</mobile></puddata>");
        // All five special characters of XML in one name; the apostrophe comes out as a numeric
        // entity, the others as named ones.
        QTest::newRow("entities, never CDATA")
            << QStringList{null, null, QStringLiteral("Tom & Jerry <\"Co'>"), null, null, null}
            << QStringLiteral("<puddata><fullname>Tom &amp; Jerry &lt;&quot;Co&#39;&gt;</fullname></puddata>");
    }

    void packs()
    {
        QFETCH(QStringList, members);
        QFETCH(QString, document);

        // QStringList keeps null entries null.
        const CPublicUserData data = publicUserDataOf(members);
        const QString packed = data.packPublicUserData();
        QCOMPARE(packed, document);
        // The comparison above accepts an empty string for a null one, so only this line shows
        // that an object with all members null packs to a null string.
        QCOMPARE(packed.isNull(), document.isNull());
        QVERIFY(!packed.contains(QLatin1String("CDATA")));
    }

    void roundTripKeepsValuesAndNulls_data()
    {
        QTest::addColumn<QStringList>("members");

        const QString null;
        QTest::newRow("name with entities")
            << QStringList{null, null, QStringLiteral("Tom & Jerry < Co"), null, null, null};
        // An empty picture and phone next to a null name and mobile; the list comparison alone
        // would accept either in place of the other.
        QTest::newRow("empty and null apart")
            << QStringList{QStringLiteral("TJ"), QString(QLatin1String("")), null, QStringLiteral("t@example.org"),
                   QString(QLatin1String("")), null};
        QTest::newRow("every member with quotes")
            << QStringList{QStringLiteral("\"A\""), QStringLiteral("p'1"), QStringLiteral("A > B"),
                   QStringLiteral("a@b"), QStringLiteral("1&2"), QStringLiteral("<3>")};
    }

    void roundTripKeepsValuesAndNulls()
    {
        QFETCH(QStringList, members);

        const CPublicUserData data = publicUserDataOf(members);
        CPublicUserData back;
        QVERIFY(back.unpackPublicUserData(data.packPublicUserData()));
        QCOMPARE(publicUserDataMembers(back), members);
        QCOMPARE(publicUserDataNulls(back), publicUserDataNulls(data));
        QCOMPARE(back.packPublicUserData(), data.packPublicUserData());
    }

    void missingMobileRepacksWithoutIt()
    {
        CPublicUserData data;
        QVERIFY(data.unpackPublicUserData(QStringLiteral(
            "<puddata><initials>CD</initials><fullname>Cy Dee</fullname><phone>12</phone></puddata>")));
        QVERIFY(data.getMobile().isNull());
        QVERIFY(data.getProfilePic().isNull());
        QCOMPARE(data.getFullName(), QStringLiteral("Cy Dee"));
        QCOMPARE(data.packPublicUserData(),
            QStringLiteral("<puddata><initials>CD</initials><fullname>Cy Dee</fullname><phone>12</phone></puddata>"));
    }

    void firstOccurrenceAnywhereWins()
    {
        CPublicUserData data;
        // The phone with 1 stands outside puddata but comes first, so it beats the 2 inside. The
        // mobile is found although puddata is not the root.
        QVERIFY(data.unpackPublicUserData(QStringLiteral(
            "<outer><x><phone>1</phone></x><puddata><phone>2</phone><mobile>3</mobile></puddata></outer>")));
        QCOMPARE(data.getPhone(), QStringLiteral("1"));
        QCOMPARE(data.getMobile(), QStringLiteral("3"));
    }

    void badXmlClearsEverythingAndLogsWithoutTheDocument()
    {
        CPublicUserData data;
        // Filled first, so that the nulls checked below come from the failed read and not from a
        // fresh object.
        QVERIFY(data.unpackPublicUserData(
            QStringLiteral("<puddata><fullname>Old</fullname><phone>9</phone></puddata>")));
        // Not well-formed in two ways: the ampersand begins no complete entity, and puddata is
        // never closed.
        const QString secretish = QStringLiteral("<puddata><fullname>Ev&il</fullname><phone>SECRET-77</phone>");
        CLogCapture log;
        QVERIFY(!data.unpackPublicUserData(secretish));
        QCOMPARE(publicUserDataNulls(data), QList<bool>({true, true, true, true, true, true}));
        QVERIFY(data.packPublicUserData().isNull());

        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        bool found = false;
        for (const CLogCapture::Entry &entry : critical)
            found = found || entry.text.contains(QLatin1String("Public User Data contains bad XML"));
        QVERIFY(found);
        // Goes over the entries of every tag, not just the critical ones, since the document's
        // text must not show up in any of them.
        for (const CLogCapture::Entry &entry : log.entries()) {
            QVERIFY2(!entry.text.contains(QLatin1String("SECRET-77")), qPrintable(entry.text));
            QVERIFY2(!entry.text.contains(QLatin1String("Ev&il")), qPrintable(entry.text));
        }
    }
};

KM_TEST_MAIN(TestPublicUserData)
#include "tst_publicuserdata.moc"
