#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "core/KMPv3SpaceSetting.h"
#include "core/SpaceTask.h"

// Version IDs as the signal hub carries them (same type as there).
using CVersionIDList = QList<quint32>;

// Keeps a Space's read confirmations (who opened which version, and when) in
// step with the Host Server and applies the Space's read-confirmation
// setting. One per Space, created, owned and scheduled by the Space; runs on
// a task thread and keeps no state of its own between runs: the setting and
// the last remote ID live in the Space, the confirmations in
// tbl_readconfirmation, the local user's open times in tbl_version.
//
//   pending setting taken from the Space (under its write lock)
//     -> disabled: wipe all confirmations and open times, store, done
//     -> new start time: wipe, then go on
//     -> online: fetch records of type 1000 from the last remote ID (pages
//        of 1000, one row written at a time)
//     -> local IDs filled in -> one transaction: expire before the cut-off,
//        mark versions the local user confirmed elsewhere
//     -> online: send one record per version opened in the window
//     -> setting and last remote ID stored -> readConfirmationsChanged
//
// A failed run hands the taken setting back to the Space and comes again
// after 60000 ms; a successful one after 300000 ms. The signal leaves on the
// task thread and reaches the program through the signal hub.
class CReadConfirmationTask : public QObject, public CSpaceTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CReadConfirmationTask)

public:
    explicit CReadConfirmationTask(quint32 spaceID);
    ~CReadConfirmationTask() override;

    // The Space-task test and the Space's own answer.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void performTask() override;

    // The work of one run; false when any step failed.
    bool process();
    // Reads the server's records from `lastRemoteID` on and stores the new or
    // changed ones; `lastRemoteID` moves over every record that was read.
    bool getList(quint64 &lastRemoteID, bool &changed);
    // Sends a confirmation for every version the local user opened between
    // `from` and `to` that has none yet.
    bool pushList(const QDateTime &from, const QDateTime &to, bool &changed);

    // The record name of a confirmation text: its UTF-8 MD5 as 32
    // upper-case hexadecimal digits.
    static QString recordName(const QString &text);
    // Splits a decrypted record: bytes 0 to 31 the version global ID (32
    // letters or digits), from byte 33 up to the first NUL the user name.
    // False for a text that is too short, has no global ID in front, or
    // names nobody.
    static bool readRecordText(const QByteArray &text, QByteArray &versionGlobalID, QString &userName);

signals:
    void readConfirmationsChanged(quint32 spaceID, CVersionIDList versionIDs);

protected:
    // Used by the performing thread only:
    // Whether m_ToProcess holds a setting taken from the Space in this run.
    bool m_HasToProcess = false;
    CKMPv3SpaceSetting m_ToProcess;

private:
    // Every open time and every confirmation of the Space, in one
    // transaction; the versions leave the item cache after the commit.
    bool resetAll();
    static void invalidateVersions(const QSet<unsigned int> &versionIDs);
};
