#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "support/DBTestUtil.h"

// A fresh database with every current table and index of the declared
// schema, in a temporary folder, for one test (make it in init(), drop it in
// cleanup()). The connection is the test thread's own; statements of the test
// and of the code under test run on it.
//
// Row builders insert one row with every NOT NULL column filled with a
// harmless value; pass further columns (or other values) in `columns`. They
// return the new row's ID, 0 on failure. Later query tests add builders for
// their own tables here, in the same shape.
//
//     CDBFixture db;
//     const unsigned space = db.addSpace();
//     const unsigned dir = db.addFile(space, "/", "a", {{"Flags", 5}});
//     const unsigned file = db.addFile(space, "/a/", "x.txt");
//     db.addVersion(space, file, 1, {{"Size", 12}});
//     QCOMPARE(db.count("tbl_version"), 1);
//
// Write methods are checked with CDBStatementRecorder; query methods on the
// CDBQuery they return.
class CDBFixture
{
public:
    CDBFixture();
    // The database in a folder that stays (see CDBTestDatabase): made with
    // the schema the first time, opened as it is afterwards.
    explicit CDBFixture(const QString &keptFolder);
    ~CDBFixture();

    // False when the folder or the schema could not be made.
    bool isValid() const { return m_Valid; }
    // The kept database existed already.
    bool isReopened() const { return m_Reopened; }
    QString filePath() const { return m_Database.filePath(); }

    // Inserts a row: the columns' names and values, bound as given.
    static unsigned int insertRow(const QString &table, const QVariantMap &columns);
    // Rows of the table, optionally only those matching an SQL condition.
    static int count(const QString &table, const QString &where = QString());

    // tbl_space: phase 0, mode 0, a unique global ID "space-<n>".
    unsigned int addSpace(const QVariantMap &columns = QVariantMap());
    // tbl_file: a visible file (Flags 4) of creator 1, created at 1000 ms;
    // path is the database form of the parent folder ("/" or "/a/b/").
    unsigned int addFile(unsigned int spaceID, const QString &path, const QString &name,
        const QVariantMap &columns = QVariantMap());
    // tbl_file: a visible folder (Flags 5).
    unsigned int addFolder(unsigned int spaceID, const QString &path, const QString &name,
        const QVariantMap &columns = QVariantMap());
    // tbl_version: creator 1, created at 1000 ms, Flags 0, a unique global ID.
    unsigned int addVersion(unsigned int spaceID, unsigned int fileID, unsigned int versionNo,
        const QVariantMap &columns = QVariantMap());

    // tbl_snapshot: phase New, created at 1000 ms by "creator", database
    // version 51, a unique global ID "snapshot-<n>"; the log position text
    // is empty.
    unsigned int addSnapshot(unsigned int spaceID, const QVariantMap &columns = QVariantMap());

    // tbl_package: one package of the resource in the given state, size 1.
    unsigned int addPackage(unsigned int spaceID, const QByteArray &resourceID, int status,
        const QVariantMap &columns = QVariantMap());

    // The four event queues.
    unsigned int addEventOut(unsigned int spaceID, int type, const QByteArray &event);
    unsigned int addEventIn(unsigned int spaceID, int type, const QByteArray &event);
    unsigned int addEventDelayed(unsigned int spaceID, unsigned int originalEventID,
        unsigned int delayGroupID, const QByteArray &event);
    unsigned int addEventFs(unsigned int spaceID, const QByteArray &eventMD5, const QByteArray &event);

    // tbl_device: a device of member 1 with a unique global ID "device-<n>".
    unsigned int addDevice(const QVariantMap &columns = QVariantMap());
    // tbl_inbox: a live inbox created by the device at 1000 ms, with a unique
    // global ID "inbox-<n>"; path is the folder's path with its trailing "/".
    unsigned int addInbox(unsigned int spaceID, unsigned int creatorID, const QString &path,
        const QVariantMap &columns = QVariantMap());

    // tbl_log: an entry of type 31 (file added) by member 1 on 2026-03-01
    // (Julian day 2461101) at 10:00 (36000000 ms), Flags 0, no details.
    unsigned int addLog(unsigned int spaceID, const QVariantMap &columns = QVariantMap());
    // tbl_logdetail: the text with the hash given (0: the text's own FNV-1a).
    unsigned int addLogDetail(unsigned int spaceID, const QString &detail, unsigned int hash = 0);
    // tbl_logmeta.
    unsigned int addLogMeta(
        unsigned int spaceID, unsigned int logID, unsigned int type, unsigned long long value);

private:
    CDBTestDatabase m_Database;
    bool m_Valid = false;
    bool m_Reopened = false;
    int m_Serial = 0;
};
