/*
 * Tests CPathValidator, which decides whether a folder may be used for a Space, the Spaces folder
 * or the data folder. Qt Test runs init and cleanup around each test function and each data row,
 * so a row starts with a new Space fixture, a fake volume system and an emptied temporary folder.
 * A check returns a bool and leaves an error code and message in the validator, with 0 for no
 * error. The data-driven tests compare code and result, and the message where one code has several
 * causes. Settings are reached through the global CKernel::sSettings(), so cleanup has to undo
 * what a row wrote there.
 */
#include <QtTest>

#include <memory>

#include <QDir>
#include <QFile>

#include "core/PathValidator.h"
#include "core/SpaceManager.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// ext4, NFS and a number no file system has.
const quint32 kPathValidatorExt4 = 0xEF53;
const quint32 kPathValidatorNfs = 0x6969;
const quint32 kPathValidatorUnknown = 0x12345678;

// Appends to a copy, so the caller's parent path stays as it was.
CPath pathValidatorChild(const CPath &parent, const QString &relative)
{
    return CPath(parent).append(CPath(relative));
}

} // namespace

class TestPathValidator : public QObject
{
    Q_OBJECT

private:
    // Both helpers are replaced in init for each row, so Spaces and volume properties set by one
    // row do not reach the next.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CFakeVolumeSystem> m_Volumes;
    // Lives as long as the test object, unlike the two helpers above, so the path stays the same
    // for all rows and cleanup must empty the folder by hand.
    QTemporaryDir m_Temp;

    // Without an argument this gives the temporary folder itself; otherwise a path below it, which
    // need not exist. Nothing is created on disk here.
    CPath temp(const QString &relative = QString()) const
    {
        const CPath base(m_Temp.path());
        return relative.isEmpty() ? base : pathValidatorChild(base, relative);
    }

    // QVERIFY returns from the function it stands in. A failed write therefore marks the test as
    // failed, but the calling test goes on after this helper returns.
    void setSetting(CSetting::ID id, const QString &value)
    {
        QVERIFY(CKernel::sSettings()->initSetting(id, true, value, false, false));
    }

private slots:
    // Sets up the neutral case: one writable ext4 volume mounted at /, which covers every absolute
    // path. A row that expects a volume error changes just the property it is about.
    void init()
    {
        QVERIFY(m_Temp.isValid());
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Volumes.reset(new CFakeVolumeSystem);
        QVERIFY(m_Volumes->setMountTable({QStringLiteral("/dev/sdz1 / ext4 rw 0 0")}));
        m_Volumes->m_Magic = kPathValidatorExt4;
        m_Volumes->m_ReadOnly = false;
    }

    void cleanup()
    {
        CSettings *settings = CKernel::sSettings();
        // A value left behind could change a later row. With BACKUP_PATH still pointing at a
        // tested folder, for example, an expected 0 would become 8.
        for (CSetting::ID id : {CSetting::BACKUP_PATH, CSetting::ENABLE_NETWORK_VOLUMES, CSetting::NEW_DATA_PATH,
                 CSetting::CLEANUP_DATA_PATH, CSetting::VIRTUAL_FILESYSTEM_CACHE})
            settings->removeSetting(id);
        m_Volumes.reset();
        m_Fixture.reset();
        // Rows reuse names such as "New", so a leftover folder would turn "create, free" into
        // another case. QDir::Hidden is needed because one row creates New/.hidden and because
        // dontWriteTouchesNothing counts hidden entries too.
        for (const QString &entry : QDir(m_Temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            QFileInfo info(QDir(m_Temp.path()).filePath(entry));
            if (info.isDir())
                QDir(info.filePath()).removeRecursively();
            else
                QFile::remove(info.filePath());
        }
    }

    // Each row gives a name and the expected error code: 1 for an empty name, 2 for a forbidden
    // one, 3 for one that is too long.
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        // Length is limited twice, in characters and in bytes. 181 ASCII characters break the
        // first limit, while 180 are accepted further down.
        QTest::newRow("181 characters") << QString(181, QLatin1Char('a')) << 3;
        // U+00E9 takes two bytes in UTF-8, so 76 * 2 + 104 = 256 bytes in 76 + 104 = 180
        // characters. The character count is allowed, so the error can only come from the byte
        // count.
        QTest::newRow("180 characters, 256 bytes")
            << QString(76, QChar(0xE9)) + QString(104, QLatin1Char('a')) << 3;
        QTest::newRow("180 ASCII characters") << QString(180, QLatin1Char('a')) << 0;
        QTest::newRow("empty") << QString() << 1;
        QTest::newRow("dot") << "." << 2;
        QTest::newRow("dot dot") << ".." << 2;
        QTest::newRow("separator") << "a/b" << 2;
        // The NUL is joined in as a QChar, which keeps it inside the string; QString stores its
        // length and does not end at a zero character.
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << 2;
        QTest::newRow("plain") << "Project Plans" << 0;
    }

    // Runs each name twice, through checkName alone and through the whole creation check, and
    // expects the same code from both. The second run uses its own validator so that it cannot
    // pass on an error left by the first.
    void names()
    {
        QFETCH(QString, name);
        QFETCH(int, code);
        CPathValidator validator(temp(), name, false);
        QCOMPARE(validator.checkName(), code == 0);
        QCOMPARE(validator.getErrorCode(), code);
        if (code == 3)
            QCOMPARE(validator.getErrorMsg(),
                QStringLiteral("'%1':\nSpace name too long.").arg(validator.getPath().absolutePathAndName()));
        // The name rules run first for every Space folder.
        CPathValidator create(temp(), name, false);
        // With writing switched off, checkWriteable and checkCaseSensitivePath succeed without
        // probing the disk.
        create.setDontWrite();
        QCOMPARE(create.checkCreateNewSpace(), code == 0);
        QCOMPARE(create.getErrorCode(), code);
    }

    // An empty name gives an empty path rather than the parent folder. The single path checks
    // accept an empty path and leave the refusal to the name rule, so a caller that uses them
    // alone must test for emptiness itself. Only checkCreateNewSpace, which includes the name
    // rule, fails here, with code 1.
    void emptyNameGivesEmptyPath()
    {
        CPathValidator validator(temp(), QString(), false);
        QVERIFY(validator.getPath().isEmpty());
        QVERIFY(validator.checkPathLength());
        QVERIFY(validator.checkPathDoesNotExistOrIsEmpty());
        QVERIFY(validator.checkSomeKMInternalPathes(CPathValidator::ECompareToOther(15), {}));
        QVERIFY(validator.checkValidFileSystem());
        QVERIFY(validator.checkPathAndNameForSpaces(0, CPathValidator::ECompareToOther(15)));
        QVERIFY(!validator.checkCreateNewSpace());
        QCOMPARE(validator.getErrorCode(), 1);
        QCOMPARE(validator.getErrorMsg(), QStringLiteral("No Space name specified."));
    }

    // The setup column is a small language read by useCases: "dir X" and "file X" create X below
    // the temporary folder, other words select a prepared state. An empty relative path means the
    // base folder itself. Several causes share a code, for example 10 for four volume problems, so
    // the message tells them apart.
    void useCases_data()
    {
        QTest::addColumn<QString>("useCase");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("create, free") << "create" << "" << "New" << 0 << "";
        QTest::newRow("create, empty folder") << "create" << "dir New" << "New" << 0 << "";
        // A hidden file is enough to make the folder count as not empty; the plain empty folder in
        // the row above is accepted.
        QTest::newRow("create, only a hidden file") << "create" << "file New/.hidden" << "New" << 14
                                                    << "The Space folder already exists.";
        QTest::newRow("create, a file") << "create" << "file New" << "New" << 15
                                        << "The Space path references an existing file.";
        QTest::newRow("convert, missing") << "convert" << "" << "New" << 16 << "The path does not exist.";
        QTest::newRow("convert, a file") << "convert" << "file New" << "New" << 15 << "The path is not a directory.";
        QTest::newRow("convert, folder") << "convert" << "dir New" << "New" << 0 << "";
        QTest::newRow("restore, missing") << "restore" << "" << "New" << 0 << "";
        // Plain is a file, so Plain/sub cannot exist as a folder, yet the restore check does not
        // object.
        QTest::newRow("restore, below a file") << "restore" << "file Plain" << "Plain/sub" << 0 << "";
        // Names are compared without regard to case: "ARCHIVE" collides with the archived Space
        // "Archive" on creation. The next row shows that accepting an invitation tolerates the
        // same collision.
        QTest::newRow("create, archived name in other case")
            << "create" << "archived" << "ARCHIVE" << 4 << "An inactive Space with this name already exists.";
        QTest::newRow("invitation, archived name in other case") << "accept" << "archived" << "ARCHIVE" << 0 << "";
        // The path is also the root of the active Space, so code 4 instead of 6 shows that the
        // name collision is reported before the path collision.
        QTest::newRow("create, active name") << "create" << "active" << "Active" << 4
                                             << "An active Space with this name already exists.";
        QTest::newRow("invitation, active root") << "accept" << "active root" << "" << 6
                                                 << "A Space with this path already exists.";
        QTest::newRow("invitation, inside active root")
            << "accept" << "active root" << "Inner" << 7 << "The Space folder is located in an existing Space \"Active\".";
        QTest::newRow("convert, containing an active root")
            << "convert" << "active below" << "Outer" << 7 << "The Space folder contains an existing Space \"Active\".";
        // The Space whose ID is passed is left out of the comparison. The next row checks the same
        // path with ID 0, which excludes no Space, and gets code 6.
        QTest::newRow("relink, its own root") << "relink own" << "active root" << "" << 0 << "";
        QTest::newRow("relink, another's root") << "relink 0" << "active root" << "" << 6
                                                << "A Space with this path already exists.";
        QTest::newRow("create, the data folder") << "create" << "data" << "Store/data" << 8
                                                 << "The folder is currently reserved as the Kavrimond Data path.";
        // Reserved folders are protected in both directions: neither the data folder itself nor a
        // folder above it can be taken. Both give 8, with different messages.
        QTest::newRow("convert, holding the data folder")
            << "convert" << "data" << "Store" << 8 << "The folder contains the Kavrimond Data path.";
        QTest::newRow("create, the backup path") << "create" << "backup" << "Backup" << 8
                                                 << "The folder is currently reserved as your server and Space access backup path.";
        // Every absolute path lies below /, so treating this backup path like other reserved
        // folders would block every new Space. The row expects that it blocks none.
        QTest::newRow("create, backup path /") << "create" << "backup /" << "New" << 0 << "";
        QTest::newRow("create, network volume refused") << "create" << "nfs" << "New" << 10
                                                        << "The network volume is not supported.";
        QTest::newRow("create, network volume allowed") << "create" << "nfs allowed" << "New" << 0 << "";
        // WebDAV is refused although this setup enables network volumes, unlike NFS, which the
        // setting lets through in the row above.
        QTest::newRow("create, WebDAV volume") << "create" << "webdav" << "New" << 10
                                               << "The volume type is not supported.";
        QTest::newRow("create, unknown volume") << "create" << "unknown" << "New" << 10 << "The volume is unknown.";
        QTest::newRow("create, read-only volume") << "create" << "read-only" << "New" << 10
                                                  << "The volume is not writable.";
    }

    // Builds the state named by setup, picks the path, runs the check named by useCase and
    // compares code, result and message. A new setup word needs a branch here, because an
    // unmatched one is ignored without an error, whereas an unknown use case fails the test.
    void useCases()
    {
        QFETCH(QString, useCase);
        QFETCH(QString, setup);
        QFETCH(QString, relative);
        QFETCH(int, code);
        QFETCH(QString, message);
        // Stays 0 unless a setup adds the Space "Active"; only "relink own" reads it.
        quint32 activeID = 0;
        CPath base = temp();
        if (setup.startsWith(QLatin1String("dir "))) {
            QVERIFY(QDir().mkpath(temp(setup.mid(4)).absolutePathAndName()));
        } else if (setup.startsWith(QLatin1String("file "))) {
            const CPath file = temp(setup.mid(5));
            // QFile::open creates the file but no missing folders, so the parent has to exist
            // first. For "file New/.hidden" this creates New, which the row then tests.
            QVERIFY(QDir().mkpath(file.parent().absolutePathAndName()));
            QFile out(file.absolutePathAndName());
            QVERIFY(out.open(QIODevice::WriteOnly));
        } else if (setup == QLatin1String("archived")) {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Archive");
            options.phase = CSpace::P_ARCHIVED;
            QVERIFY(m_Fixture->addSpace(options));
        } else if (setup == QLatin1String("active") || setup == QLatin1String("active root")) {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Active");
            options.root = temp(QStringLiteral("Active"));
            QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
            QVERIFY(space);
            activeID = space->getSpaceID();
            // Moves the base to the Space's root, so an empty relative path means the root and
            // "Inner" means Active/Inner. With plain "active" the base stays the temporary folder.
            if (setup == QLatin1String("active root"))
                base = options.root;
        } else if (setup == QLatin1String("active below")) {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Active");
            options.root = temp(QStringLiteral("Outer/Active"));
            QVERIFY(m_Fixture->addSpace(options));
        } else if (setup == QLatin1String("data")) {
            QVERIFY(QDir().mkpath(temp(QStringLiteral("Store/data")).absolutePathAndName()));
            setSetting(CSetting::DATA_PATH, temp(QStringLiteral("Store/data")).absolutePathAndName());
        } else if (setup == QLatin1String("backup")) {
            setSetting(CSetting::BACKUP_PATH, temp(QStringLiteral("Backup")).absolutePathAndName());
        } else if (setup == QLatin1String("backup /")) {
            setSetting(CSetting::BACKUP_PATH, QStringLiteral("/"));
        } else if (setup.startsWith(QLatin1String("nfs"))) {
            // Matches both "nfs" and "nfs allowed"; the two differ only in the setting below.
            m_Volumes->m_Magic = kPathValidatorNfs;
            setSetting(CSetting::ENABLE_NETWORK_VOLUMES,
                setup == QLatin1String("nfs allowed") ? QStringLiteral("true") : QStringLiteral("false"));
        } else if (setup == QLatin1String("webdav")) {
            // The volume that holds the temporary folder, mounted through WebDAV.
            const CPath mountPoint = CFSVolumeInfo::getRootPathByPath(CPath(QFileInfo(m_Temp.path()).canonicalFilePath()));
            // An empty mount point would leave a gap in the mount table line and shift its fields.
            // The lookup also has to come before setMountTable, which replaces the table. The
            // magic number stays that of ext4, so the refusal must come from the mount entry.
            QVERIFY(!mountPoint.isEmpty());
            QVERIFY(m_Volumes->setMountTable(
                {QStringLiteral("https://dav.example %1 davfs rw 0 0").arg(mountPoint.absolutePathAndName())}));
            setSetting(CSetting::ENABLE_NETWORK_VOLUMES, QStringLiteral("true"));
        } else if (setup == QLatin1String("unknown")) {
            m_Volumes->m_Magic = kPathValidatorUnknown;
        } else if (setup == QLatin1String("read-only")) {
            m_Volumes->m_ReadOnly = true;
        }
        const CPath path = relative.isEmpty() ? base : pathValidatorChild(base, relative);
        CPathValidator validator(path, false);
        bool ok = false;
        if (useCase == QLatin1String("create"))
            ok = validator.checkCreateNewSpace();
        else if (useCase == QLatin1String("accept"))
            ok = validator.checkAcceptInvitation();
        else if (useCase == QLatin1String("convert"))
            ok = validator.checkConvertToSpace();
        else if (useCase == QLatin1String("restore"))
            ok = validator.checkRestoreSpace(0);
        else if (useCase == QLatin1String("relink own"))
            ok = validator.checkRelinkSpace(activeID);
        else if (useCase == QLatin1String("relink 0"))
            ok = validator.checkRelinkSpace(0);
        else
            QFAIL("unknown use case");
        // The code is compared before the bool, so a failing row reports which error came up and
        // not just true against false.
        QCOMPARE(validator.getErrorCode(), code);
        QCOMPARE(ok, code == 0);
        if (code != 0)
            QCOMPARE(validator.getErrorMsg(),
                QStringLiteral("'%1':\n%2").arg(path.absolutePathAndName(false, true), message));
    }

    // Checks the folders the program keeps for itself. Each call gets a new validator, so every
    // expected code comes from that call alone.
    void ownFoldersChecks()
    {
        // The Spaces folder itself may not hold the data folder's place.
        CPathValidator spaces(m_Fixture->spacesPath(), false);
        // The set names the settings whose folders are not held against the path. With SPACES_PATH
        // in it the current Spaces folder is accepted; with an empty set the same folder counts as
        // reserved and gives 8.
        QVERIFY(spaces.checkSpacesPath({CSetting::SPACES_PATH}, true));
        CPathValidator reserved(m_Fixture->spacesPath(), false);
        QVERIFY(!reserved.checkSpacesPath({}, true));
        QCOMPARE(reserved.getErrorCode(), 8);
        QVERIFY(reserved.getErrorMsg().endsWith(
            QStringLiteral("The folder is currently reserved as the standard path for your Spaces.")));
        CPathValidator missing(temp(QStringLiteral("NoSuchFolder")), false);
        QVERIFY(!missing.checkSpacesPath({}, true));
        QCOMPARE(missing.getErrorCode(), 16);

        CPathValidator data(temp(QStringLiteral("NewData")), false);
        QVERIFY(data.checkDataDir());
        CSpaceFixture::SpaceOptions options;
        // The Space's name differs from the folder name NewData, so the refusal below rests on
        // where its root lies. The same check passed before the Space was added.
        options.name = QStringLiteral("Held");
        options.root = temp(QStringLiteral("NewData"));
        QVERIFY(m_Fixture->addSpace(options));
        CPathValidator taken(temp(QStringLiteral("NewData")), false);
        QVERIFY(!taken.checkDataDir());
        QCOMPARE(taken.getErrorCode(), 4);
    }

    // Without setDontWrite both probes fail on a missing folder; with it both return true for the
    // same path. In that mode true means "not tested", not "writable".
    void dontWriteTouchesNothing()
    {
        const CPath missing = temp(QStringLiteral("absent"));
        CPathValidator writing(missing, false);
        QVERIFY(!writing.checkWriteable(missing));
        QVERIFY(!writing.checkCaseSensitivePath(missing));
        CPathValidator quiet(missing, false);
        quiet.setDontWrite();
        QVERIFY(quiet.checkWriteable(missing));
        QVERIFY(quiet.checkCaseSensitivePath(missing));

        // On an existing folder the probes really run. The final listing includes hidden entries,
        // so a forgotten probe file would be noticed under any name.
        CPathValidator real(temp(), false);
        QVERIFY(real.checkWriteable(temp()));
        QVERIFY(real.checkCaseSensitivePath(temp()));
        // The probes leave nothing behind.
        QVERIFY(QDir(m_Temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }

    // Covers the four results: 3 for the root of the Space whose ID is passed, 2 for a path inside
    // a Space, 1 for the existing temporary folder and 0 for a missing path. The ID of the Space
    // found is returned through the pointer.
    void targetPathStatus()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Target");
        options.root = temp(QStringLiteral("Target"));
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        quint32 found = 0;
        QCOMPARE(CPathValidator::getTargetPathStatus(options.root, id, &found), 3u);
        QCOMPARE(found, id);
        // Reset so that the next comparison proves the second call wrote the ID. That call spells
        // the folder "target" while the root is "Target", so the match ignores case.
        found = 0;
        QCOMPARE(CPathValidator::getTargetPathStatus(temp(QStringLiteral("target/deeper")), 0, &found), 2u);
        QCOMPARE(found, id);
        // The out pointer is optional; null is accepted.
        QCOMPARE(CPathValidator::getTargetPathStatus(temp(), 0, nullptr), 1u);
        // 77 is a marker: it must survive, because a result of 0 leaves the variable untouched.
        found = 77;
        QCOMPARE(CPathValidator::getTargetPathStatus(temp(QStringLiteral("missing")), 0, &found), 0u);
        QCOMPARE(found, 77u);
    }

    // An absolute path is accepted and a relative one refused.
    void platformPaths()
    {
        QVERIFY(CPathValidator::isPathValidOnCurrentPlatform(temp()));
        QVERIFY(!CPathValidator::isPathValidOnCurrentPlatform(CPath(QStringLiteral("relative/path"))));
    }

    // An empty comparison path is a caller's mistake: it is reported as a failed assertion
    // condition, while the comparison returns true and sets no error. The same error object fills
    // all three error arguments, so whichever one was used would show up as code 9.
    void comparingWithAnEmptyPathIsReported()
    {
        CPathValidator validator(temp(QStringLiteral("x")), false);
        const CPathValidator::Error error {9, QStringLiteral("never")};
        // Must exist before the call, since it collects the conditions reported while it is alive.
        CLogCapture capture;
        QVERIFY(validator.comparePaths(CPath(), CPathValidator::ECompareToOther(14), error, error, error));
        QCOMPARE(validator.getErrorCode(), 0);
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("!other.isEmpty()")});
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included here, after
// the full class definition.
KM_TEST_MAIN(TestPathValidator)
#include "tst_pathvalidator.moc"
