#pragma once

#include <QMap>
#include <QPair>
#include <QString>

#include "core/UserAddress.h"

class CDBLog;
struct SpaceData;

// The words of the activities: one line per activity, and a message with a
// sub-message per log entry.
//
// Every text is a source text translated in the context "CActivities" (with
// the disambiguation "SPACEFOLDER" on texts about a Space and "OTHER" on the
// two disk-space texts), with the number of entries for texts with "%n" and
// -1 for the others; "%1" onward are filled afterwards. The source texts are
// the catalogue keys and keep their wording, odd spellings included.
//
//   3 x LT_FileAdded by Ann           -> "Ann added 3 file(s)."
//   LT_FileRenamed /docs/ a.txt -> /docs/ b.txt
//                                     -> ("Old: /docs/a.txt", "New: /docs/b.txt")
//
// Plain functions over values; any thread (the translators installed in the
// application are read-only once start-up is done). The address book and
// the Space data may be null.

// The message and the sub-message (often empty) of one entry; n is the
// number of entries of its activity, memberName the display name of the
// member who caused it.
QPair<QString, QString> detailMessage(const QMap<unsigned int, CUserAddress> *addressBook,
    const SpaceData *spaceData, const CDBLog &entry, int n, const QString &memberName);

// The line of an activity from its first entry and its number of entries:
// the detail message of a single entry of a type not grouped by member,
// otherwise the summary of its type.
QString activityMessage(const QMap<unsigned int, CUserAddress> *addressBook,
    const SpaceData *spaceData, const CDBLog &entry, int n, const QString &memberName);
