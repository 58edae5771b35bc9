/*
 * Checks the zip archive into which a Space exports its activities: the names of the archive and
 * its entry, what the entry holds, and when the export is refused. Each test gets a fake clock and
 * a fixture with its own Spaces, runs the export, and then reads the archive back from disk with
 * QuaZip instead of trusting the return value alone. File names carry local time stamps, so the
 * custom main pins the time zone before the application object exists. The expected names in the
 * data rows depend on that zone.
 */
#include <QtTest>

#include <QTranslator>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>
#include <quazipnewinfo.h>
#include <zlib.h>

#include <time.h>

#include "core/Activities.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Five and a half hours east of UTC, without summer time: a stamp in UTC
// would differ in hours and minutes.
const char *const kSpaceExportZone = "KMT-5:30";

// A test catalogue that puts blanks into the words of the file names.
class CSpaceExportCatalogue : public QTranslator
{
public:
    // QTranslator counts as empty until a catalogue file is loaded, and installTranslator()
    // returns false for an empty one. Without this override the check on installing the catalogue
    // would fail.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *disambiguation, int n) const override
    {
        Q_UNUSED(disambiguation)
        Q_UNUSED(n)
        if (qstrcmp(context, "CSpace") != 0)
            return QString();
        if (qstrcmp(sourceText, "Export") == 0)
            return QStringLiteral("Space Export");
        if (qstrcmp(sourceText, "Activities") == 0)
            return QStringLiteral("All the Activities");
        // A null string means "no translation here", so Qt goes on to the next translator and in
        // the end to the source text. An empty but non-null string would be taken as the
        // translation.
        return QString();
    }
};

QDateTime spaceExportUtc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// The entries of an archive with their methods.
QMap<QString, int> spaceExportEntries(const QString &path)
{
    // The map sorts by name, so keys() comes back in alphabetical order whatever the order inside
    // the archive. Expected lists have to be written sorted, for example Activities_Docs.csv
    // before Docs/a.txt.
    QMap<QString, int> entries;
    QuaZip zip(path);
    // An archive that can't be opened gives the same empty map as one without entries. A test that
    // expects no entries must therefore check separately that the file exists.
    if (!zip.open(QuaZip::mdUnzip))
        return entries;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        if (zip.getCurrentFileInfo(&info))
            entries.insert(info.name, info.method);
    }
    return entries;
}

QByteArray spaceExportEntryContent(const QString &path, const QString &name)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip) || !zip.setCurrentFile(name))
        return QByteArray();
    // The file reads the entry that setCurrentFile() chose in the open archive. It is declared
    // after the archive and so is destroyed before it, which it needs because it works on the
    // archive through a pointer.
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

class TestSpaceExport : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // The defaults give a Space that is allowed to export. Tests switch off one condition at a
    // time: the export option, or the folder on disk into which the archive would be written.
    QSharedPointer<CSpace> addSpace(QFlags<CSpace::PhaseOption> options = CSpace::PF_Export,
        const QString &name = QStringLiteral("Docs"), bool folderOnDisk = true)
    {
        CSpaceFixture::SpaceOptions spaceOptions;
        spaceOptions.name = name;
        spaceOptions.phase = CSpace::P_UNPURGE_SPACE_IN_FS;
        spaceOptions.phaseOptions = options;
        spaceOptions.folderOnDisk = folderOnDisk;
        spaceOptions.columns.insert(QStringLiteral("CreationTime"), 1767225600000.0); // 2026-01-01 00:00 UTC
        return m_Fixture->addSpace(spaceOptions);
    }

    // Writes both times straight into the private data, null ones included, so a row without a
    // time also clears whatever was there.
    static void setSnapshotTimes(CSpace &space, const QDateTime &created, const QDateTime &modified)
    {
        CSpacePrivate &data = CSpaceTestAccess::data(space);
        data.m_PointInTimeSnapshotCreateTime = created;
        data.m_PointInTimeSnapshotModifyTime = modified;
    }

    static QString archivePath(const CSpace &space) { return space.getExportFile().absolutePathAndName(false, false); }

private slots:
    void init()
    {
        // The clock comes first and goes last, so that the fixture is set up, used and torn down
        // under the same fake time.
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        m_Fixture.reset();
        m_Clock.reset();
    }

    // Guards the other expectations: 10:00 UTC plus 5:30 is 15:30 local. If the zone were not in
    // force, this test would show the cause, while the rows of names() would merely show wrong
    // stamps.
    void zoneIsPinned()
    {
        QCOMPARE(spaceExportUtc(2026, 3, 1, 10, 0, 0).toLocalTime().time(), QTime(15, 30));
    }

    void names_data()
    {
        QTest::addColumn<QDateTime>("created");
        QTest::addColumn<QDateTime>("modified");
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("entry");

        const QDateTime created = spaceExportUtc(2026, 3, 1, 10, 0, 0);
        const QDateTime modified = spaceExportUtc(2026, 3, 2, 20, 45, 7);
        QTest::newRow("no snapshot") << QDateTime() << QDateTime() << "Export_Docs.zip" << "Activities_Docs.csv";
        // The stamp is the local form of the time as year, month, day, hour, minute and second:
        // 10:00:00 UTC on 1 March becomes 15:30:00, hence 20260301153000.
        QTest::newRow("created only") << created << QDateTime() << "Export_Docs_20260301153000.zip"
                                      << "Activities_Docs_20260301153000.csv";
        // 20:45:07 UTC on 2 March plus 5:30 is 02:15:07 on 3 March, hence 20260303021507. The row
        // fails if the time is converted but the date is still taken from UTC.
        QTest::newRow("both, next local day") << created << modified
                                              << "Export_Docs_20260301153000-20260303021507.zip"
                                              << "Activities_Docs_20260301153000-20260303021507.csv";
        // A modification time alone is not used.
        QTest::newRow("modified only") << QDateTime() << modified << "Export_Docs.zip" << "Activities_Docs.csv";
    }

    void names()
    {
        QFETCH(QDateTime, created);
        QFETCH(QDateTime, modified);
        QFETCH(QString, archive);
        QFETCH(QString, entry);
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        setSnapshotTimes(*space, created, modified);
        QCOMPARE(space->getExportFileBasename(QStringLiteral("Export_"), QStringLiteral(".zip")), archive);
        // The archive lies directly in the root of the Space, not in a folder of its own.
        CPath expected = space->getSpaceRoot();
        expected.append(CPath(archive));
        QCOMPARE(space->getExportFile(), expected);

        QVERIFY(space->exportSpaceActivitiesToArchive());
        // Comparing the whole list of keys also proves that the export put nothing else into the
        // archive. The entry carries the same stamps as the archive around it.
        QCOMPARE(spaceExportEntries(archivePath(*space)).keys(), QStringList{entry});
    }

    void baseNameWithoutPrefixOrSuffix()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QCOMPARE(space->getExportFileBasename(QString(), QString()), QStringLiteral("Docs"));
    }

    void translatedWordsGiveUnderscores()
    {
        // The catalogue has to be installed while the names are built, as both words are
        // translated: "Space Export" gives Space_Export_ and "All the Activities" gives
        // All_the_Activities_, each blank turned into an underscore.
        CSpaceExportCatalogue catalogue;
        QVERIFY(QCoreApplication::installTranslator(&catalogue));
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QCOMPARE(space->getExportFile().name(), QStringLiteral("Space_Export_Docs.zip"));
        QVERIFY(space->exportSpaceActivitiesToArchive());
        // The path is taken before the catalogue is removed, so that it is the translated name
        // under which the export has just written.
        const QString path = archivePath(*space);
        QCoreApplication::removeTranslator(&catalogue);
        QCOMPARE(spaceExportEntries(path).keys(), QStringList{QStringLiteral("All_the_Activities_Docs.csv")});
    }

    void activitiesEntryIsDeflatedCsv()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        // A range without entries writes nothing: one entry of today.
        QVERIFY(m_Fixture->db().addLog(space->getSpaceID(),
            {{QStringLiteral("Date"), m_Clock->now().date().toJulianDay()}, {QStringLiteral("Time"), 43200000}}));
        QVERIFY(space->exportSpaceActivitiesToArchive());
        const QString path = archivePath(*space);
        QVERIFY(path.endsWith(QStringLiteral("/Docs/Export_Docs.zip")));
        const QMap<QString, int> entries = spaceExportEntries(path);
        QCOMPARE(entries.keys(), QStringList{QStringLiteral("Activities_Docs.csv")});
        // Compares with zlib's own constant, so an entry that was merely stored without
        // compression would fail.
        QCOMPARE(entries.value(QStringLiteral("Activities_Docs.csv")), int(Z_DEFLATED));
        const QByteArray csv = spaceExportEntryContent(path, QStringLiteral("Activities_Docs.csv"));
        // Only the start of the header row is compared, which leaves further columns free to
        // change. On failure the whole text is printed.
        QVERIFY2(csv.startsWith("\"Date\",\"Time\",\"Type\""), csv.constData());
        QVERIFY(!space->hasSpaceError(CSpace::E_ExportFailed));
    }

    void createReplacesAndAddKeeps()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->exportSpaceActivitiesToArchive());
        const QString path = archivePath(*space);
        {
            // With false the existing archive is opened for adding. The block lets go of the
            // archive at its end, because the entries can be read back from disk only after the
            // archive has been closed and its directory written.
            QSharedPointer<QuaZip> zip = space->getExportArchive(false);
            QVERIFY(zip);
            QuaZipFile file(zip.data());
            QVERIFY(file.open(QIODevice::WriteOnly, QuaZipNewInfo(QStringLiteral("Docs/a.txt"))));
            file.write("a");
            file.close();
        }
        QCOMPARE(spaceExportEntries(path).keys(),
            (QStringList{QStringLiteral("Activities_Docs.csv"), QStringLiteral("Docs/a.txt")}));
        {
            // With true the archive is started afresh. Nothing is added before it is closed, so
            // what remains is a valid zip file without entries.
            QSharedPointer<QuaZip> zip = space->getExportArchive(true);
            QVERIFY(zip);
        }
        QVERIFY(QFile::exists(path));
        QVERIFY(spaceExportEntries(path).isEmpty());
    }

    void archiveThatCannotBeOpened()
    {
        // The Space exists in the database but its root folder does not, so the zip file has no
        // folder to be created in.
        QSharedPointer<CSpace> space = addSpace(CSpace::PF_Export, QStringLiteral("Docs"), false);
        QVERIFY(space);
        QVERIFY(!QFileInfo::exists(space->getSpaceRoot().absolutePathAndName(false, false)));
        CLogCapture log;
        QVERIFY(space->getExportArchive(true).isNull());
        QVERIFY(space->hasSpaceError(CSpace::E_ExportFailed));
        QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("ok")});
        QVERIFY(log.contains(QStringLiteral("Failed to open zip file")));

        log.clear();
        QVERIFY(!space->exportSpaceActivitiesToArchive());
        // The first condition is the one that opening the archive has just logged on its own. The
        // second is added by the export when it gets no archive, so one failure leaves two entries
        // here.
        QCOMPARE(log.assertConditions(), (QStringList{QStringLiteral("ok"), QStringLiteral("zip")}));
    }

    void missingExportOption()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::PF_None);
        QVERIFY(space);
        // The log holds the text of the failed condition, so this string has to match the source
        // of the assertion character for character.
        const QString assertion = QStringLiteral("getPhaseOptions().testFlag(CSpace::PF_Export)");
        CLogCapture log;
        // The two name methods log the assertion but still return the usual name. The two that
        // would write a file log it and then give up.
        QCOMPARE(space->getExportFileBasename(QStringLiteral("Export_"), QStringLiteral(".zip")),
            QStringLiteral("Export_Docs.zip"));
        QCOMPARE(log.assertConditions(), QStringList{assertion});
        log.clear();
        QCOMPARE(space->getExportFile().name(), QStringLiteral("Export_Docs.zip"));
        QCOMPARE(log.assertConditions(), QStringList{assertion});
        log.clear();
        QVERIFY(space->getExportArchive(true).isNull());
        QCOMPARE(log.assertConditions(), QStringList{assertion});
        log.clear();
        QVERIFY(!space->exportSpaceActivitiesToArchive());
        QCOMPARE(log.assertConditions(), QStringList{assertion});
        // archivePath() asks for the export file and thereby logs the assertion once more, so it
        // must come after the last look at the log. The missing option leaves neither a file nor
        // the export error on the Space.
        QVERIFY(!QFile::exists(archivePath(*space)));
        QVERIFY(!space->hasSpaceError(CSpace::E_ExportFailed));
    }

    void activitiesOfANonAdministratorAreRefused()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        options.phase = CSpace::P_UNPURGE_SPACE_IN_FS;
        options.phaseOptions = CSpace::PF_Export;
        options.localRights = 0x541;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QVERIFY(space->setSpaceOwnerInDB(0, false));
        QVERIFY(!space->exportSpaceActivitiesToArchive());
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        // The activities are also asked directly, past the Space. The same range of days succeeds
        // with nothing written in activitiesExportRefusals(), so the refusal here comes from the
        // rights and not from the range.
        QVERIFY(!CActivities::instance()->exportSpaceActivities(space->getSpaceID(), qMakePair(qint64(1), qint64(2)), &buffer));
        QVERIFY(buffer.data().isEmpty());
    }

    void activitiesExportRefusals()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CActivities *activities = CActivities::instance();
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        const quint32 id = space->getSpaceID();
        QVERIFY(!activities->exportSpaceActivities(0, qMakePair(qint64(1), qint64(2)), &buffer));
        QVERIFY(!activities->exportSpaceActivities(id, qMakePair(qint64(0), qint64(0)), &buffer));
        // The cast selects the overload that writes to a device, as another one takes the path of
        // a file.
        QVERIFY(!activities->exportSpaceActivities(id, qMakePair(qint64(1), qint64(2)), static_cast<QIODevice *>(nullptr)));
        QVERIFY(buffer.data().isEmpty());
        // Days without entries: nothing written.
        QVERIFY(activities->exportSpaceActivities(id, qMakePair(qint64(1), qint64(2)), &buffer));
        QVERIFY(buffer.data().isEmpty());
        // One entry on 2026-03-01.
        QVERIFY(m_Fixture->db().addLog(id));
        // 2461101 is the Julian day of 2026-03-01. First and last day are the same, which shows
        // that the range includes both of its ends.
        const QPair<qint64, qint64> day(2461101, 2461101);
        QVERIFY(activities->exportSpaceActivities(id, day, &buffer));
        QVERIFY(buffer.data().startsWith("\"Date\""));

        QTemporaryDir folder;
        const QString file = folder.path() + QStringLiteral("/a.csv");
        // A refused export must not leave an empty file behind, so the Space ID has to be checked
        // before the file is created.
        QVERIFY(!activities->exportSpaceActivities(0, qMakePair(qint64(1), qint64(2)), file));
        QVERIFY(!QFile::exists(file));
        QVERIFY(activities->exportSpaceActivities(id, day, file));
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(written.readAll().startsWith("\"Date\""));
    }
};

static int spaceexportTestMain(int argc, char **argv)
{
    // In a POSIX zone the sign counts westwards, so -5:30 lies east of UTC. The variable is set
    // and read by tzset() before the application and any conversion to local time, since the C
    // library may otherwise keep the zone it already knows.
    qputenv("TZ", kSpaceExportZone);
    tzset();
    CTestApplication app(argc, argv);
    TestSpaceExport test;
    return QTest::qExec(&test, argc, argv);
}
KM_TEST_MAIN_FUNCTION(spaceexportTestMain)

#include "tst_spaceexport.moc"
