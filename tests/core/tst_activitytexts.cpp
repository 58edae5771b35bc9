/*
 * Checks the text that activityMessage builds for a log entry type, a count and a member name.
 * Tables of types drive it: summaries for counts of 1 and 3, the detail texts that types 1 to 5
 * give for a single entry, and types that have no text. Where a CRecordingTranslator is in place,
 * the lookup is checked as well as the result, so a right text found under a wrong context,
 * disambiguation or plural count still fails. Each _data slot supplies the rows for the slot of
 * the same name, and one environment object is held from before the first test until after the
 * last.
 */
#include <QtTest>

#include <memory>

#include <QLocale>

#include "core/ActivityTexts.h"
#include "db/DBLogType.h"
#include "support/ActivityTextTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// The summaries as listed for the types: text and disambiguation.
struct ActivityTextsExpected
{
    // Plain number passed to ActivityTextTestUtil::entry; the rows also compare it with 5 to find
    // the types that behave differently for a single entry.
    int type;
    // Untranslated source text with its placeholders. It serves twice: as the source string
    // expected in the lookup and, once %n and %1 are filled in, as the expected result.
    const char *text;
    const char *disambiguation;
};

// Texts are compared character by character, spelling and punctuation included, so a reworded
// source string has to be changed here too. The numbers run from 1 to 86 without 13, and no row
// expects anything for that gap.
const ActivityTextsExpected s_ActivityTextsExpected[] = {
    {1, "%n user(s) invited to Space.", "SPACEFOLDER"},
    {2, "%n user(s) joined Space.", "SPACEFOLDER"},
    {3, "%n user(s) left Space.", "SPACEFOLDER"},
    {4, "%n user(s) removed from Space.", "SPACEFOLDER"},
    {5, "%n user right(s) changed.", ""},
    {6, "%n user profile name(s) changed.", ""},
    {7, "%n user profile email(s) changed.", ""},
    {8, "%n user profile phone(s) changed.", ""},
    {9, "%n user profile mobile(s) changed.", ""},
    {10, "%n user profile note(s) changed.", ""},
    {11, "%n user profile picture(s) changed.", ""},
    {12, "%n user profile initials changed.", ""},
    {14, "%n registration email address(es) changed.", ""},
    {15, "%1 changed max. versions stored on server.", ""},
    {16, "%1 changed %n Space meta data(s).", "SPACEFOLDER"},
    {17, "%1 deleted %n Space meta data(s).", "SPACEFOLDER"},
    {18, "%n Space(s) deleted on server.", "SPACEFOLDER"},
    {19, "%n Server access(es) sent.", ""},
    {20, "%n Server access(es) failed to send.", ""},
    {21, "%n Server access(es) received from %1.", ""},
    {22, "%n Server access(es) deleted.", ""},
    {23, "%n invitation(s) sent.", ""},
    {24, "%n invitation(s) failed to send.", ""},
    {25, "%n invitation(s) declined.", ""},
    {26, "%n invitation(s) received from %1.", ""},
    {27, "%1 created %n comment(s).", ""},
    {28, "%1 deleted %n comment(s).", ""},
    {29, "%1 created %n Space comment(s).", "SPACEFOLDER"},
    {30, "%1 deleted %n Space comment(s).", "SPACEFOLDER"},
    {31, "%1 added %n file(s).", ""},
    {32, "%1 renamed %n file(s).", ""},
    {33, "%1 moved %n file(s).", ""},
    {34, "%1 moved %n file(s) to trash.", ""},
    {35, "%1 restored %n files(s) from trash.", ""},
    {36, "%1 deleted %n file(s) from trash on server.", ""},
    {37, "%1 changed attributes/permissions of %n file(s).", ""},
    {38, "%1 changed current version of %n file(s).", ""},
    {39, "%1 added %n folder(s).", ""},
    {40, "%1 renamed %n folder(s).", ""},
    {41, "%1 moved %n folder(s).", ""},
    {42, "%1 moved %n folder(s) to trash.", ""},
    {43, "%1 restored %n folder(s) from trash.", ""},
    {44, "%1 deleted %n folder(s) from trash on server.", ""},
    {45, "%1 changed %n folder(s).", ""},
    {46, "%1 created %n name conflict(s).", ""},
    {47, "%1 resolved %n name conflict(s).", ""},
    {48, "%1 created %n invalid path(s).", ""},
    {49, "%1 resolved %n invalid path(s).", ""},
    {50, "%1 added %n file version(s).", ""},
    {51, "%1 deleted %n file version(s) on server.", ""},
    {52, "%1 published %n file version(s).", ""},
    {53, "%1 unpublished %n file version(s).", ""},
    {54, "%1 changed publish meta data of %n file version(s).", ""},
    {55, "%n published version(s) expired.", ""},
    {56, "%1 created %n version conflict(s).", ""},
    {57, "%1 resolved %n version conflict(s).", ""},
    {58, "%n version(s) exported.", ""},
    {59, "%n e-mail notification(s) sent.", ""},
    {60, "%n e-mail notification(s) failed to send.", ""},
    {61, "Working directory full.", ""},
    {62, "Running out of disk space.", "OTHER"},
    {63, "No free disk space.", "OTHER"},
    {64, "Automatic trash cleanup changed.", ""},
    {65, "%n temporary error(s) occured.", ""},
    {66, "Daily e-mail quota exceeded.", ""},
    {67, "%1 created %n inbox(es).", ""},
    {68, "%1 deleted %n inbox(es).", ""},
    {69, "%1 changed meta data of %n inbox(es).", ""},
    {70, "%1 changed web access.", ""},
    {71, "Restore of Space required.", "SPACEFOLDER"},
    {72, "%1 enabled read confirmations.", ""},
    {73, "%1 disabled read confirmations.", ""},
    {74, "%1 changed read confirmation settings.", ""},
    {75, "Automatic export of activities failed.", ""},
    {76, "Automatic export of readconfirmations failed.", ""},
    {77, "%1 changed data retention.", ""},
    {78, "%1 changed archive start time of %n file(s).", ""},
    {79, "%1 changed delete blocker on %n file(s).", ""},
    {80, "%1 changed space features on server.", "SPACEFOLDER"},
    {81, "%1 restored space on server.", "SPACEFOLDER"},
    {82, "%1 changed snapshot options.", ""},
    {83, "%1 deleted %n snapshot(s).", ""},
    {84, "%1 cleaned up storage on server.", ""},
    {85, "%n Space(s) undeleted on server.", "SPACEFOLDER"},
    {86, "%1 changed default join mode.", ""},
};

} // namespace

// Qt Test runs the private slots as tests, apart from initTestCase, cleanupTestCase and the _data
// slots, which it calls around them.
class TestActivityTexts : public QObject
{
    Q_OBJECT

private:
    // Owned here but filled only in initTestCase, so the environment does not exist yet while the
    // test object is being constructed.
    std::unique_ptr<CActivityTextEnvironment> m_Environment;

private slots:
    // Called once before the first test, not once per row, so all rows share the same environment.
    void initTestCase() { m_Environment.reset(new CActivityTextEnvironment); }
    // Destroys the environment while the test run is still active instead of leaving it to the
    // destructor of the test object.
    void cleanupTestCase() { m_Environment.reset(); }

    // Builds two rows per table entry, for counts 1 and 3, less the skipped single entries. Type
    // 31 with 3 gives the row "31 x3" and the text "Ann added 3 file(s).".
    void summaries_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("n");
        // Qt Test checks the type of each value against its column at run time, so the values
        // below need the u suffix and QFETCH must name the same type.
        QTest::addColumn<unsigned int>("spaceID");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("disambiguation");

        for (const ActivityTextsExpected &expected : s_ActivityTextsExpected) {
            const QString source = QString::fromLatin1(expected.text);
            // The member types with one entry read as their detail text (below).
            for (const int n : {1, 3}) {
                // Types 1 to 5 leave out the count of 1, which singleEntryOfAMemberType covers.
                // Type 6 is the first with both rows, starting with "1 user profile name(s)
                // changed.".
                if (expected.type <= 5 && n == 1)
                    continue;
                // Works on a copy because the row also needs the source with its placeholders
                // intact.
                QString text = source;
                text.replace(QLatin1String("%n"), QString::number(n));
                text.replace(QLatin1String("%1"), QLatin1String("Ann"));
                // The fixed Space ID 7 matters for types 62 and 63: a nonzero ID gives the short
                // text from the table, and the rows after the loop cover ID 0.
                QTest::addRow("%d x%d", expected.type, n)
                    << expected.type << n << 7u << text << source << QString::fromLatin1(expected.disambiguation);
            }
        }
        // With Space ID 0 the text for 62 and 63 names temporary data and cache. It has no
        // placeholders, so text and source are the same string.
        QTest::newRow("62 without Space") << 62 << 1 << 0u << "Running out of disk space for temporary data and cache."
                                          << "Running out of disk space for temporary data and cache." << "OTHER";
        QTest::newRow("63 without Space") << 63 << 3 << 0u << "No free disk space for temporary data and cache."
                                          << "No free disk space for temporary data and cache." << "OTHER";
        // Differs from the first extra row only in the Space ID, which shows that the ID and not
        // the count selects the wording.
        QTest::newRow("62 with Space, one") << 62 << 1 << 5u << "Running out of disk space."
                                            << "Running out of disk space." << "OTHER";
    }

    void summaries()
    {
        QFETCH(int, type);
        QFETCH(int, n);
        QFETCH(unsigned int, spaceID);
        QFETCH(QString, text);
        QFETCH(QString, source);
        QFETCH(QString, disambiguation);

        const QMap<unsigned int, CUserAddress> book = ActivityTextTestUtil::addressBook();
        const SpaceData space = ActivityTextTestUtil::spaceData();
        const CDBLog entry = ActivityTextTestUtil::entry(type, {"/a/", "b.txt"}, {}, spaceID);
        // Has to exist before activityMessage runs so that the lookup is recorded; as a local it
        // is created anew for each row.
        CRecordingTranslator translator;
        // The name must be the "Ann" that summaries_data put in place of %1.
        QCOMPARE(activityMessage(&book, &space, entry, n, QStringLiteral("Ann")), text);

        const QList<CRecordingTranslator::Call> calls = translator.activityCalls();
        // Exactly one lookup is allowed per summary. A failed QCOMPARE leaves the function, so
        // first() below is never reached with an empty list.
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().context, QStringLiteral("CActivities"));
        QCOMPARE(calls.first().source, source);
        QCOMPARE(calls.first().disambiguation, disambiguation);
        // A count may be passed only for a source containing %n; otherwise the default of -1 is
        // expected, which means no plural handling in Qt. Type 31 with 3 expects 3, while type 61
        // with 3 expects -1.
        QCOMPARE(calls.first().n, source.contains(QLatin1String("%n")) ? n : -1);
    }

    // Rows for types 1 to 5 with a count of 1, where the message names the people involved instead
    // of a number.
    void singleEntryOfAMemberType_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariantMap>("metas");
        QTest::addColumn<QString>("text");
        QVariantMap bea;
        // Meta data is keyed by the decimal text of the enum value. User ID 5 has to resolve to
        // "Bea" through the address book.
        bea.insert(QString::number(int(CDBLogMetaType::LMT_UserID)), 5);
        QVariantMap rights = bea;
        // The rights value has its eleven lowest bits set and is expected to read as
        // "Administrator".
        rights.insert(QString::number(int(CDBLogMetaType::LMT_NewUserRights)), 0x7FF);
        QVariantMap cid;
        // Type 4 identifies the removed person by address ID instead of user ID; 9 is expected to
        // appear as "cid".
        cid.insert(QString::number(int(CDBLogMetaType::LMT_AddressID)), 9);
        QTest::newRow("1") << 1 << bea << "Ann invited Bea to Space.";
        QTest::newRow("2") << 2 << QVariantMap() << "Ann joined Space.";
        QTest::newRow("3") << 3 << QVariantMap() << "Ann left Space.";
        QTest::newRow("4") << 4 << cid << "Ann removed cid from Space.";
        QTest::newRow("5") << 5 << rights << "Ann has changed Bea's user rights to Administrator.";
    }

    void singleEntryOfAMemberType()
    {
        QFETCH(int, type);
        QFETCH(QVariantMap, metas);
        QFETCH(QString, text);
        const QMap<unsigned int, CUserAddress> book = ActivityTextTestUtil::addressBook();
        const SpaceData space = ActivityTextTestUtil::spaceData();
        CRecordingTranslator translator;
        QCOMPARE(activityMessage(&book, &space, ActivityTextTestUtil::entry(type, {}, metas), 1, QStringLiteral("Ann")),
            text);
        const QList<CRecordingTranslator::Call> calls = translator.activityCalls();
        // More than one lookup is accepted here, unlike in summaries, but first() needs at least
        // one.
        QVERIFY(!calls.isEmpty());
        // Detail texts carry no number, so the lookup must not pass a count, not even the 1 given
        // to activityMessage.
        QCOMPARE(calls.first().n, -1);
        // Type 5 is left out because its text does not mention a Space; its table entry has no
        // SPACEFOLDER either.
        if (type <= 4)
            QCOMPARE(calls.first().disambiguation, QStringLiteral("SPACEFOLDER"));
    }

    // Calls activityMessage with neither address book nor Space, which these summaries must do
    // without.
    void acceptanceExamples()
    {
        const CDBLog added = ActivityTextTestUtil::entry(CDBLogType::LT_FileAdded, {"/a/", "b.txt"});
        QCOMPARE(activityMessage(nullptr, nullptr, added, 3, QStringLiteral("Ann")), QStringLiteral("Ann added 3 file(s)."));
        // Grouped by member: one entry still gives the summary, not the path.
        QCOMPARE(activityMessage(nullptr, nullptr, added, 1, QStringLiteral("Ann")), QStringLiteral("Ann added 1 file(s)."));
        // A member type with a count of 2 gives the summary, since only a count of 1 leads to the
        // detail text.
        const CDBLog joined = ActivityTextTestUtil::entry(CDBLogType::LT_UserJoined);
        QCOMPARE(activityMessage(nullptr, nullptr, joined, 2, QStringLiteral("Ann")),
            QStringLiteral("2 user(s) joined Space."));
        const CDBLog versions = ActivityTextTestUtil::entry(CDBLogType::LT_SpaceMaxVersionsOnServerChanged);
        // Compares two results with each other: counts 1 and 5 must give the same text because
        // this summary has no number in it.
        QCOMPARE(activityMessage(nullptr, nullptr, versions, 1, QStringLiteral("Ann")),
            activityMessage(nullptr, nullptr, versions, 5, QStringLiteral("Ann")));
        // A missing member name leaves nothing in its place.
        QCOMPARE(activityMessage(nullptr, nullptr, added, 2, QString()), QStringLiteral(" added 2 file(s)."));
    }

    // Types 0 and 87 lie just outside the table. Several entries give an empty text, one entry
    // gives "none", and each case has its own list of failed assertions.
    void typesWithoutText_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("assertions");
        QTest::newRow("0, several") << 0 << 2 << "" << QStringList{"false", "false"};
        QTest::newRow("0, one") << 0 << 1 << "none" << QStringList{"false"};
        QTest::newRow("87, several") << 87 << 2 << "" << QStringList{"false", "false"};
        // The second string is the source text of an asserted condition, so rewording that
        // condition in the code breaks this row.
        QTest::newRow("87, one") << 87 << 1 << "none"
                                 << QStringList{"false", "logTypeString.startsWith(QStringLiteral(\"LT_\"))"};
    }

    void typesWithoutText()
    {
        QFETCH(int, type);
        QFETCH(int, n);
        QFETCH(QString, text);
        QFETCH(QStringList, assertions);
        // Must be in place before the call, since the assertions are raised while the text is
        // built.
        CLogCapture capture;
        QCOMPARE(activityMessage(nullptr, nullptr, ActivityTextTestUtil::entry(type), n, QStringLiteral("Ann")), text);
        // Compares the whole list, so the number and order of the assertions count. Reaching this
        // line also shows that a failed assertion does not end the program here.
        QCOMPARE(capture.assertConditions(), assertions);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the generated moc code has to be included
// after it, where the full definition is visible.
KM_TEST_MAIN(TestActivityTexts)
#include "tst_activitytexts.moc"
