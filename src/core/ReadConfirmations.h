#pragma once

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

// The read-confirmation CSV export of a Space: one line per file version
// that is not deleted, one column per active member with the time that
// member confirmed the version. The Space phase task's automatic export
// calls it on its task thread, through that thread's database connection.
// Static operations only.
class CReadConfirmations
{
public:
    CReadConfirmations() = delete;

    // Writes the table into the file: the first write replaces the file
    // and carries the header ("File", "Version" and the members' names),
    // later batches append. A Space without versions leaves the file alone
    // and gives true. False for an unknown Space, a local user who is no
    // administrator of it, two active members of one display name, or when
    // the application stops running.
    static bool exportReadConfirmations(unsigned int spaceID, const QString &filePath);
    // The active members of the Space by user ID with their display names.
    static void refreshUserDisplayNameLookup(QHash<unsigned int, QString> &lookup, unsigned int spaceID);
    // The line of one version: its path, its number and the members'
    // confirmation times (in name order; empty for none).
    static QStringList createCSVRow(const QString &path, const QString &name, unsigned int versionNo,
        const QMap<QString, QDateTime> &times);
    static bool isRunnable();
};
