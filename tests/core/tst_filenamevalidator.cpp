/*
 * Tests which file names CFileNameValidatorCore accepts, and the error it reports for the others.
 * Each test gets a fresh Space from the fixture and places files on disk, rows in the database or
 * a filter pattern. It then asks about a name through run(), which wraps validateImpl(), or
 * through the static isValid(). The option bits select the checks beyond the basic ones on the
 * name, so many cases differ only in their bits.
 */
#include <QtTest>

#include <memory>

#include <QDir>
#include <QFile>

#include "core/FileNameValidatorCore.h"
#include "fs/FSFilter.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

using V = CFileNameValidatorCore;
// Lets the error enum travel through QVariant, which QTest columns and QFETCH need. The macro has
// to stand at global scope, ahead of the code that uses the type as a column.
Q_DECLARE_METATYPE(CFileNameValidatorCore::Error)

class TestFileNameValidator : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;

    CPath root() const { return m_Space->getSpaceRoot(); }
    // Turns a path relative to the Space root into a full one; the tests use it for folders on
    // disk and for the folder handed to the validator.
    CPath inRoot(const QString &relative) const { return CPath(root()).append(CPath(relative)); }

    // Creates an empty file. The folder it goes into must already exist, since opening a file does
    // not create folders.
    void makeFile(const QString &relative)
    {
        QFile file(inRoot(relative).absolutePathAndName());
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    // One run of validateImpl: its result and the last error.
    QPair<int, V::Error> run(const QString &name, QFlags<V::ValidateOption> options, const CPath &folder,
        bool pathOnlyInDB = false)
    {
        V validator(true, options);
        validator.setPath(folder, pathOnlyInDB);
        validator.setSpaceID(m_Space->getSpaceID());
        // validateImpl() takes the name and the position by reference, so it gets a copy and the
        // caller's name stays as it was.
        QString copy = name;
        int pos = 0;
        // In these tests 0 comes with E_None and means accepted, 1 means refused, and 2 is the
        // answer for a name that is too long.
        const int result = validator.validateImpl(copy, pos);
        return qMakePair(result, validator.getLastError());
    }

private slots:
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Names"));
        QVERIFY(m_Space);
        // The filter test uses this shared instance directly, so it has to exist before any test
        // runs.
        QVERIFY(CFSFilter::instance());
    }

    // The Space is released while the fixture that made it is still there.
    void cleanup()
    {
        m_Space.clear();
        m_Fixture.reset();
    }

    // The file exists on disk, but without options nobody looks there, so its name passes. A
    // forbidden character is refused even with no option set.
    void noOptionsCheckTheNameOnly()
    {
        makeFile(QStringLiteral("taken.txt"));
        QCOMPARE(run(QStringLiteral("taken.txt"), {}, root()), qMakePair(0, V::E_None));
        QCOMPARE(run(QStringLiteral("bad|name"), {}, root()), qMakePair(1, V::E_Invalid));
        QCOMPARE(run(QStringLiteral("taken.txt"), V::VO_ExistsInFS, root()), qMakePair(1, V::E_FileExistsInFS));
    }

    void emptyNameIsRefused_data()
    {
        QTest::addColumn<int>("options");
        QTest::newRow("none") << 0;
        QTest::newRow("name") << 0x1;
        // 0xF7 sets every bit of the low byte except 0x08.
        QTest::newRow("every check") << 0xF7;
    }

    // An empty name gives E_Empty whatever the options, both through validateImpl() and through
    // isValid(), so it comes ahead of the results of the other checks.
    void emptyNameIsRefused()
    {
        QFETCH(int, options);
        QCOMPARE(run(QString(), QFlags<V::ValidateOption>(options), root()), qMakePair(1, V::E_Empty));
        V::Error error = V::E_None;
        QVERIFY(!V::isValid(QString(), true, QFlags<V::ValidateOption>(options), root(), false,
            m_Space->getSpaceID(), &error));
        QCOMPARE(error, V::E_Empty);
    }

    void existence_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("options");
        QTest::addColumn<bool>("pathOnlyInDB");
        QTest::addColumn<int>("result");
        QTest::addColumn<V::Error>("error");
        // In this table 0x10 looks on disk, 0x40 and 0x80 look in the database, and 0x20 makes the
        // comparison case-sensitive.
        QTest::newRow("folder on disk") << "DiskDir" << 0x10 << false << 1 << V::E_DirExistsInFS;
        QTest::newRow("file on disk") << "disk.txt" << 0x10 << false << 1 << V::E_FileExistsInFS;
        QTest::newRow("folder in the database") << "DbDir" << 0x40 << false << 1 << V::E_DirExistsInDB;
        QTest::newRow("file in the database") << "db.txt" << 0x40 << false << 1 << V::E_FileExistsInDB;
        QTest::newRow("0x80 checks the database too") << "db.txt" << 0x80 << false << 1 << V::E_FileExistsInDB;
        // 0x50 asks for disk and database, but pathOnlyInDB leaves the disk out. The file exists
        // only on disk, so the name counts as free.
        QTest::newRow("disk only, only in the database") << "disk.txt" << 0x50 << true << 0 << V::E_None;
        // The disk test is the volume's own: on a case-sensitive volume the
        // kernel shows no other letter case of a name.
        QTest::newRow("other case on disk, insensitive") << "DISK.TXT" << 0x10 << false << 0 << V::E_None;
        QTest::newRow("other case on disk, sensitive") << "DISK.TXT" << 0x20 << false << 0 << V::E_None;
        QTest::newRow("other case in the database") << "DB.TXT" << 0x40 << false << 1 << V::E_FileExistsInDB;
        // 0x60 is 0x40 with 0x20 added: DB.TXT no longer matches db.txt, while the row above,
        // without that bit, finds it.
        QTest::newRow("other case in the database, sensitive") << "DB.TXT" << 0x60 << false << 0 << V::E_None;
        QTest::newRow("free") << "new.txt" << 0x57 << false << 0 << V::E_None;
        // The same trashed row is found when the path exists only in the database and ignored
        // otherwise; the two rows differ in nothing but that flag.
        QTest::newRow("trashed entry only in the database") << "trashed.txt" << 0x40 << true << 1
                                                             << V::E_FileExistsInDB;
        QTest::newRow("trashed entry is not visible") << "trashed.txt" << 0x40 << false << 0 << V::E_None;
    }

    // Every row runs against the same set of entries: a folder and a file on disk, a folder and a
    // file in the database, and a trashed file. Only the question changes.
    void existence()
    {
        QFETCH(QString, name);
        QFETCH(int, options);
        QFETCH(bool, pathOnlyInDB);
        QFETCH(int, result);
        QFETCH(V::Error, error);
        QVERIFY(QDir().mkpath(inRoot(QStringLiteral("DiskDir")).absolutePathAndName()));
        makeFile(QStringLiteral("disk.txt"));
        const quint32 space = m_Space->getSpaceID();
        QVERIFY(m_Fixture->db().addFolder(space, QStringLiteral("/"), QStringLiteral("DbDir")) != 0);
        QVERIFY(m_Fixture->db().addFile(space, QStringLiteral("/"), QStringLiteral("db.txt"),
                    {{"GlobalID", QByteArray("file-db")}}) != 0);
        // Visible (4) and trashed (2).
        QVERIFY(m_Fixture->db().addFile(space, QStringLiteral("/"), QStringLiteral("trashed.txt"),
                    {{"Flags", 4 | 2}, {"GlobalID", QByteArray("file-trashed")}, {"TrasherID", 1},
                        {"TrashTime", 2000.0}}) != 0);
        CLogCapture capture;
        // Confirms that the capture starts empty, so a condition seen after the run must come from
        // the validator. Joining the list puts the text of an unexpected condition into the
        // failure message.
        QCOMPARE(capture.assertConditions().join(QLatin1Char('|')), QString());
        QCOMPARE(run(name, QFlags<V::ValidateOption>(options), root(), pathOnlyInDB), qMakePair(result, error));
        QCOMPARE(capture.assertConditions().join(QLatin1Char('|')), QString());
    }

    // The database folder is derived from the part of the path below the Space root: a/b becomes
    // /a/b/, where deep.txt is listed. Asking in a looks in /a/ and finds nothing. The file is
    // never created on disk, so only the database can answer.
    void subfolderEntriesUseTheirDatabaseFolder()
    {
        const quint32 space = m_Space->getSpaceID();
        QVERIFY(QDir().mkpath(inRoot(QStringLiteral("a/b")).absolutePathAndName()));
        QVERIFY(m_Fixture->db().addFile(space, QStringLiteral("/a/b/"), QStringLiteral("deep.txt"),
                    {{"GlobalID", QByteArray("file-deep")}}) != 0);
        QCOMPARE(run(QStringLiteral("deep.txt"), V::VO_ExistsInDB, inRoot(QStringLiteral("a/b"))),
            qMakePair(1, V::E_FileExistsInDB));
        QCOMPARE(run(QStringLiteral("deep.txt"), V::VO_ExistsInDB, inRoot(QStringLiteral("a"))), qMakePair(0, V::E_None));
    }

    void filters()
    {
        // The pattern is anchored at both ends and written relative to the Space root, so it fits
        // /Filtered/zz-secret but not /Filtered/zz-other.
        QVERIFY(CFSFilter::instance()->addFilter(QStringLiteral("^/Filtered/zz-secret$")));
        QVERIFY(QDir().mkpath(inRoot(QStringLiteral("Filtered")).absolutePathAndName()));
        QCOMPARE(run(QStringLiteral("zz-secret"), V::VO_FSFilter, inRoot(QStringLiteral("Filtered"))),
            qMakePair(1, V::E_Filtered));
        QCOMPARE(run(QStringLiteral("zz-other"), V::VO_FSFilter, inRoot(QStringLiteral("Filtered"))),
            qMakePair(0, V::E_None));
        // A folder outside the Space root is never filtered (and reported).
        CLogCapture capture;
        // This absolute path reads like the filtered one but does not lie under the Space root, so
        // there is no relative path to match.
        QCOMPARE(run(QStringLiteral("zz-secret"), V::VO_FSFilter, CPath(QStringLiteral("/Filtered"))),
            qMakePair(0, V::E_None));
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("pathAndName.isSubPath(m_SpaceRoot)")});
    }

    // 300 characters exceed the 255 bytes that common Linux file systems allow for a name. The
    // result is 2 here, unlike the 1 of the other refusals.
    void tooLong()
    {
        const QString name(300, QLatin1Char('n'));
        QCOMPARE(run(name, V::VO_Length, root()), qMakePair(2, V::E_TooLong));
        QCOMPARE(run(QStringLiteral("short"), V::VO_Length, root()), qMakePair(0, V::E_None));
    }

    void errorTexts_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "";
        QTest::newRow("1") << 1 << "Filename is empty.";
        QTest::newRow("2") << 2 << "Filename is invalid.";
        QTest::newRow("3") << 3 << "Filename is filtered.";
        QTest::newRow("4") << 4 << "Filename/Path too long.";
        // Codes 5 and 7 share one text, as do 6 and 8, so a caller that needs to tell them apart
        // must compare the code and not the text.
        QTest::newRow("5") << 5 << "Directory already exists.";
        QTest::newRow("6") << 6 << "File already exists.";
        QTest::newRow("7") << 7 << "Directory already exists.";
        QTest::newRow("8") << 8 << "File already exists.";
        // Numbers outside the known range, above or below, get a fallback text instead of an empty
        // one.
        QTest::newRow("9") << 9 << "Unknown Error.";
        QTest::newRow("-1") << -1 << "Unknown Error.";
    }

    void errorTexts()
    {
        QFETCH(int, error);
        QFETCH(QString, text);
        QCOMPARE(V::errorToString(V::Error(error)), text);
    }

    void folderCreationOptions()
    {
        const quint32 space = m_Space->getSpaceID();
        QVERIFY(m_Fixture->db().addFolder(space, QStringLiteral("/"), QStringLiteral("Existing")) != 0);
        // 0x43 includes the database check 0x40 but not the case bit 0x20, which is why "existing"
        // collides with the stored folder "Existing".
        const QFlags<V::ValidateOption> options(0x43);
        // Starts with a real error so that the E_None expected below proves that isValid() also
        // writes the result on success.
        V::Error error = V::E_Invalid;
        QVERIFY(V::isValid(QStringLiteral("Fresh"), true, options, root(), false, space, &error));
        QCOMPARE(error, V::E_None);
        QVERIFY(!V::isValid(QStringLiteral("existing"), true, options, root(), false, space, &error));
        QCOMPARE(error, V::E_DirExistsInDB);
        QCOMPARE(V::errorToString(error), QStringLiteral("Directory already exists."));
        QVERIFY(!V::isValid(QStringLiteral("a:b"), true, options, root(), false, space, &error));
        QCOMPARE(error, V::E_Invalid);
        // Without a Space nothing is found in the database.
        QVERIFY(V::isValid(QStringLiteral("Existing"), true, options, root(), false, 0, nullptr));
    }
};

KM_TEST_MAIN(TestFileNameValidator)
#include "tst_filenamevalidator.moc"
