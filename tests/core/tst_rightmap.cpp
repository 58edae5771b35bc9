/*
 * Exercises CRightMap, a table from right names to flag words, through the calls it offers:
 * parsing and writing the custom rights setting, name and flag lookups, mask filters and role
 * names made up on demand. Cases that depend on the setting store a value and then build a fresh
 * map, because a map takes its custom rights from the setting at construction. The setting is
 * shared by all cases, so what one case leaves there stays until the next store. A slot ending in
 * _data fills the rows for the slot of the same name, which QtTest runs once per row.
 */
#include <QCoreApplication>
#include <QDir>
#include <QMetaType>
#include <QScopedPointer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTranslator>
#include <QVector>
#include <QtTest>

#include <memory>

#include "db/RightMap.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

using Flags = CRightMap::ERightFlags;

namespace {

// Renames the standard rights so that their names sort the other way round
// from the English ones, and renames the custom-role pattern.
class CReversedRightNames : public QTranslator
{
public:
    // A null string means "no translation here", so Qt goes on to other translators and at last to
    // the source text. Both a foreign context and a text absent from the table end that way.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (QByteArray(context) != "CRightMap")
            return QString();
        // The leading letters fix the key order: U Master sorts first and Z Anonym last, which
        // runs from the largest flag word down to 0.
        static const QMap<QByteArray, QString> names = {
            {"Read (Anonymous)", QStringLiteral("Z Anonym")},
            {"Read", QStringLiteral("Y Lesen")},
            {"Read/Write", QStringLiteral("X Schreiben")},
            {"Superuser", QStringLiteral("W Superuser")},
            {"Administrator", QStringLiteral("V Administrator")},
            {"Master-User", QStringLiteral("U Master")},
            {"Custom Role %1", QStringLiteral("Eigene Rolle %1")},
            {"R", QStringLiteral("L")},
            {"+W", QStringLiteral("+S")},
        };
        return names.value(QByteArray(sourceText));
    }
    // A QTranslator without a loaded catalogue reports itself empty, and installTranslator()
    // returns false for an empty one. The tests verify that return value.
    bool isEmpty() const override { return false; }
};

// Makes CRightMap::instance() return a map of the test while it lives.
class CRightMapInstanceGuard
{
public:
    // Takes no ownership, so the map has to outlive the guard: declare the map first.
    explicit CRightMapInstanceGuard(CRightMap *map) : m_Previous(CRightMap::setInstanceForTesting(map)) { }
    // Being a destructor, this also runs when a failed QCOMPARE or QVERIFY returns early, so later
    // slots get the previous instance back.
    ~CRightMapInstanceGuard() { CRightMap::setInstanceForTesting(m_Previous); }

private:
    CRightMap *m_Previous;
};

// "name=hex" per custom right, in key order.
QStringList customRightsOf(const CRightMap &map)
{
    QStringList out;
    // The named copy makes both loop iterators belong to one container.
    const QMap<QString, Flags> all = map.allRights();
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        // The number has no prefix and no padding: 0x41 gives "Auditor=41", while the setting
        // itself holds "0041".
        if (!map.isStandardRight(it.key()))
            out << it.key() + QLatin1Char('=') + QString::number(uint(it.value()), 16);
    }
    return out;
}

// In key order, as getAllRightNames(false) returns them. A blank sorts before a slash, hence "Read
// (Anonymous)" before "Read/Write".
const QStringList s_EnglishStandardNames = {
    QStringLiteral("Administrator"), QStringLiteral("Master-User"), QStringLiteral("Read"),
    QStringLiteral("Read (Anonymous)"), QStringLiteral("Read/Write"), QStringLiteral("Superuser")};

} // namespace

class TestRightMap : public QObject
{
    Q_OBJECT

private:
    // The directory is deleted with this object, so HOME stays valid until the last slot has run.
    QTemporaryDir m_Home;

    static void store(const QString &value)
    {
        // QVERIFY returns from the enclosing void function only. A failure here marks the test as
        // failed, but the caller carries on. mapFrom() returns a value and could not contain the
        // macro itself.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::CUSTOM_USER_RIGHTS, value));
    }

    static QString stored() { return CKernel::sSettings()->getSettingAsString(CSetting::CUSTOM_USER_RIGHTS); }

    // A fresh map built from the given setting value.
    static std::unique_ptr<CRightMap> mapFrom(const QString &value)
    {
        // The order matters: the constructor reads the setting, and a later store does not reach a
        // finished map.
        store(value);
        return std::make_unique<CRightMap>();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // This slot runs before all the tests, so they see the temporary directory as HOME.
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
    }

    void processWideInstance()
    {
        // Clears the setting before this class first asks for the shared instance.
        store(QString());
        CRightMap *map = CRightMap::instance();
        QVERIFY(map);
        QCOMPARE(CRightMap::instance(), map);
        QVERIFY(CRightMap::exists());
        QVERIFY(!CRightMap::isDestroyed());
        // The lookup by name succeeds only for a type registered at run time. It has to precede
        // QVariant::fromValue(), which can register the type itself and would make the check
        // meaningless.
        QVERIFY(QMetaType::type("CRightMap::ERightFlags") != QMetaType::UnknownType);
        const QVariant carried = QVariant::fromValue(Flags(0x541));
        QCOMPARE(uint(carried.value<Flags>()), 0x541u);

        CRightMap own;
        {
            // The map lives outside this block, so the guard is gone before it, and the first
            // instance must be back after the block.
            CRightMapInstanceGuard guard(&own);
            QCOMPARE(CRightMap::instance(), &own);
        }
        QCOMPARE(CRightMap::instance(), map);
    }

    void standardRights()
    {
        const auto map = mapFrom(QString());
        QCOMPARE(map->getRightCount(), 6);
        QCOMPARE(map->getAllRightNames(false), s_EnglishStandardNames);
        // From Read on, each word contains the one before it; 0x753, for example, is 0x541 plus
        // 0x212.
        const QList<QPair<QString, uint>> table = {
            {"Read (Anonymous)", 0x000}, {"Read", 0x001}, {"Read/Write", 0x541},
            {"Superuser", 0x753}, {"Administrator", 0x7FF}, {"Master-User", 0xFFF}};
        for (const auto &row : table) {
            QVERIFY2(map->isStandardRight(row.first), qPrintable(row.first));
            QVERIFY(map->contains(row.first));
            QCOMPARE(uint(map->getFlags(row.first)), row.second);
        }
        // Names are case-sensitive. An unknown name yields flags 0, the same word as "Read
        // (Anonymous)", so only contains() tells the two apart.
        QVERIFY(!map->contains(QStringLiteral("read")));
        QCOMPARE(uint(map->getFlags(QStringLiteral("Nobody"))), 0u);
        QVERIFY(!map->deleteCustomRight(QStringLiteral("Read")));
        QVERIFY(map->isStandardRight(QStringLiteral("Read")));
    }

    void customRightsFromSetting_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QStringList>("custom");

        // Only the first entry survives: Read is a standard name, "bad" has no colon, "zz" is not
        // hexadecimal and the second Auditor is a duplicate.
        QTest::newRow("five entries, one taken")
            << "Auditor: 0041, Read:0001, bad, x:zz, Auditor:0003" << QStringList{"Auditor=41"};
        QTest::newRow("blanks around both parts")
            << "  Auditor  :  0041  ,Viewer:1 " << QStringList{"Auditor=41", "Viewer=1"};
        QTest::newRow("empty name") << " : 0041,:1" << QStringList();
        // %00 decodes to a NUL, which ends the name: "Aud%00itor" becomes "Aud". With the NUL in
        // front nothing is left, and the entry is dropped like one with an empty name.
        QTest::newRow("NUL inside an encoded name") << "Aud%00itor: 0041" << QStringList{"Aud=41"};
        QTest::newRow("NUL first leaves no name") << "%00Auditor: 0041" << QStringList();
        QTest::newRow("only commas") << ",,,,," << QStringList();
        QTest::newRow("empty") << "" << QStringList();
        // A second colon makes the entry invalid, so a colon belonging to a name must be escaped.
        QTest::newRow("three pieces") << "a:b:1, c:2" << QStringList{"c=2"};
        QTest::newRow("no number") << "a:, b: 3" << QStringList{"b=3"};
        // Hexadecimal 100000000 is 2^32 and needs 33 bits, so it is dropped; ffffffff is the
        // largest value that fits.
        QTest::newRow("more than 32 bits") << "a:100000000, b:ffffffff" << QStringList{"b=ffffffff"};
        QTest::newRow("upper and lower hexadecimal") << "a:FfF" << QStringList{"a=fff"};
        QTest::newRow("UTF-8 in escapes") << "M%C3%BCller:3" << QStringList{QString::fromUtf8("Müller=3")};
        // Escapes are decoded after the split at commas, so %2c ends up inside the name and does
        // not start a new entry.
        QTest::newRow("lower-case escape digits") << "a%2cb:5" << QStringList{"a,b=5"};
        // In "50%" no digit follows the percent sign and in "7%4" only one does, so both are taken
        // literally.
        QTest::newRow("a percent without two digits stays") << "50%:1, 7%4:2" << QStringList{"50%=1", "7%4=2"};
        QTest::newRow("first entry of a name wins") << "A:1,A:2, A : 3" << QStringList{"A=1"};
        // The comparison with standard names uses the decoded name: "Read%2FWrite" is already
        // "Read/Write" by then.
        QTest::newRow("standard names are never custom") << "Master-User:1, Read%2FWrite:2" << QStringList();
        // Bit 0x1000 lies outside Master-User's 0xFFF, yet the word is stored unmasked.
        QTest::newRow("beyond twelve bits kept") << "Wide:1fff" << QStringList{"Wide=1fff"};
    }

    void customRightsFromSetting()
    {
        QFETCH(QString, setting);
        QFETCH(QStringList, custom);
        // Must exist before the map is built, since parsing happens in the constructor.
        CLogCapture log;
        const auto map = mapFrom(setting);
        QCOMPARE(customRightsOf(*map), custom);
        QCOMPARE(map->getRightCount(), 6 + custom.size());
        // Skipped entries leave no message.
        QVERIFY(log.withTag(QStringLiteral("[Warning]")).isEmpty());
        QVERIFY(log.withTag(QStringLiteral("[Critical]")).isEmpty());
        QVERIFY(log.assertConditions().isEmpty());
    }

    void settingReadOnlyOnce()
    {
        const auto map = mapFrom(QStringLiteral("Auditor:41"));
        store(QStringLiteral("Other:1"));
        QCOMPARE(customRightsOf(*map), QStringList{"Auditor=41"});
    }

    void writtenFormat()
    {
        const auto map = mapFrom(QString());
        map->addCustomRight(QStringLiteral("Custom Role 1"), Flags(0x543));
        map->addCustomRight(QStringLiteral("Auditor"), Flags(0x41));
        QVERIFY(map->writeRightSettings());
        // Entries follow key order, not the order of adding. Blanks in names become %20, and
        // numbers are padded to four digits.
        QCOMPARE(stored(), QStringLiteral("Auditor: 0041, Custom%20Role%201: 0543"));

        QVERIFY(map->deleteCustomRight(QStringLiteral("Auditor")));
        QVERIFY(!map->deleteCustomRight(QStringLiteral("Auditor")));
        // Adding an existing custom name replaces its flags. Four digits are a minimum width, so
        // 0x12345 is written with all five.
        map->addCustomRight(QStringLiteral("Custom Role 1"), Flags(0x12345));
        QVERIFY(map->writeRightSettings());
        QCOMPARE(stored(), QStringLiteral("Custom%20Role%201: 12345"));

        // Writing a map without custom rights must overwrite the old "x:1" with an empty value, or
        // the deleted right would return with the next map.
        const auto none = mapFrom(QStringLiteral("x:1"));
        QVERIFY(none->deleteCustomRight(QStringLiteral("x")));
        QVERIFY(none->writeRightSettings());
        QCOMPARE(stored(), QString());
    }

    void roundTrip()
    {
        const auto map = mapFrom(QString());
        // These names hold the format's own separators, its escape sign, outer blanks that parsing
        // would trim, and letters that take several UTF-8 bytes.
        const QStringList names = {
            QStringLiteral("With blanks "), QStringLiteral("a,b"), QStringLiteral("c:d"),
            QString::fromUtf8("Prüfer Ærø ∑"), QStringLiteral("50%"), QStringLiteral("~-._plain"),
            QString::fromUtf8("日本"), QStringLiteral(" lead")};
        // Each name gets its own word, 0x10 to 0x17, so flags attached to the wrong name would
        // show.
        uint flags = 0x10;
        for (const QString &name : names)
            map->addCustomRight(name, Flags(flags++));
        QVERIFY(map->writeRightSettings());

        // Constructed directly because mapFrom() would first overwrite the setting just written.
        CRightMap reread;
        QCOMPARE(reread.allRights(), map->allRights());
        // Equality alone would also hold if both maps lacked the same names, so the count is
        // checked too.
        QCOMPARE(customRightsOf(reread).size(), names.size());
    }

    void addingAStandardNameIsRefused()
    {
        const auto map = mapFrom(QString());
        CLogCapture log;
        // The call trips exactly one assertion, which is logged without ending the process, and
        // Read keeps 0x001 instead of taking 0x7.
        map->addCustomRight(QStringLiteral("Read"), Flags(0x7));
        QCOMPARE(log.assertConditions(), QStringList{"!m_StandardRights.contains(name)"});
        QCOMPARE(uint(map->getFlags(QStringLiteral("Read"))), 0x001u);
        QCOMPARE(map->getRightCount(), 6);
    }

    void predicates_data()
    {
        QTest::addColumn<QString>("predicate");
        // For isSubOrEqualMask the first word is the mask and the second the flags that must fit
        // into it. The other predicates take only the first, and their rows put 0 in the second.
        QTest::addColumn<uint>("first");
        QTest::addColumn<uint>("second");
        QTest::addColumn<bool>("expected");

        QTest::newRow("sub: Read/Write in Administrator") << "isSubOrEqualMask" << 0x7FFu << 0x541u << true;
        // 0x753 has the bits 0x212 outside 0x541.
        QTest::newRow("sub: Superuser not in Read/Write") << "isSubOrEqualMask" << 0x541u << 0x753u << false;
        // A word containing all of 0xFFF fits into no mask, not even an equal one. The same rule
        // rejects 0x1FFF in 0xFFFF below, although no bit is outside.
        QTest::newRow("sub: Master-User never") << "isSubOrEqualMask" << 0xFFFu << 0xFFFu << false;
        QTest::newRow("sub: equal") << "isSubOrEqualMask" << 0x541u << 0x541u << true;
        QTest::newRow("sub: nothing in nothing") << "isSubOrEqualMask" << 0u << 0u << true;
        QTest::newRow("sub: bit beyond twelve") << "isSubOrEqualMask" << 0xFFFu << 0x1000u << false;
        QTest::newRow("sub: master word with more bits") << "isSubOrEqualMask" << 0xFFFFu << 0x1FFFu << false;
        QTest::newRow("admin: Administrator") << "isAdmin" << 0x7FFu << 0u << true;
        QTest::newRow("admin: Master-User") << "isAdmin" << 0xFFFu << 0u << true;
        QTest::newRow("admin: Superuser") << "isAdmin" << 0x753u << 0u << false;
        QTest::newRow("superuser: Superuser") << "isSuperuser" << 0x753u << 0u << true;
        // 0x752 lacks only bit 0x001, and one missing bit is enough to fail.
        QTest::newRow("superuser: one bit short") << "isSuperuser" << 0x752u << 0u << false;
        QTest::newRow("readwrite: Read/Write") << "isReadWrite" << 0x541u << 0u << true;
        QTest::newRow("readwrite: without file change") << "isReadWrite" << 0x141u << 0u << false;
        QTest::newRow("anonymous: nothing") << "isReadOnlyAnonymous" << 0u << 0u << true;
        // Bit 0x400 alone still counts as anonymous, while bit 0x001 alone does not.
        QTest::newRow("anonymous: file change only") << "isReadOnlyAnonymous" << 0x400u << 0u << true;
        QTest::newRow("anonymous: Read") << "isReadOnlyAnonymous" << 0x001u << 0u << false;
        QTest::newRow("master: Master-User") << "isMasterUser" << 0xFFFu << 0u << true;
        QTest::newRow("master: Administrator") << "isMasterUser" << 0x7FFu << 0u << false;
    }

    void predicates()
    {
        QFETCH(QString, predicate);
        QFETCH(uint, first);
        QFETCH(uint, second);
        QFETCH(bool, expected);
        // Starts as the opposite of the expected value, so a row passes only if a branch really
        // assigned the result.
        bool actual = !expected;
        if (predicate == QLatin1String("isSubOrEqualMask"))
            actual = CRightMap::isSubOrEqualMask(Flags(first), Flags(second));
        else if (predicate == QLatin1String("isAdmin"))
            actual = CRightMap::isAdmin(Flags(first));
        else if (predicate == QLatin1String("isSuperuser"))
            actual = CRightMap::isSuperuser(Flags(first));
        else if (predicate == QLatin1String("isReadWrite"))
            actual = CRightMap::isReadWrite(Flags(first));
        else if (predicate == QLatin1String("isReadOnlyAnonymous"))
            actual = CRightMap::isReadOnlyAnonymous(Flags(first));
        else if (predicate == QLatin1String("isMasterUser"))
            actual = CRightMap::isMasterUser(Flags(first));
        else
            QFAIL("unknown predicate");
        QCOMPARE(actual, expected);
    }

    void shortNames_data()
    {
        QTest::addColumn<uint>("flags");
        QTest::addColumn<QString>("name");
        QTest::newRow("nothing") << 0x000u << "R (A)";
        QTest::newRow("Read") << 0x001u << "R";
        // Only the word 0 is shown as "R (A)". 0x400 gives "R", although isReadOnlyAnonymous()
        // accepts it.
        QTest::newRow("file change without Read") << 0x400u << "R";
        QTest::newRow("Read/Write") << 0x541u << "R+W";
        QTest::newRow("Superuser") << 0x753u << "R+W+I";
        QTest::newRow("Administrator") << 0x7FFu << "R+W+I+D";
        // Master-User has no piece of its own and looks like Administrator.
        QTest::newRow("Master-User") << 0xFFFu << "R+W+I+D";
        // 0x543 contains 0x541 but lacks 0x210 of Superuser's 0x753, so the name stops at "+W".
        QTest::newRow("custom between") << 0x543u << "R+W";
    }

    void shortNames()
    {
        QFETCH(uint, flags);
        QFETCH(QString, name);
        const auto map = mapFrom(QString());
        QCOMPARE(map->getShortNameForFlags(Flags(flags)), name);
    }

    void permissionLevels_data()
    {
        QTest::addColumn<uint>("flags");
        QTest::addColumn<QString>("level");
        QTest::newRow("none") << 0x000u << "none";
        QTest::newRow("read") << 0x001u << "read";
        QTest::newRow("readWrite") << 0x541u << "readWrite";
        QTest::newRow("superuser") << 0x753u << "superuser";
        QTest::newRow("administrator") << 0x7FFu << "administrator";
        QTest::newRow("masterUser") << 0xFFFu << "masterUser";
    }

    void permissionLevels()
    {
        QFETCH(uint, flags);
        QFETCH(QString, level);
        CLogCapture log;
        QCOMPARE(CRightMap::rightFlagsToPermissionLevel(Flags(flags)), level);
        const COptional<Flags> back = CRightMap::permissionLevelToRightFlags(level);
        // isSet() is needed because the level "none" legitimately converts to flags 0; the value
        // alone would not tell it from an unknown level.
        QVERIFY(back.isSet());
        QCOMPARE(uint(*back), flags);
        QVERIFY(log.assertConditions().isEmpty());
    }

    void unknownPermissionLevels()
    {
        CLogCapture log;
        // Only the six standard words have a level. 0x543 matches none exactly, which gives an
        // empty string and one failed assertion.
        QCOMPARE(CRightMap::rightFlagsToPermissionLevel(Flags(0x543)), QString());
        QCOMPARE(log.assertConditions(), QStringList{"false"});
        // Levels are matched exactly: different case, a trailing blank or an empty text leaves the
        // result unset.
        QVERIFY(!CRightMap::permissionLevelToRightFlags(QStringLiteral("ReadWrite")).isSet());
        QVERIFY(!CRightMap::permissionLevelToRightFlags(QStringLiteral("NONE")).isSet());
        QVERIFY(!CRightMap::permissionLevelToRightFlags(QString()).isSet());
        QVERIFY(!CRightMap::permissionLevelToRightFlags(QStringLiteral("read ")).isSet());
    }

    void defaultRightFlags()
    {
        // Ascending by flags and without custom rights, whatever order the names sort in.
        const QList<Flags> expected = {Flags(), Flags(0x001), Flags(0x541),
                                       Flags(0x753), Flags(0x7FF), Flags(0xFFF)};
        {
            const auto map = mapFrom(QStringLiteral("Auditor:41"));
            QCOMPARE(map->getDefaultRightFlags(), expected);
        }
        CReversedRightNames catalogue;
        // The translator is active only while the map is built, which shows that the standard
        // names are fixed at construction and survive its removal.
        QVERIFY(QCoreApplication::installTranslator(&catalogue));
        const auto map = mapFrom(QString());
        QCoreApplication::removeTranslator(&catalogue);
        // The keys now run from Master-User down to Read (Anonymous).
        const QStringList names = map->getAllRightNames(false);
        QCOMPARE(names.first(), QStringLiteral("U Master"));
        QCOMPARE(names.last(), QStringLiteral("Z Anonym"));
        QCOMPARE(map->getDefaultRightFlags(), expected);
        // The map's names, pieces and patterns are the texts of the catalogue
        // at construction and lookup time.
        QCOMPARE(uint(map->getFlags(QStringLiteral("X Schreiben"))), 0x541u);
        // Installed again because short names and the role pattern are translated at each call:
        // "R" and "+W" become "L+S". No right has the flags 0x3, so the lookup creates role number
        // 1 from the translated pattern.
        QVERIFY(QCoreApplication::installTranslator(&catalogue));
        QCOMPARE(map->getShortNameForFlags(Flags(0x541)), QStringLiteral("L+S"));
        QCOMPARE(map->getRightNameByFlags(Flags(0x3)), QStringLiteral("Eigene Rolle 1"));
        QCoreApplication::removeTranslator(&catalogue);
    }

    void namesWithinMask()
    {
        // Only Auditor can fit into 0xFFF. Everything, Wide and Big contain the whole master word,
        // and Outside has bit 0x1000 beyond the mask.
        const auto map = mapFrom(QStringLiteral("Auditor:41, Everything:fff, Wide:1fff, Outside:1000, Big:ffff"));
        // sortRightsByFlagsDesc() receives names but no map, so this map has to be the shared
        // instance while sorting is tested.
        CRightMapInstanceGuard guard(map.get());
        // Unsorted results list the standard rights in key order first and the custom ones after
        // them, so Auditor comes last.
        const QStringList expected = {"Administrator", "Read", "Read (Anonymous)", "Read/Write", "Superuser", "Auditor"};
        QCOMPARE(map->getAllRightNamesSubOrEqualMask(Flags(0xFFF), false), expected);
        QCOMPARE(map->getAllRightsSubOrEqualMask(Flags(0xFFF), false),
                 (QList<Flags>{Flags(0x7FF), Flags(0x001), Flags(), Flags(0x541), Flags(0x753), Flags(0x041)}));
        QCOMPARE(map->getAllRightNamesSubOrEqualMask(Flags(0x541), false),
                 (QStringList{"Read", "Read (Anonymous)", "Read/Write", "Auditor"}));

        // Sorted by flags, largest first.
        QCOMPARE(map->getAllRightNamesSubOrEqualMask(Flags(0xFFF), true),
                 (QStringList{"Administrator", "Superuser", "Read/Write", "Auditor", "Read", "Read (Anonymous)"}));
        QCOMPARE(map->getAllRightsSubOrEqualMask(Flags(0x7FF), true),
                 (QList<Flags>{Flags(0x7FF), Flags(0x753), Flags(0x541), Flags(0x041), Flags(0x001), Flags()}));
        const QStringList all = map->getAllRightNames(true);
        QCOMPARE(all.size(), 11);
        QCOMPARE(all.first(), QStringLiteral("Big"));
        QCOMPARE(all.last(), QStringLiteral("Read (Anonymous)"));
        // Checks for "not smaller" rather than "larger", because Everything and Master-User share
        // 0xFFF.
        for (int i = 1; i < all.size(); ++i)
            QVERIFY(uint(map->getFlags(all.at(i - 1))) >= uint(map->getFlags(all.at(i))));
        QVERIFY(sortRightsByFlagsDesc(QStringLiteral("Wide"), QStringLiteral("Everything")));
        // Equal flags must compare as false, as a sort needs a strict ordering.
        QVERIFY(!sortRightsByFlagsDesc(QStringLiteral("Everything"), QStringLiteral("Master-User")));
    }

    void customRoles()
    {
        const auto map = mapFrom(QString());
        // The first lookup of an unknown word adds a role to the map and the second finds it
        // again, so the count ends at 6 + 2 = 8.
        QCOMPARE(map->getRightNameByFlags(Flags(0x543)), QStringLiteral("Custom Role 1"));
        QCOMPARE(map->getRightNameByFlags(Flags(0x543)), QStringLiteral("Custom Role 1"));
        QCOMPARE(map->getRightNameByFlags(Flags(0x041)), QStringLiteral("Custom Role 2"));
        QCOMPARE(map->getRightNameByFlags(Flags(0x541)), QStringLiteral("Read/Write"));
        QCOMPARE(map->getRightCount(), 8);
        // In memory only.
        QCOMPARE(stored(), QString());

        // Number 1 already belongs to 0x003, so the word 0x543 gets the next free number.
        const auto taken = mapFrom(QStringLiteral("Custom%20Role%201: 0003"));
        QCOMPARE(taken->getRightNameByFlags(Flags(0x543)), QStringLiteral("Custom Role 2"));
        QCOMPARE(taken->getRightNameByFlags(Flags(0x003)), QStringLiteral("Custom Role 1"));

        // Among equal flags the name that sorts first wins.
        const auto twin = mapFrom(QStringLiteral("Auditor: 0001, Viewer: 0541"));
        QCOMPARE(twin->getRightNameByFlags(Flags(0x001)), QStringLiteral("Auditor"));
        QCOMPARE(twin->getRightNameByFlags(Flags(0x541)), QStringLiteral("Read/Write"));
    }

    void customRolesFromThreads()
    {
        const auto map = mapFrom(QString());
        const int threadCount = 8;
        const int wordCount = 50;
        // Holds every thread at its start until all eight exist, so that their lookups overlap.
        QSemaphore start;
        // Sized up front, with one element per thread index.
        QVector<QStringList> seen(threadCount);
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < threadCount; ++t) {
            // The index is captured by value because the loop changes it while threads are already
            // running.
            threads.emplace_back(QThread::create([&, t] {
                start.acquire();
                // Each thread walks the words from another starting point.
                QStringList names;
                for (int i = 0; i < wordCount; ++i)
                    names << QString();
                for (int k = 0; k < wordCount; ++k) {
                    // Thread 1 starts at word 7 and wraps round to 6. Results are stored by word,
                    // not by visiting order, so the lists can be compared.
                    const int i = (k + t * 7) % wordCount;
                    names[i] = map->getRightNameByFlags(Flags(0x1000 + i));
                }
                seen[t] = names;
            }));
            threads.back()->start();
        }
        start.release(threadCount);
        // The results may be read only once every thread has finished.
        for (auto &thread : threads)
            QVERIFY(thread->wait(60000));

        // Which number a word gets depends on scheduling, so the checks only ask for consistency:
        // one new right per word, the same names in all threads, no name used twice, and each name
        // leading back to its word.
        QCOMPARE(map->getRightCount(), 6 + wordCount);
        for (int t = 1; t < threadCount; ++t)
            QCOMPARE(seen.at(t), seen.at(0));
        QCOMPARE(QSet<QString>(seen.at(0).begin(), seen.at(0).end()).size(), wordCount);
        for (int i = 0; i < wordCount; ++i)
            QCOMPARE(uint(map->getFlags(seen.at(0).at(i))), uint(0x1000 + i));
    }
};

// A class with Q_OBJECT in a source file needs its generated .moc file included after the
// declaration, hence the last line.
KM_TEST_MAIN(TestRightMap)
#include "tst_rightmap.moc"
