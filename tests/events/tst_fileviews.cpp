/*
 * Checks what the file, version, move and folder views return once an event has been stored and
 * loaded again. Events come from EventTestUtil::storable, are filled through a view or raw keys,
 * and then pass through the database form, the web form or both. Where both matter, a form column
 * picks the path in fileViewRoundTrip(). The cases centre on places where the stored and the read
 * value differ: zeros that are not written, paths that the getters normalise, and local keys that
 * the web form leaves out.
 */
#include <QtTest>

#include "events/Event.h"
#include "support/EventTestUtil.h"
#include "support/TestMain.h"

using B = CEventAttributeBase;
using ET = CEventType;

namespace {
// Test columns hold the form as an int, hence the casts, which spares registering the enum with
// Qt's meta-type system.
enum FileViewForm { FV_Database, FV_Web };

// Anything other than FV_Database takes the web path, so a third form would need its own branch
// here.
CEvent fileViewRoundTrip(const CEvent &event, int form)
{
    return form == FV_Database ? EventTestUtil::roundTripDB(event)
                               : EventTestUtil::roundTripWeb(event);
}

// Serves the tests whose one varying input is the form. sizes_data() and pathForms_data() combine
// the form with further columns and loop over it themselves.
void addFileViewForms()
{
    QTest::addColumn<int>("form");
    QTest::newRow("database") << int(FV_Database);
    QTest::newRow("web") << int(FV_Web);
}
} // namespace

// Slots with a _data partner run once per row of its table, and the remaining slots run once.
class TestFileViews : public QObject
{
    Q_OBJECT

private slots:
    void sizes_data()
    {
        QTest::addColumn<int>("form");
        QTest::addColumn<qint64>("size");
        // Tells whether AK_FileSize is expected in the loaded event, since the getter alone cannot
        // distinguish a stored 0 from a missing key.
        QTest::addColumn<bool>("written");
        for (int form : {int(FV_Database), int(FV_Web)}) {
            const char *name = form == FV_Database ? "database" : "web";
            // A zero size is left out of both forms, and the getter's default of 0 restores it.
            QTest::newRow(qPrintable(QStringLiteral("zero, %1").arg(name)))
                << form << qint64(0) << false;
            // The value is signed: -5 must come back as -5 and must not be treated like the zero
            // that is skipped.
            QTest::newRow(qPrintable(QStringLiteral("negative, %1").arg(name)))
                << form << qint64(-5) << true;
            // 5 << 32 is 21474836480, whose low 32 bits are all zero, so a size cut to 32 bits
            // would read as 0. The cast comes before the shift because shifting a 32-bit int by 32
            // is undefined.
            QTest::newRow(qPrintable(QStringLiteral("beyond 4 GiB, %1").arg(name)))
                << form << (qint64(5) << 32) << true;
        }
    }

    void sizes()
    {
        QFETCH(int, form);
        QFETCH(qint64, size);
        QFETCH(bool, written);
        CEvent event = EventTestUtil::storable(ET::ET_CreateFileVersion);
        event.m_CreateFileVersionEvent.setSize(size);
        // Reading before the round trip separates a setter or getter failure from one in storing.
        QCOMPARE(event.m_CreateFileVersionEvent.getSize(), size);
        const CEvent loaded = fileViewRoundTrip(event, form);
        QCOMPARE(loaded.getEventType(), ET::ET_CreateFileVersion);
        QCOMPARE(loaded.m_CreateFileVersionEvent.getSize(), size);
        QCOMPARE(loaded.contains(B::AK_FileSize), written);
    }

    void pathForms_data()
    {
        QTest::addColumn<int>("form");
        // stored goes into the setter, and read is what getPath() must return after loading, with
        // a separator at both ends.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("read");
        for (int form : {int(FV_Database), int(FV_Web)}) {
            // A QString is needed here because the row names below are joined with +, which does
            // not work on two string literals.
            const QString name = form == FV_Database ? "database" : "web";
            QTest::newRow(qPrintable("two components, " + name)) << form << "/Docs/2024"
                                                                 << "/Docs/2024/";
            QTest::newRow(qPrintable("trailing separator, " + name)) << form << "/Docs/2024/"
                                                                     << "/Docs/2024/";
            // Both ends are completed: Docs/2024 reads as /Docs/2024/.
            QTest::newRow(qPrintable("no leading separator, " + name)) << form << "Docs/2024"
                                                                       << "/Docs/2024/";
            // The root is a single separator that serves as both ends and must not become two.
            QTest::newRow(qPrintable("root, " + name)) << form << "/"
                                                       << "/";
            // A null QString stands for a path that was not set. It reads as an empty string, not
            // as the root.
            QTest::newRow(qPrintable("absent, " + name)) << form << QString() << "";
        }
    }

    void pathForms()
    {
        QFETCH(int, form);
        QFETCH(QString, stored);
        QFETCH(QString, read);
        // ET_NewFileVersion is the other type that the version view accepts; sizes() covers
        // ET_CreateFileVersion.
        CEvent event = EventTestUtil::storable(ET::ET_NewFileVersion);
        // The test is for null, not for empty, because null is the table's mark for leaving the
        // key out.
        if (!stored.isNull())
            event.m_CreateFileVersionEvent.setPath(stored);
        // Stored as given; only the getter normalises.
        QCOMPARE(event.getString(B::AK_FilePath), stored.isNull() ? QString("") : stored);
        const CEvent loaded = fileViewRoundTrip(event, form);
        QCOMPARE(loaded.getEventType(), ET::ET_NewFileVersion);
        QCOMPARE(loaded.m_CreateFileVersionEvent.getPath(), read);
        // The comparison above treats null and empty as equal, so the non-null promise for an
        // absent path needs its own check.
        QVERIFY(!loaded.m_CreateFileVersionEvent.getPath().isNull());
    }

    // Import and export paths name files on the device and follow another rule than getPath(): a
    // separator at the end is removed instead of added.
    void absoluteImportPath_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("read");
        QTest::newRow("file") << "/home/u/in/report.pdf"
                              << "/home/u/in/report.pdf";
        QTest::newRow("trailing separator") << "/home/u/in/"
                                            << "/home/u/in";
        // Repeated separators collapse into one, so /home//u/in reads as /home/u/in.
        QTest::newRow("doubled separators") << "/home//u/in"
                                            << "/home/u/in";
        QTest::newRow("absent") << QString() << "";
    }

    // Import and export share the table, which holds their getters to the same clean-up.
    void absoluteImportPath()
    {
        QFETCH(QString, stored);
        QFETCH(QString, read);
        CEvent event = EventTestUtil::storable(ET::ET_ImportFileVersion);
        CEvent exportEvent = EventTestUtil::storable(ET::ET_ExportFileVersion);
        if (!stored.isNull()) {
            event.m_ImportFileVersionEvent.setImportPathAndName(stored);
            exportEvent.m_ExportFileVersionEvent.setExportPathAndName(stored);
        }
        // The database form is used because these two event types give an empty web form, as
        // localKeysStayOnTheDevice() shows.
        const CEvent loaded = EventTestUtil::roundTripDB(event);
        QCOMPARE(loaded.m_ImportFileVersionEvent.getImportPathAndName(), read);
        QCOMPARE(
            EventTestUtil::roundTripDB(exportEvent).m_ExportFileVersionEvent.getExportPathAndName(),
            read);
    }

    void conflictedVersions_data() { addFileViewForms(); }

    void conflictedVersions()
    {
        QFETCH(int, form);
        // The order is deliberately unsorted, so a form that sorts the list or keeps it as a set
        // would fail the comparison.
        const QList<QByteArray> three {"V-3", "V-1", "V-2"};
        CEvent event = EventTestUtil::storable(ET::ET_SetCurrentFileVersion);
        CSetCurrentFileVersionEvent &view = event.m_SetCurrentFileVersionEvent;
        QVERIFY(view.getConflictedVersionGlobalIDs().isEmpty());
        view.setConflictedVersionGlobalIDs(three);
        view.setVersionGlobalID("V-4");
        QCOMPARE(view.getConflictedVersionGlobalIDs(), three);
        const CEvent loaded = fileViewRoundTrip(event, form);
        QCOMPARE(loaded.m_SetCurrentFileVersionEvent.getConflictedVersionGlobalIDs(), three);
        QCOMPARE(loaded.m_SetCurrentFileVersionEvent.getVersionGlobalID(), QByteArray("V-4"));
        // No change time was set, so the getter falls back to the event's own time stamp.
        QCOMPARE(loaded.m_SetCurrentFileVersionEvent.getChangeTime(), event.getEventTimeStamp());

        // view still refers to event, so this replaces the three IDs set above. An empty list is
        // not stored at all, and the getter turns the missing key back into an empty list.
        view.setConflictedVersionGlobalIDs({});
        QVERIFY(view.getConflictedVersionGlobalIDs().isEmpty());
        const CEvent emptied = fileViewRoundTrip(event, form);
        QVERIFY(!emptied.contains(B::AK_ConflictedVersionGlobalIDs));
        QVERIFY(emptied.m_SetCurrentFileVersionEvent.getConflictedVersionGlobalIDs().isEmpty());
    }

    void documentDates_data() { addFileViewForms(); }

    // Year, month and delete blocker can each be unset or hold a zero value, and the has functions
    // must keep those two states apart across a store.
    void documentDates()
    {
        QFETCH(int, form);
        CEvent event = EventTestUtil::storable(ET::ET_SetFileLifeCycleData);
        CSetFileLifeCycleDataEvent &view = event.m_SetFileLifeCycleDataEvent;
        view.setFileGlobalID("F-1");
        QVERIFY(!view.hasDocumentYear());
        QCOMPARE(view.getDocumentYear(), 0u);
        // 0 and false are the hard cases, because the getters give the same answer when nothing
        // was set.
        view.setDocumentYear(0);
        view.setDeleteBlocker(false);
        const CEvent loaded = fileViewRoundTrip(event, form);
        const CSetFileLifeCycleDataEvent &back = loaded.m_SetFileLifeCycleDataEvent;
        QVERIFY(back.hasDocumentYear());
        QCOMPARE(back.getDocumentYear(), 0u);
        // The zero year itself is not stored. That hasDocumentYear() still holds shows that the
        // fact of setting it travels separately.
        QVERIFY(!loaded.contains(B::AK_DocumentYear));
        QVERIFY(back.hasDeleteBlocker());
        QVERIFY(!back.getDeleteBlocker());
        // The month was not set: its getter gives 0 just as the year's does, and
        // hasDocumentMonth() alone tells the difference.
        QVERIFY(!back.hasDocumentMonth());
        QCOMPARE(back.getDocumentMonth(), 0u);
        QCOMPARE(back.getFileGlobalID(), QByteArray("F-1"));

        // The second pass overwrites the zeros on the same event, so real values must replace them
        // and be written this time.
        view.setDocumentMonth(12);
        view.setDocumentYear(2031);
        view.setDeleteBlocker(true);
        const CEvent again = fileViewRoundTrip(event, form);
        QVERIFY(again.m_SetFileLifeCycleDataEvent.hasDocumentMonth());
        QCOMPARE(again.m_SetFileLifeCycleDataEvent.getDocumentMonth(), 12u);
        QCOMPARE(again.m_SetFileLifeCycleDataEvent.getDocumentYear(), 2031u);
        QVERIFY(again.m_SetFileLifeCycleDataEvent.getDeleteBlocker());
    }

    // Import and export details describe paths on one machine. They have to survive in the local
    // database but must not reach the form that is sent to the server.
    void localKeysStayOnTheDevice()
    {
        CEvent import = EventTestUtil::storable(ET::ET_ImportFileVersion);
        import.m_ImportFileVersionEvent.setImportPathAndName(QStringLiteral("/tmp/in.txt"));
        import.m_ImportFileVersionEvent.setImportFileDeleteSource(true);
        import.m_ImportFileVersionEvent.setComment(QStringLiteral("from the scanner"));
        const CEvent db = EventTestUtil::roundTripDB(import);
        QCOMPARE(db.m_ImportFileVersionEvent.getImportPathAndName(), QStringLiteral("/tmp/in.txt"));
        QVERIFY(db.m_ImportFileVersionEvent.getImportFileDeleteSource());
        QCOMPARE(db.m_ImportFileVersionEvent.getComment(), QStringLiteral("from the scanner"));
        // Both types are local: they never take the server form at all.
        QVERIFY(import.storeForWeb().isEmpty());

        // The same keys on a global event are left out of the server form.
        CEvent version = EventTestUtil::storable(ET::ET_CreateFileVersion);
        // Raw keys put the local attributes on a type that does have a server form, so the
        // filtering by key can be seen apart from the refusal by type above.
        version.setValue(B::AK_ImportPathAndName, QStringLiteral("/tmp/in.txt"));
        version.setValue(B::AK_ExportPathAndName, QStringLiteral("/tmp/out.txt"));
        version.setValue(B::AK_ImportFileDeleteSource, true);
        version.m_CreateFileVersionEvent.setName(QStringLiteral("in.txt"));
        const CEvent web = EventTestUtil::roundTripWeb(version);
        QVERIFY(!web.contains(B::AK_ImportPathAndName));
        QVERIFY(!web.contains(B::AK_ExportPathAndName));
        QVERIFY(!web.contains(B::AK_ImportFileDeleteSource));
        // The name arriving shows that the event itself was loaded, so the absent keys were left
        // out and not lost with a failed load.
        QCOMPARE(web.m_CreateFileVersionEvent.getName(), QStringLiteral("in.txt"));
    }

    // Related fields get different values, such as C1 to C3 for the people and times one day
    // apart, so two swapped keys would show up.
    void versionRoundTrip()
    {
        CEvent event = EventTestUtil::storable(ET::ET_CreateFileVersion);
        CCreateFileVersionEvent &v = event.m_CreateFileVersionEvent;
        const QDateTime t(QDate(2022, 8, 9), QTime(10, 11, 12, 13), Qt::UTC);
        v.setName(QStringLiteral("plan \u00e4.odt"));
        v.setFileGlobalID("F");
        v.setVersionGlobalID("V");
        v.setParentVersionGlobalID("P");
        // The first byte is zero and the second is not valid UTF-8, so handling the fingerprint as
        // text would cut or alter it.
        v.setFingerPrint(QByteArray::fromHex("00ff10"));
        v.setFileCreateTime(t);
        v.setFileTrashTime(t.addDays(1));
        v.setVersionCreateTime(t.addDays(2));
        v.setFileCreatorID("C1");
        v.setFileTrasherID("C2");
        v.setVersionCreatorID("C3");
        // Two flags are combined to check that the whole set is stored and not a single value.
        v.setAttributes(CFSInfo::Hidden | CFSInfo::ReadOnly);
        v.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        v.setCompressed(true);
        v.setTrashed(true);
        v.setResourceGlobalID("R");
        const CEvent loaded = EventTestUtil::roundTripWeb(event);
        const CCreateFileVersionEvent &b = loaded.m_CreateFileVersionEvent;
        QCOMPARE(b.getName(), QStringLiteral("plan \u00e4.odt"));
        QCOMPARE(b.getFileGlobalID(), QByteArray("F"));
        QCOMPARE(b.getVersionGlobalID(), QByteArray("V"));
        QCOMPARE(b.getParentVersionGlobalID(), QByteArray("P"));
        QCOMPARE(b.getFingerPrint(), QByteArray::fromHex("00ff10"));
        QCOMPARE(b.getFileCreateTime(), t);
        QCOMPARE(b.getFileTrashTime(), t.addDays(1));
        QCOMPARE(b.getVersionCreateTime(), t.addDays(2));
        QCOMPARE(b.getFileCreatorID(), QByteArray("C1"));
        QCOMPARE(b.getFileTrasherID(), QByteArray("C2"));
        QCOMPARE(b.getVersionCreatorID(), QByteArray("C3"));
        // QCOMPARE needs the same type on both sides, hence the explicit flag type around the
        // combined value.
        QCOMPARE(b.getAttributes(), CFSInfo::Attributes(CFSInfo::Hidden | CFSInfo::ReadOnly));
        QCOMPARE(b.getPermissions(),
            QFileDevice::Permissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(b.isCompressed());
        QVERIFY(b.isTrashed());
        QCOMPARE(b.getResourceGlobalID(), QByteArray("R"));

        CEvent deleted = EventTestUtil::storable(ET::ET_DeleteFileVersion);
        deleted.m_DeleteFileVersionEvent.setVersionGlobalID("V");
        deleted.m_DeleteFileVersionEvent.setVersionDeleteTime(t);
        deleted.m_DeleteFileVersionEvent.setVersionDeleterID("D");
        const CEvent d = EventTestUtil::roundTripWeb(deleted);
        QCOMPARE(d.m_DeleteFileVersionEvent.getVersionDeleteTime(), t);
        QCOMPARE(d.m_DeleteFileVersionEvent.getVersionDeleterID(), QByteArray("D"));

        CEvent data = EventTestUtil::storable(ET::ET_SetFileData);
        data.m_SetFileDataEvent.setPermissions(QFileDevice::ExeOther);
        QCOMPARE(EventTestUtil::roundTripWeb(data).m_SetFileDataEvent.getPermissions(),
            QFileDevice::Permissions(QFileDevice::ExeOther));
        CEvent versionData = EventTestUtil::storable(ET::ET_SetVersionData);
        versionData.m_SetVersionDataEvent.setVersionGlobalID("V9");
        QCOMPARE(
            EventTestUtil::roundTripWeb(versionData).m_SetVersionDataEvent.getVersionGlobalID(),
            QByteArray("V9"));
    }

    void renameOnlyMove_data() { addFileViewForms(); }

    // A move may change the name alone. The parts that were not set must then read as empty, zero
    // or false, so that a rename is not taken for a move to another folder.
    void renameOnlyMove()
    {
        QFETCH(int, form);
        CEvent event = EventTestUtil::storable(ET::ET_MoveFile);
        CMoveFileEvent &move = event.m_MoveFileEvent;
        move.setPath(QStringLiteral("/A"));
        move.setName(QStringLiteral("a.txt"));
        move.setNewName(QStringLiteral("b.txt"));
        move.setFileGlobalID("F");
        const CEvent loaded = fileViewRoundTrip(event, form);
        const CMoveFileEvent &back = loaded.m_MoveFileEvent;
        QCOMPARE(back.getPath(), QStringLiteral("/A/"));
        // An unset new path stays empty; returning a separator here would look like a move to the
        // root.
        QCOMPARE(back.getNewPath(), QString(""));
        QCOMPARE(back.getNewName(), QStringLiteral("b.txt"));
        QCOMPARE(back.getDeletePath(), QString(""));
        QCOMPARE(back.getDeletePathCount(), 0u);
        QVERIFY(!back.isSourceTrashed());
        QVERIFY(!back.isTargetTrashed());
        // No move time was set, so it is taken from the event's time stamp.
        QCOMPARE(back.getMoveTime(), event.getEventTimeStamp());
    }

    void moveWithDeletePath()
    {
        CEvent event = EventTestUtil::storable(ET::ET_MoveDirectory);
        CMoveDirectoryEvent &move = event.m_MoveDirectoryEvent;
        move.setPath(QStringLiteral("/A/B"));
        move.setName(QStringLiteral("C"));
        // The root is a real target. It must read back as a separator, in contrast to the empty
        // new path in renameOnlyMove().
        move.setNewPath(QStringLiteral("/"));
        move.setDeletePath(QStringLiteral("/A/B"));
        move.setDeletePathCount(2);
        move.setSourceTrashed(false);
        move.setTargetTrashed(true);
        move.setFileTrasherID("T");
        const CEvent loaded = EventTestUtil::roundTripWeb(event);
        const CMoveDirectoryEvent &back = loaded.m_MoveDirectoryEvent;
        QCOMPARE(back.getNewPath(), QStringLiteral("/"));
        // The folder keeps its name, so the new name was not set and reads as empty.
        QCOMPARE(back.getNewName(), QString(""));
        // The delete path gets the same treatment as the other paths: /A/B reads as /A/B/.
        QCOMPARE(back.getDeletePath(), QStringLiteral("/A/B/"));
        QCOMPARE(back.getDeletePathCount(), 2u);
        QVERIFY(!back.isSourceTrashed());
        QVERIFY(back.isTargetTrashed());
        QCOMPARE(back.getFileTrasherID(), QByteArray("T"));
        // The file view reads the same keys but refuses the type.
        QVERIFY(!loaded.m_MoveFileEvent.isValid(const_cast<CEvent *>(&loaded)));
    }

    void folderEvents()
    {
        CEvent created = EventTestUtil::storable(ET::ET_CreateDirectory);
        created.m_CreateDirectoryEvent.setPath(QStringLiteral("/"));
        created.m_CreateDirectoryEvent.setName(QStringLiteral("New"));
        created.m_CreateDirectoryEvent.setAttributes(CFSInfo::System);
        created.m_CreateDirectoryEvent.setTrashed(false);
        const CEvent c = EventTestUtil::roundTripWeb(created);
        QCOMPARE(c.m_CreateDirectoryEvent.getPath(), QStringLiteral("/"));
        QCOMPARE(c.m_CreateDirectoryEvent.getName(), QStringLiteral("New"));
        QCOMPARE(c.m_CreateDirectoryEvent.getAttributes(), CFSInfo::Attributes(CFSInfo::System));
        // Unlike a zero size, a flag set to false is still written, so the key exists after the
        // trip although isTrashed() gives false.
        QVERIFY(c.contains(B::AK_TargetTrashed));
        QVERIFY(!c.m_CreateDirectoryEvent.isTrashed());

        CEvent deleted = EventTestUtil::storable(ET::ET_DeleteDirectory);
        deleted.m_DeleteDirectoryEvent.setPath(QStringLiteral("/A"));
        deleted.m_DeleteDirectoryEvent.setName(QStringLiteral("B"));
        deleted.m_DeleteDirectoryEvent.setIsRecursive(true);
        // The recursive flag survives in the database form, while the web form below drops it and
        // the getter falls back to false.
        QVERIFY(EventTestUtil::roundTripDB(deleted).m_DeleteDirectoryEvent.isRecursive());
        const CEvent web = EventTestUtil::roundTripWeb(deleted);
        QVERIFY(!web.m_DeleteDirectoryEvent.isRecursive());
        // The name shows that the event came through, so the missing flag is not the result of an
        // empty load.
        QCOMPARE(web.m_DeleteDirectoryEvent.getName(), QStringLiteral("B"));
    }
};

// The moc output follows the class because Q_OBJECT is used in a .cpp; without that include the
// slots could not be found or run.
KM_TEST_MAIN(TestFileViews)
#include "tst_fileviews.moc"
