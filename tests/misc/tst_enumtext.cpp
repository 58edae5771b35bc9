/*
 * Checks how enumToString turns an enumeration value into text, using the keys in a class's Qt
 * meta-object. Two small gadget classes supply the cases: out-of-order, negative and aliased keys,
 * a flags type, and a derived class that registers nothing. The data-driven slots read value, form
 * and expected text from their _data partners; the later slots ask the same of an application
 * class and a Qt class. In these calls the third argument selects the flags form and the fourth
 * drops the "Class::Enum (...)" frame.
 */
#include <QNetworkReply>
#include <QtTest>

#include "fs/FSVolumeInfo.h"
#include "misc/EnumToString.h"
#include "support/TestMain.h"

// Gadgets shaped like the agent's registered enumerations.
class CPhaseHolder
{
    // Gives the class a staticMetaObject without deriving from QObject; Q_ENUM and Q_FLAG below
    // depend on it.
    Q_GADGET

public:
    enum Phase {
        P_INIT_JOIN = 0,
        P_JOINING_FROM_SNAPSHOT = 28,
        P_ACTIVE = 5,
        // Shares the value of P_ACTIVE; the first declared key is shown.
        P_ACTIVE_ALIAS = 5,
        P_NEGATIVE = -3,
    };
    Q_ENUM(Phase)

    enum PhaseOption {
        PF_None = 0,
        PF_MoveFilesFromBackupInFS = 1,
        PF_SkipLoadSnapshot = 2,
        PF_ForceCreateSnapshot = 4,
        PF_ForceCreatePitSnapshot = 8,
        PF_Export = 16,
    };
    // The flags type is registered under this plural name, so a lookup has to pass "PhaseOptions".
    // The non-zero options are single bits, which lets a combination be split back into its keys.
    Q_DECLARE_FLAGS(PhaseOptions, PhaseOption)
    Q_FLAG(PhaseOptions)
};

// Registers nothing of its own; the base's enumerations are found through it.
class CDerivedHolder : public CPhaseHolder
{
    // Gives the class a meta-object of its own, linked to the base's. Without it staticMetaObject
    // would be the inherited one, which carries the name CPhaseHolder.
    Q_GADGET

public:
    // Left without Q_ENUM, so the meta-object holds no keys for it although the C++ type exists.
    enum Unregistered { U_One = 1 };
};

class TestEnumText : public QObject
{
    Q_OBJECT

private slots:
    void keys_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("keyOnly");
        QTest::addColumn<QString>("text");
        QTest::newRow("key") << int(CPhaseHolder::P_ACTIVE) << true << "P_ACTIVE";
        QTest::newRow("full") << int(CPhaseHolder::P_ACTIVE) << false
                              << "CPhaseHolder::Phase (P_ACTIVE)";
        // Zero has a key of its own and must not be treated as a missing value.
        QTest::newRow("value 0") << 0 << true << "P_INIT_JOIN";
        QTest::newRow("declared out of order") << 28 << true << "P_JOINING_FROM_SNAPSHOT";
        QTest::newRow("negative key") << -3 << true << "P_NEGATIVE";
        // No key has the value 42, so the decimal number takes the key's place, bare or inside the
        // frame. The rows with -17 show that the sign survives.
        QTest::newRow("no key") << 42 << true << "42";
        QTest::newRow("no key, full") << 42 << false << "CPhaseHolder::Phase (42)";
        QTest::newRow("negative without key") << -17 << true << "-17";
        QTest::newRow("negative without key, full") << -17 << false << "CPhaseHolder::Phase (-17)";
    }

    void keys()
    {
        QFETCH(int, value);
        QFETCH(bool, keyOnly);
        QFETCH(QString, text);
        QCOMPARE(
            enumToString<CPhaseHolder>(CPhaseHolder::Phase(value), "Phase", false, keyOnly), text);
    }

    void flags_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("flagsForm");
        QTest::addColumn<bool>("keyOnly");
        QTest::addColumn<QString>("text");
        // 2 | 16 = 18, a value that no single option has. The flags form splits it into two keys
        // joined by "|", while the one-value form falls back to "18".
        const int both = CPhaseHolder::PF_SkipLoadSnapshot | CPhaseHolder::PF_Export;
        QTest::newRow("two flags") << both << true << true << "PF_SkipLoadSnapshot|PF_Export";
        QTest::newRow("two flags, full")
            << both << true << false
            << "CPhaseHolder::PhaseOptions (PF_SkipLoadSnapshot|PF_Export)";
        // With no bit set the zero option's key is expected, not an empty text.
        QTest::newRow("none") << 0 << true << true << "PF_None";
        QTest::newRow("one flag") << 8 << true << true << "PF_ForceCreatePitSnapshot";
        // Without the flags form a combination is no single key.
        QTest::newRow("combination as one value") << both << false << true << "18";
        QTest::newRow("single flag as one value") << 4 << false << true << "PF_ForceCreateSnapshot";
    }

    void flags()
    {
        QFETCH(int, value);
        QFETCH(bool, flagsForm);
        QFETCH(bool, keyOnly);
        QFETCH(QString, text);
        const CPhaseHolder::PhaseOptions options(value);
        QCOMPARE(enumToString<CPhaseHolder>(options, "PhaseOptions", flagsForm, keyOnly), text);
    }

    void unregisteredName_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("keyOnly");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown name")
            << QByteArray("ApiError") << false << "CDerivedHolder::ApiError (12)";
        QTest::newRow("unknown name, key only") << QByteArray("ApiError") << true << "12";
        QTest::newRow("declared, not registered")
            << QByteArray("Unregistered") << false << "CDerivedHolder::Unregistered (12)";
    }

    void unregisteredName()
    {
        // The lookup finds no enumeration under these names, so the text is built from what the
        // caller passed: the class asked, the name as given and the number 12. With keyOnly just
        // the number remains.
        QFETCH(QByteArray, name);
        QFETCH(bool, keyOnly);
        QFETCH(QString, text);
        QCOMPARE(enumToString<CDerivedHolder>(12, name.constData(), false, keyOnly), text);
    }

    void baseClassEnumerator()
    {
        // Found in the base's meta-object; the frame names the class asked.
        QCOMPARE(enumToString<CDerivedHolder>(CPhaseHolder::P_ACTIVE, "Phase", false, false),
            QStringLiteral("CDerivedHolder::Phase (P_ACTIVE)"));
        QCOMPARE(enumToString<CDerivedHolder>(CPhaseHolder::PhaseOptions(CPhaseHolder::PF_Export),
                     "PhaseOptions", true, true),
            QStringLiteral("PF_Export"));
    }

    void volumeEnumerations()
    {
        QCOMPARE(enumToString<CFSVolumeInfo>(CFSVolumeInfo::EXT, "FsType", false, true),
            QStringLiteral("EXT"));
        QCOMPARE(enumToString<CFSVolumeInfo>(CFSVolumeInfo::ZFS, "FsType", false, false),
            QStringLiteral("CFSVolumeInfo::FsType (ZFS)"));
        QCOMPARE(enumToString<CFSVolumeInfo>(CFSVolumeInfo::NetworkDrive, "DriveType", false, true),
            QStringLiteral("NetworkDrive"));
        // The cast yields a value without a key in FsType, so the number itself is shown, as for
        // the gadgets above.
        QCOMPARE(enumToString<CFSVolumeInfo>(CFSVolumeInfo::FsType(24), "FsType", false, true),
            QStringLiteral("24"));
    }

    void qtEnumeration()
    {
        // QNetworkReply registers NetworkError in its own meta-object, so a Qt class works by the
        // same route as the application's classes.
        QCOMPARE(enumToString<QNetworkReply>(
                     QNetworkReply::HostNotFoundError, "NetworkError", false, false),
            QStringLiteral("QNetworkReply::NetworkError (HostNotFoundError)"));
    }
};

// The .moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the meta-object code would be missing at link time.
KM_TEST_MAIN(TestEnumText)
#include "tst_enumtext.moc"
