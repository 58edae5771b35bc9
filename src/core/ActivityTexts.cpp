/*
 * Composes the readable texts of activities and of their entries. activityMessage() gives the line
 * for a whole group, detailMessage() the message and sub-message of one entry; the first hands
 * over to the second for a lone entry of a type that is not grouped by member. Both find a source
 * text by type number and role in a constant table, have Qt translate it and then fill in names,
 * details and meta values. Role words in the code must match the tables exactly, since a text that
 * is not found is reported and comes out empty.
 */
#include "core/ActivityTexts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QStringList>

#include "core/ActivityDetailCache.h"
#include "core/ActivityID.h"
#include "db/DBLog.h"
#include "db/RightMap.h"
#include "fs/FSInfo.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "misc/DateTimeHelper.h"
#include "misc/Path.h"
#include "misc/QDateTimeConverter.h"

namespace {

// Must equal the context in the QT_TRANSLATE_NOOP entries of the tables. The translation tools
// collect the texts under that context and translate() searches under this one, so with a
// difference the texts would stay untranslated.
const char *const s_ActivityTextContext = "CActivities";
// Disambiguations take part in the lookup of a translation, so that the same source text can be
// translated differently in another sense.
const char *const s_ActivityTextSpace = "SPACEFOLDER";
const char *const s_ActivityTextOther = "OTHER";

// One source text: the log type it belongs to, its role among the texts of
// that type ("" the message, "sub" the sub-message, other words name the
// pieces of composed texts), the text and its disambiguation.
struct ActivityTextRow
{
    int type;
    const char *role;
    const char *source;
    const char *disambiguation;
};

// The texts of the detail messages, in the order of the type numbers.
const ActivityTextRow s_DetailTexts[] = {
    {1, "", QT_TRANSLATE_NOOP("CActivities", "%1 invited %2 to Space."), s_ActivityTextSpace},
    {2, "", QT_TRANSLATE_NOOP("CActivities", "%1 joined Space."), s_ActivityTextSpace},
    {3, "", QT_TRANSLATE_NOOP("CActivities", "%1 left Space."), s_ActivityTextSpace},
    {4, "", QT_TRANSLATE_NOOP("CActivities", "%1 removed %2 from Space."), s_ActivityTextSpace},
    {5, "", QT_TRANSLATE_NOOP("CActivities", "%1 has changed %2's user rights to %3."), nullptr},
    {6, "", QT_TRANSLATE_NOOP("CActivities", "%1 has changed user profile name to %2."), nullptr},
    {7, "", QT_TRANSLATE_NOOP("CActivities", "%1 has changed user profile email to %2."), nullptr},
    {8, "", QT_TRANSLATE_NOOP("CActivities", "%1 has changed user profile phone to %2."), nullptr},
    {9, "", QT_TRANSLATE_NOOP("CActivities", "%1 has changed user profile mobile to %2."), nullptr},
    {10, "", QT_TRANSLATE_NOOP("CActivities", "%1 has changed user profile notes to %2."), nullptr},
    {11, "", QT_TRANSLATE_NOOP("CActivities", "%1 has changed user profile picture."), nullptr},
    {12, "", QT_TRANSLATE_NOOP("CActivities", "%1 has changed user profile initials to %2."), nullptr},
    {14, "", QT_TRANSLATE_NOOP("CActivities", "%1 has changed the registration email address to %2."), nullptr},
    {15, "", QT_TRANSLATE_NOOP("CActivities", "Max. server version count set to %1"), nullptr},
    {15, "unlimited", QT_TRANSLATE_NOOP("CActivities", "Unlimited"), nullptr},
    {16, "", QT_TRANSLATE_NOOP("CActivities", "Space meta name: %1"), s_ActivityTextSpace},
    {16, "sub", QT_TRANSLATE_NOOP("CActivities", "Space meta value: %1"), s_ActivityTextSpace},
    {18, "", QT_TRANSLATE_NOOP("CActivities", "Space deleted on server."), s_ActivityTextSpace},
    {25, "", QT_TRANSLATE_NOOP("CActivities", "%1 declined invitation to Space %2."), s_ActivityTextSpace},
    {30, "", QT_TRANSLATE_NOOP("CActivities", "Space comment deleted."), s_ActivityTextSpace},
    {32, "", QT_TRANSLATE_NOOP("CActivities", "Old: %1"), nullptr},
    {32, "sub", QT_TRANSLATE_NOOP("CActivities", "New: %1"), nullptr},
    {37, "attributes", QT_TRANSLATE_NOOP("CActivities", "New attributes: %1"), nullptr},
    {37, "none", QT_TRANSLATE_NOOP("CActivities", "None"), nullptr},
    {37, "permissions", QT_TRANSLATE_NOOP("CActivities", "New permissions: %1"), nullptr},
    {59, "1", QT_TRANSLATE_NOOP("CActivities", "Comment notification to %1."), nullptr},
    {59, "2", QT_TRANSLATE_NOOP("CActivities", "Inform %1 to increase storage."), nullptr},
    {59, "3", QT_TRANSLATE_NOOP("CActivities", "Activity notification/report to %1."), nullptr},
    {61, "", QT_TRANSLATE_NOOP("CActivities", "Required: %1"), nullptr},
    {62, "", QT_TRANSLATE_NOOP("CActivities", "Volume: %1 (%2)"), nullptr},
    {62, "sub", QT_TRANSLATE_NOOP("CActivities", "Free/Total: %1/%2"), nullptr},
    {64, "", QT_TRANSLATE_NOOP("CActivities", "Automatic trash cleanup set to %1"), nullptr},
    {64, "never", QT_TRANSLATE_NOOP("CActivities", "Never"), nullptr},
    {66, "", QT_TRANSLATE_NOOP("CActivities", "Please contact your provider for details."), nullptr},
    {70, "1", QT_TRANSLATE_NOOP("CActivities", "Web access disabled"), nullptr},
    {70, "2", QT_TRANSLATE_NOOP("CActivities", "Web access enabled"), nullptr},
    {70, "other", QT_TRANSLATE_NOOP("CActivities", "Web access set to 'Provider Default'"), nullptr},
    {71, "", QT_TRANSLATE_NOOP("CActivities", "Space permanently rolled back from server snapshot to %1."), s_ActivityTextSpace},
    {71, "required", QT_TRANSLATE_NOOP("CActivities", "Restore of Space required."), s_ActivityTextSpace},
    {72, "", QT_TRANSLATE_NOOP("CActivities", "Read confirmations enabled. Expiry set to %1. Mode set to %2."), nullptr},
    {72, "automatic", QT_TRANSLATE_NOOP("CActivities", "Automatic"), nullptr},
    {72, "manual", QT_TRANSLATE_NOOP("CActivities", "Manual"), nullptr},
    {73, "", QT_TRANSLATE_NOOP("CActivities", "Read confirmations disabled."), nullptr},
    {74, "", QT_TRANSLATE_NOOP("CActivities", "Read confirmation settings changed. Expiry set to %1. Mode set to %2."), nullptr},
    {75, "", QT_TRANSLATE_NOOP("CActivities", "Automatic export of activities failed."), nullptr},
    {76, "", QT_TRANSLATE_NOOP("CActivities", "Automatic export of readconfirmations failed."), nullptr},
    {77, "period", QT_TRANSLATE_NOOP("CActivities", "Data retention period set to %1."), nullptr},
    {77, "trash", QT_TRANSLATE_NOOP("CActivities", "Trash files after period."), nullptr},
    {77, "guard", QT_TRANSLATE_NOOP("CActivities", "Block file deletion during period."), nullptr},
    {78, "one", QT_TRANSLATE_NOOP("CActivities", "Archive start time set to %1."), nullptr},
    {78, "two", QT_TRANSLATE_NOOP("CActivities", "Archive start time set to %1 %2."), nullptr},
    {79, "on", QT_TRANSLATE_NOOP("CActivities", "Delete blocker enabled."), nullptr},
    {79, "off", QT_TRANSLATE_NOOP("CActivities", "Delete blocker disabled."), nullptr},
    {80, "1 on", QT_TRANSLATE_NOOP("CActivities", "SoftLocks enabled."), nullptr},
    {80, "1 off", QT_TRANSLATE_NOOP("CActivities", "SoftLocks disabled."), nullptr},
    {80, "1 changed", QT_TRANSLATE_NOOP("CActivities", "SoftLock settings changed."), nullptr},
    {80, "1000 on", QT_TRANSLATE_NOOP("CActivities", "Read confirmations enabled."), nullptr},
    {80, "1000 off", QT_TRANSLATE_NOOP("CActivities", "Read confirmations disabled."), nullptr},
    {80, "1000 changed", QT_TRANSLATE_NOOP("CActivities", "Read confirmation settings changed."), nullptr},
    {80, "on", QT_TRANSLATE_NOOP("CActivities", "Feature '%1' enabled."), nullptr},
    {80, "off", QT_TRANSLATE_NOOP("CActivities", "Feature '%1' disabled."), nullptr},
    {80, "changed", QT_TRANSLATE_NOOP("CActivities", "Feature '%1' settings changed."), nullptr},
    {80, "expiry", QT_TRANSLATE_NOOP("CActivities", "Expiry set to %1."), nullptr},
    {81, "one", QT_TRANSLATE_NOOP("CActivities", "Server Snapshot: %1."), nullptr},
    {81, "two", QT_TRANSLATE_NOOP("CActivities", "Server Snapshot: %1 -> %2."), nullptr},
    {82, "off", QT_TRANSLATE_NOOP("CActivities", "Server Snapshots disabled."), nullptr},
    {82, "on", QT_TRANSLATE_NOOP("CActivities", "Server Snapshots enabled."), nullptr},
    {82, "changed", QT_TRANSLATE_NOOP("CActivities", "Server Snapshot settings changed."), nullptr},
    {82, "frequency", QT_TRANSLATE_NOOP("CActivities", "Frequency set to %1."), nullptr},
    {82, "expiry", QT_TRANSLATE_NOOP("CActivities", "Expiry set to %1."), nullptr},
    {84, "", QT_TRANSLATE_NOOP("CActivities", "Started: %1."), nullptr},
    {85, "", QT_TRANSLATE_NOOP("CActivities", "Space undeleted on server."), s_ActivityTextSpace},
    {86, "1", QT_TRANSLATE_NOOP("CActivities", "Default join mode set to 'Available offline'"), nullptr},
    {86, "2", QT_TRANSLATE_NOOP("CActivities", "Default join mode set to 'Not available offline'"), nullptr},
    {86, "3", QT_TRANSLATE_NOOP("CActivities", "Default join mode set to 'Virtual'"), nullptr},
    {86, "other", QT_TRANSLATE_NOOP("CActivities", "Default join mode set to 'Platform Default'"), nullptr},
};

// The lines of the activities, in the order of the type numbers; "%1" is
// the member name, "%n" the number of entries.
const ActivityTextRow s_ActivityTexts[] = {
    {1, "", QT_TRANSLATE_NOOP("CActivities", "%n user(s) invited to Space."), s_ActivityTextSpace},
    {2, "", QT_TRANSLATE_NOOP("CActivities", "%n user(s) joined Space."), s_ActivityTextSpace},
    {3, "", QT_TRANSLATE_NOOP("CActivities", "%n user(s) left Space."), s_ActivityTextSpace},
    {4, "", QT_TRANSLATE_NOOP("CActivities", "%n user(s) removed from Space."), s_ActivityTextSpace},
    {5, "", QT_TRANSLATE_NOOP("CActivities", "%n user right(s) changed."), nullptr},
    {6, "", QT_TRANSLATE_NOOP("CActivities", "%n user profile name(s) changed."), nullptr},
    {7, "", QT_TRANSLATE_NOOP("CActivities", "%n user profile email(s) changed."), nullptr},
    {8, "", QT_TRANSLATE_NOOP("CActivities", "%n user profile phone(s) changed."), nullptr},
    {9, "", QT_TRANSLATE_NOOP("CActivities", "%n user profile mobile(s) changed."), nullptr},
    {10, "", QT_TRANSLATE_NOOP("CActivities", "%n user profile note(s) changed."), nullptr},
    {11, "", QT_TRANSLATE_NOOP("CActivities", "%n user profile picture(s) changed."), nullptr},
    {12, "", QT_TRANSLATE_NOOP("CActivities", "%n user profile initials changed."), nullptr},
    {14, "", QT_TRANSLATE_NOOP("CActivities", "%n registration email address(es) changed."), nullptr},
    {15, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed max. versions stored on server."), nullptr},
    {16, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed %n Space meta data(s)."), s_ActivityTextSpace},
    {17, "", QT_TRANSLATE_NOOP("CActivities", "%1 deleted %n Space meta data(s)."), s_ActivityTextSpace},
    {18, "", QT_TRANSLATE_NOOP("CActivities", "%n Space(s) deleted on server."), s_ActivityTextSpace},
    {19, "", QT_TRANSLATE_NOOP("CActivities", "%n Server access(es) sent."), nullptr},
    {20, "", QT_TRANSLATE_NOOP("CActivities", "%n Server access(es) failed to send."), nullptr},
    {21, "", QT_TRANSLATE_NOOP("CActivities", "%n Server access(es) received from %1."), nullptr},
    {22, "", QT_TRANSLATE_NOOP("CActivities", "%n Server access(es) deleted."), nullptr},
    {23, "", QT_TRANSLATE_NOOP("CActivities", "%n invitation(s) sent."), nullptr},
    {24, "", QT_TRANSLATE_NOOP("CActivities", "%n invitation(s) failed to send."), nullptr},
    {25, "", QT_TRANSLATE_NOOP("CActivities", "%n invitation(s) declined."), nullptr},
    {26, "", QT_TRANSLATE_NOOP("CActivities", "%n invitation(s) received from %1."), nullptr},
    {27, "", QT_TRANSLATE_NOOP("CActivities", "%1 created %n comment(s)."), nullptr},
    {28, "", QT_TRANSLATE_NOOP("CActivities", "%1 deleted %n comment(s)."), nullptr},
    {29, "", QT_TRANSLATE_NOOP("CActivities", "%1 created %n Space comment(s)."), s_ActivityTextSpace},
    {30, "", QT_TRANSLATE_NOOP("CActivities", "%1 deleted %n Space comment(s)."), s_ActivityTextSpace},
    {31, "", QT_TRANSLATE_NOOP("CActivities", "%1 added %n file(s)."), nullptr},
    {32, "", QT_TRANSLATE_NOOP("CActivities", "%1 renamed %n file(s)."), nullptr},
    {33, "", QT_TRANSLATE_NOOP("CActivities", "%1 moved %n file(s)."), nullptr},
    {34, "", QT_TRANSLATE_NOOP("CActivities", "%1 moved %n file(s) to trash."), nullptr},
    {35, "", QT_TRANSLATE_NOOP("CActivities", "%1 restored %n files(s) from trash."), nullptr},
    {36, "", QT_TRANSLATE_NOOP("CActivities", "%1 deleted %n file(s) from trash on server."), nullptr},
    {37, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed attributes/permissions of %n file(s)."), nullptr},
    {38, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed current version of %n file(s)."), nullptr},
    {39, "", QT_TRANSLATE_NOOP("CActivities", "%1 added %n folder(s)."), nullptr},
    {40, "", QT_TRANSLATE_NOOP("CActivities", "%1 renamed %n folder(s)."), nullptr},
    {41, "", QT_TRANSLATE_NOOP("CActivities", "%1 moved %n folder(s)."), nullptr},
    {42, "", QT_TRANSLATE_NOOP("CActivities", "%1 moved %n folder(s) to trash."), nullptr},
    {43, "", QT_TRANSLATE_NOOP("CActivities", "%1 restored %n folder(s) from trash."), nullptr},
    {44, "", QT_TRANSLATE_NOOP("CActivities", "%1 deleted %n folder(s) from trash on server."), nullptr},
    {45, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed %n folder(s)."), nullptr},
    {46, "", QT_TRANSLATE_NOOP("CActivities", "%1 created %n name conflict(s)."), nullptr},
    {47, "", QT_TRANSLATE_NOOP("CActivities", "%1 resolved %n name conflict(s)."), nullptr},
    {48, "", QT_TRANSLATE_NOOP("CActivities", "%1 created %n invalid path(s)."), nullptr},
    {49, "", QT_TRANSLATE_NOOP("CActivities", "%1 resolved %n invalid path(s)."), nullptr},
    {50, "", QT_TRANSLATE_NOOP("CActivities", "%1 added %n file version(s)."), nullptr},
    {51, "", QT_TRANSLATE_NOOP("CActivities", "%1 deleted %n file version(s) on server."), nullptr},
    {52, "", QT_TRANSLATE_NOOP("CActivities", "%1 published %n file version(s)."), nullptr},
    {53, "", QT_TRANSLATE_NOOP("CActivities", "%1 unpublished %n file version(s)."), nullptr},
    {54, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed publish meta data of %n file version(s)."), nullptr},
    {55, "", QT_TRANSLATE_NOOP("CActivities", "%n published version(s) expired."), nullptr},
    {56, "", QT_TRANSLATE_NOOP("CActivities", "%1 created %n version conflict(s)."), nullptr},
    {57, "", QT_TRANSLATE_NOOP("CActivities", "%1 resolved %n version conflict(s)."), nullptr},
    {58, "", QT_TRANSLATE_NOOP("CActivities", "%n version(s) exported."), nullptr},
    {59, "", QT_TRANSLATE_NOOP("CActivities", "%n e-mail notification(s) sent."), nullptr},
    {60, "", QT_TRANSLATE_NOOP("CActivities", "%n e-mail notification(s) failed to send."), nullptr},
    {61, "", QT_TRANSLATE_NOOP("CActivities", "Working directory full."), nullptr},
    {62, "", QT_TRANSLATE_NOOP("CActivities", "Running out of disk space."), s_ActivityTextOther},
    {62, "no Space", QT_TRANSLATE_NOOP("CActivities", "Running out of disk space for temporary data and cache."), s_ActivityTextOther},
    {63, "", QT_TRANSLATE_NOOP("CActivities", "No free disk space."), s_ActivityTextOther},
    {63, "no Space", QT_TRANSLATE_NOOP("CActivities", "No free disk space for temporary data and cache."), s_ActivityTextOther},
    {64, "", QT_TRANSLATE_NOOP("CActivities", "Automatic trash cleanup changed."), nullptr},
    {65, "", QT_TRANSLATE_NOOP("CActivities", "%n temporary error(s) occured."), nullptr},
    {66, "", QT_TRANSLATE_NOOP("CActivities", "Daily e-mail quota exceeded."), nullptr},
    {67, "", QT_TRANSLATE_NOOP("CActivities", "%1 created %n inbox(es)."), nullptr},
    {68, "", QT_TRANSLATE_NOOP("CActivities", "%1 deleted %n inbox(es)."), nullptr},
    {69, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed meta data of %n inbox(es)."), nullptr},
    {70, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed web access."), nullptr},
    {71, "", QT_TRANSLATE_NOOP("CActivities", "Restore of Space required."), s_ActivityTextSpace},
    {72, "", QT_TRANSLATE_NOOP("CActivities", "%1 enabled read confirmations."), nullptr},
    {73, "", QT_TRANSLATE_NOOP("CActivities", "%1 disabled read confirmations."), nullptr},
    {74, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed read confirmation settings."), nullptr},
    {75, "", QT_TRANSLATE_NOOP("CActivities", "Automatic export of activities failed."), nullptr},
    {76, "", QT_TRANSLATE_NOOP("CActivities", "Automatic export of readconfirmations failed."), nullptr},
    {77, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed data retention."), nullptr},
    {78, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed archive start time of %n file(s)."), nullptr},
    {79, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed delete blocker on %n file(s)."), nullptr},
    {80, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed space features on server."), s_ActivityTextSpace},
    {81, "", QT_TRANSLATE_NOOP("CActivities", "%1 restored space on server."), s_ActivityTextSpace},
    {82, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed snapshot options."), nullptr},
    {83, "", QT_TRANSLATE_NOOP("CActivities", "%1 deleted %n snapshot(s)."), nullptr},
    {84, "", QT_TRANSLATE_NOOP("CActivities", "%1 cleaned up storage on server."), nullptr},
    {85, "", QT_TRANSLATE_NOOP("CActivities", "%n Space(s) undeleted on server."), s_ActivityTextSpace},
    {86, "", QT_TRANSLATE_NOOP("CActivities", "%1 changed default join mode."), nullptr},
};

// Taking the table as an array reference lets the compiler supply its length, so one function
// serves both tables. The first row that matches type and role wins. A pair without a row, such as
// type 13, which neither table holds, gives null, and activityTextTranslate() reports that.
template<size_t N>
const ActivityTextRow *activityTextFind(const ActivityTextRow (&table)[N], int type, const char *role)
{
    for (const ActivityTextRow &row : table) {
        // Roles are compared by content, not by pointer, because some callers build the role at
        // run time, for example "1 on" for type 80.
        if (row.type == type && qstrcmp(row.role, role) == 0)
            return &row;
    }
    return nullptr;
}

QString activityTextTranslate(const ActivityTextRow *row, int n)
{
    if (!row) {
        kmPrintAssert("row", __FILE__, __LINE__, nullptr);
        return QString();
    }
    // A count is passed on only when the source contains "%n", because it makes Qt choose a plural
    // form and put in the number; -1 means no count. fromRawData() searches the literal without
    // copying it.
    const bool counted = QByteArray::fromRawData(row->source, int(qstrlen(row->source))).contains("%n");
    return QCoreApplication::translate(s_ActivityTextContext, row->source, row->disambiguation, counted ? n : -1);
}

// A text of the detail table; the detail texts never count.
QString detailText(int type, const char *role = "")
{
    return activityTextTranslate(activityTextFind(s_DetailTexts, type, role), -1);
}

// The value of the entry's meta of the type; 0 when it has none.
unsigned long long detailMetaValue(const CDBLog &entry, CDBLogMetaType::LogMetaType type)
{
    return entry.getMetas().value(type).getValue();
}

// Tells a missing meta from one that holds 0, which detailMetaValue() cannot do. Callers need this
// wherever 0 is a value worth showing, such as a switch that was turned off.
bool detailHasMeta(const CDBLog &entry, CDBLogMetaType::LogMetaType type)
{
    return entry.getMetas().contains(type);
}

QString detailBytes(unsigned long long value)
{
    return CStringHelper::bytesToTextRepresentation(qint64(value), 0, 'f', 1, QLatin1Char(' '));
}

// Expects milliseconds. Callers multiply metas held in seconds by 1000 and those held in days by
// 86400000, so 3600 seconds arrive here as 3600000.
QString detailDuration(qint64 msecs)
{
    return CStringHelper::msecToTextRepresentation(msecs, 0, 'f', 0, QLatin1Char(' '));
}

QString detailTime(const QDateTime &time)
{
    return CDateTimeHelper::dateTimeToGuiString(time.toLocalTime());
}

// Reads the value as seconds since 1970 in UTC; detailTime() then changes the result to local time
// for display.
QString detailTimeOfSeconds(unsigned long long seconds)
{
    return detailTime(QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC));
}

// The member the entry is about (the invited one, the receiver ...).
QString detailOtherMember(const QMap<unsigned int, CUserAddress> *addressBook, const SpaceData *spaceData,
    const CDBLog &entry)
{
    // Entries with neither meta name no other member. Leaving here keeps the code below from
    // asking a default address for a display name.
    if (!detailHasMeta(entry, CDBLogMetaType::LMT_UserID) && !detailHasMeta(entry, CDBLogMetaType::LMT_AddressID))
        return QString();
    const unsigned long long userID = detailMetaValue(entry, CDBLogMetaType::LMT_UserID);
    // The user ID goes first when the Space facts are at hand, and a user unknown to the Space
    // then gives an empty name. The address ID is used when the user ID is 0 or there are no Space
    // facts.
    if (userID != 0 && spaceData)
        return spaceData->userDisplayNames.value(quint32(userID));
    const unsigned int addressID = unsigned(detailMetaValue(entry, CDBLogMetaType::LMT_AddressID));
    const CUserAddress address = addressBook ? addressBook->value(addressID) : CUserAddress();
    return address.getDisplayName(nullptr);
}

// Adds one part per meta that is present, so a change of both kinds reads "New attributes: ...,
// New permissions: ...". Without either meta the result is empty, and the detail row then has no
// sub-message.
QString detailFileChange(const CDBLog &entry)
{
    QStringList parts;
    if (detailHasMeta(entry, CDBLogMetaType::LMT_FileAttributes)) {
        QString attributes = CStringHelper::attributesAsText(
            CFSInfo::Attributes(int(detailMetaValue(entry, CDBLogMetaType::LMT_FileAttributes))));
        // The meta is present but names no attribute, so the text says "None" instead of ending
        // after the colon.
        if (attributes.isEmpty())
            attributes = detailText(37, "none");
        parts << detailText(37, "attributes").arg(attributes);
    }
    if (detailHasMeta(entry, CDBLogMetaType::LMT_FilePermissions)) {
        parts << detailText(37, "permissions")
                     .arg(CStringHelper::permissionsAsText(
                         QFile::Permissions(int(detailMetaValue(entry, CDBLogMetaType::LMT_FilePermissions)))));
    }
    return parts.join(QStringLiteral(", "));
}

QString detailReadConfirmations(int type, const CDBLog &entry)
{
    // The meta counts seconds, while detailDuration() takes milliseconds.
    const QString expiry
        = detailDuration(qint64(detailMetaValue(entry, CDBLogMetaType::LMT_ReadConfirmationNewMaxAge)) * 1000);
    // The two mode words are stored under type 72 only, and type 74 borrows them. A missing meta
    // reads as 0 and therefore shows "Automatic".
    const QString mode = detailMetaValue(entry, CDBLogMetaType::LMT_ReadConfirmationNewMode) == 0
        ? detailText(72, "automatic")
        : detailText(72, "manual");
    // The sentence itself depends on the type: 72 reports that the confirmations were enabled, 74
    // that their settings changed. Both have the expiry as %1 and the mode as %2.
    return detailText(type).arg(expiry, mode);
}

QString detailSpaceRecovery(const CDBLog &entry)
{
    // Without any snapshot time there is no point in time to name, so the text just says that a
    // restore is required.
    if (!detailHasMeta(entry, CDBLogMetaType::LMT_PointInTimeSnapshotCreateTime)
        && !detailHasMeta(entry, CDBLogMetaType::LMT_PointInTimeSnapshotModifyTime))
        return detailText(71, "required");
    const QDateTime created = CQDateTimeConverter::convertInt64ToQDateTime(
        detailMetaValue(entry, CDBLogMetaType::LMT_PointInTimeSnapshotCreateTime));
    const QDateTime modified = CQDateTimeConverter::convertInt64ToQDateTime(
        detailMetaValue(entry, CDBLogMetaType::LMT_PointInTimeSnapshotModifyTime));
    // One time is shown when the second is not valid or equals the first; otherwise both appear as
    // a span, "created - modified".
    const QString time = !modified.isValid() || modified == created
        ? detailTime(created)
        : QStringLiteral("%1 - %2").arg(detailTime(created), detailTime(modified));
    return detailText(71).arg(time);
}

// Starts with the period and adds a sentence for each option whose meta is not 0. With both
// options set, the text is the period sentence, then "Trash files after period." and "Block file
// deletion during period.", separated by blanks.
QString detailDataRetention(const CDBLog &entry)
{
    QStringList parts;
    parts << detailText(77, "period")
                 .arg(CDateTimeHelper::monthsAsString(
                     uint(detailMetaValue(entry, CDBLogMetaType::LMT_DataRetentionNewPeriod)),
                     CDateTimeHelper::DateUnits(6), 0, 'f', 1, QLatin1Char(' ')));
    if (detailMetaValue(entry, CDBLogMetaType::LMT_DataRetentionNewAutoTrash) != 0)
        parts << detailText(77, "trash");
    if (detailMetaValue(entry, CDBLogMetaType::LMT_DataRetentionDeleteGuard) != 0)
        parts << detailText(77, "guard");
    return parts.join(QLatin1Char(' '));
}

// Month and year may each be 0, which leaves that part out. Month 3 with year 2024 gives "March
// 2024" in an English locale, month 0 gives "2024" alone, and year 0 gives "March" alone.
QString detailArchiveStart(const CDBLog &entry)
{
    const int month = int(detailMetaValue(entry, CDBLogMetaType::LMT_NewFileDocumentMonth));
    const unsigned long long year = detailMetaValue(entry, CDBLogMetaType::LMT_NewFileDocumentYear);
    // Month 0 has to leave before monthName(), which knows only the months 1 to 12.
    if (month == 0)
        return detailText(78, "one").arg(QString::number(year));
    const QString monthName = QLocale::system().monthName(month, QLocale::LongFormat);
    if (year == 0)
        return detailText(78, "one").arg(monthName);
    return detailText(78, "two").arg(monthName, QString::number(year));
}

// Chooses the text by feature number and state. Feature 1 with the enabled meta at 1 looks up "1
// on" and gives "SoftLocks enabled."; feature 1000 without that meta looks up "1000 changed";
// feature 5 with the meta at 0 has no texts of its own and gives "Feature '5' disabled."
QString detailSpaceFeatures(const CDBLog &entry)
{
    const int kind = int(detailMetaValue(entry, CDBLogMetaType::LMT_MetaOptionsType));
    const bool known = detailHasMeta(entry, CDBLogMetaType::LMT_MetaOptionsEnabled);
    const bool on = detailMetaValue(entry, CDBLogMetaType::LMT_MetaOptionsEnabled) == 1;
    // A missing enabled meta means that only settings changed, so presence is tested before the
    // value. A value other than 1 counts as off.
    const char *state = known ? (on ? "on" : "off") : "changed";
    QString text;
    // The byte array made here lives until the end of the full expression, long enough for the
    // lookup. The pointer from constData() must not be kept beyond it.
    if (kind == 1 || kind == 1000)
        text = detailText(80, QStringLiteral("%1 %2").arg(kind).arg(QLatin1String(state)).toLatin1().constData());
    else
        text = detailText(80, state).arg(kind);
    // The expiry follows as a second sentence whenever its meta is present, whatever the state is,
    // even with a value of 0.
    if (detailHasMeta(entry, CDBLogMetaType::LMT_MetaOptionsMaxAge)) {
        text += QLatin1Char(' ')
            + detailText(80, "expiry")
                  .arg(detailDuration(qint64(detailMetaValue(entry, CDBLogMetaType::LMT_MetaOptionsMaxAge)) * 1000));
    }
    return text;
}

QString detailSnapshotTimes(const CDBLog &entry)
{
    const QString first = detailTimeOfSeconds(detailMetaValue(entry, CDBLogMetaType::LMT_PointInTimeSnapshotCreateTime));
    const QString second = detailHasMeta(entry, CDBLogMetaType::LMT_PointInTimeSnapshotModifyTime)
        ? detailTimeOfSeconds(detailMetaValue(entry, CDBLogMetaType::LMT_PointInTimeSnapshotModifyTime))
        : QString();
    // The times are compared as display texts, so two moments that look the same to the reader
    // appear once instead of as "x -> x". An absent second time gives the short form too.
    if (second.isEmpty() || second == first)
        return detailText(81, "one").arg(first);
    return detailText(81, "two").arg(first, second);
}

// The first sentence gives the state: on, off, or "settings changed" when the entry has no enabled
// meta. Frequency and expiry follow, each only if its meta is present; both are held in seconds,
// so a frequency of 3600 is passed on as 3600000 ms.
QString detailSnapshotOptions(const CDBLog &entry)
{
    QString text;
    if (detailHasMeta(entry, CDBLogMetaType::LMT_PointInTimeSnapshotEnabled))
        text = detailMetaValue(entry, CDBLogMetaType::LMT_PointInTimeSnapshotEnabled) == 0 ? detailText(82, "off")
                                                                                          : detailText(82, "on");
    else
        text = detailText(82, "changed");
    if (detailHasMeta(entry, CDBLogMetaType::LMT_PointInTimeSnapshotFrequency)) {
        text += QLatin1Char(' ')
            + detailText(82, "frequency")
                  .arg(detailDuration(
                      qint64(detailMetaValue(entry, CDBLogMetaType::LMT_PointInTimeSnapshotFrequency)) * 1000));
    }
    if (detailHasMeta(entry, CDBLogMetaType::LMT_PointInTimeSnapshotMaxAge)) {
        text += QLatin1Char(' ')
            + detailText(82, "expiry")
                  .arg(detailDuration(qint64(detailMetaValue(entry, CDBLogMetaType::LMT_PointInTimeSnapshotMaxAge)) * 1000));
    }
    return text;
}

} // namespace

// Gives the message and the sub-message of one entry; the second stays empty for types that have
// no extra line. n is the number of entries in the group and matters only for the types tested
// first. The switch uses the type numbers of the tables, and a number without a case of its own is
// sorted out under default.
QPair<QString, QString> detailMessage(const QMap<unsigned int, CUserAddress> *addressBook,
    const SpaceData *spaceData, const CDBLog &entry, int n, const QString &memberName)
{
    const CDBLogType::LogType type = entry.getType();
    const int value = static_cast<int>(type);

    // 1: several joins or leaves are listed by name only.
    if ((type == CDBLogType::LT_None || type == CDBLogType::LT_UserJoined || type == CDBLogType::LT_UserLeft)
        && n != 1) {
        // The result is not used; the call serves to report the type, since groupActivityByUser()
        // reports type 0.
        if (type == CDBLogType::LT_None)
            groupActivityByUser(type);
        return qMakePair(memberName, QString());
    }

    // 2, 3.
    const QString other = detailOtherMember(addressBook, spaceData, entry);
    // The meaning of the four detail texts depends on the type, so they are read once here and
    // each case takes those it needs. Where two are joined, as in d1 + d2, nothing is put between
    // them, so a separator has to be part of the details.
    const QString d1 = entry.getDetail(0).getDetail();
    const QString d2 = entry.getDetail(1).getDetail();
    const QString d3 = entry.getDetail(2).getDetail();
    const QString d4 = entry.getDetail(3).getDetail();
    QString message;
    QString subMessage;
    switch (value) {
    case 1:
    case 4:
        // Both names go in with a single arg() call. With chained calls, a member name that
        // contains "%2" would itself be filled in by the second call.
        message = detailText(value).arg(memberName, other);
        break;
    case 2:
    case 3:
    case 11:
        // Type 11 stands here and not with the other profile changes because its text has no new
        // value to show.
        message = detailText(value).arg(memberName);
        break;
    case 5:
        // The third value is the name of the new rights, found from the flags stored in the
        // entry's meta.
        message = detailText(value).arg(memberName, other,
            CRightMap::instance()->getRightNameByFlags(
                CRightMap::ERightFlags(int(detailMetaValue(entry, CDBLogMetaType::LMT_NewUserRights)))));
        break;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 12:
    case 14:
        // The new value of a changed profile field is the second detail. The text has no place for
        // the old one.
        message = detailText(value).arg(memberName, d2);
        break;
    case 15: {
        const unsigned long long count = detailMetaValue(entry, CDBLogMetaType::LMT_NewSpaceMaxVersionsOnServer);
        // 4294967295, the largest 32-bit unsigned value, stands for no limit and shows
        // "Unlimited"; a value of 5 shows "5". A missing meta reads as 0 and shows "0".
        message = detailText(15).arg(count == 4294967295ull ? detailText(15, "unlimited") : QString::number(count));
        break;
    }
    case 16:
        // The name comes from the first detail and the value from the third; the second is not
        // shown.
        message = detailText(16).arg(d1);
        subMessage = detailText(16, "sub").arg(d3);
        break;
    case 17:
    case 22:
    case 26:
        message = d1;
        break;
    case 18:
    case 30:
    case 66:
    case 73:
    case 75:
    case 76:
    case 85:
        message = detailText(value);
        break;
    case 19:
    case 20:
    case 23:
    case 24:
        // The name of the other member is the whole message here. What happened to the invitation
        // or server access is told by the line of the activity.
        message = other;
        break;
    case 21:
        // The first detail is preferred, and the fourth steps in when it is empty.
        message = d1.isEmpty() ? d4 : d1;
        break;
    case 25:
        // The name in the Space facts goes before the one logged with the entry; the fourth detail
        // is used only when there are no facts for the Space.
        message = detailText(25).arg(memberName, spaceData ? spaceData->name : d4);
        break;
    case 27:
        // The third detail goes into the sub-message here. Type 28 shows the same message without
        // it, and type 29 has the third detail as its message.
        message = d1 + d2;
        subMessage = d3;
        break;
    case 28:
        message = d1 + d2;
        break;
    case 29:
        message = d3;
        break;
    case 32:
    case 33:
    case 40:
    case 41:
        // Renames and moves of files and folders share the two texts of type 32, so the number is
        // fixed here: types 33, 40 and 41 have no rows in the detail table. With the details
        // "/a/", "x", "/b/" and "y" the row reads "Old: /a/x" and "New: /b/y".
        message = detailText(32).arg(d1 + d2);
        subMessage = detailText(32, "sub").arg(d3 + d4);
        break;
    case 37:
        message = d1 + d2;
        subMessage = detailFileChange(entry);
        break;
    case 59:
    case 60: {
        const unsigned long long kind = detailMetaValue(entry, CDBLogMetaType::LMT_NotificationMessageType);
        // The kind doubles as the role of the text, and the range test makes sure that such a row
        // exists. Type 60 uses the rows of type 59. Another kind, or a missing meta, which reads
        // as 0, leaves just the receiver's name.
        if (kind >= 1 && kind <= 3)
            message = detailText(59, QByteArray::number(kind).constData()).arg(other);
        else
            message = other;
        break;
    }
    case 61:
        message = detailText(61).arg(detailBytes(detailMetaValue(entry, CDBLogMetaType::LMT_TotalUnconfirmedCacheReservationSize)));
        break;
    case 62:
    case 63:
        // Type 63 has no detail texts of its own and borrows both from type 62, hence the fixed
        // number.
        message = detailText(62).arg(d1, CPath(d2).absolutePathAndName(false, true));
        subMessage = detailText(62, "sub").arg(detailBytes(detailMetaValue(entry, CDBLogMetaType::LMT_TotalDiskFreeSize)),
            detailBytes(detailMetaValue(entry, CDBLogMetaType::LMT_TotalDiskSize)));
        break;
    case 64: {
        const unsigned long long days = detailMetaValue(entry, CDBLogMetaType::LMT_NewAutomaticTrashCleanupInterval);
        // An interval of 0, or a missing meta, shows "Never". The cast to 64 bits comes before the
        // multiplication: 30 days are 2592000000 ms, more than a signed 32-bit number can hold.
        message = detailText(64).arg(days == 0 ? detailText(64, "never") : detailDuration(qint64(days) * 86400000));
        break;
    }
    case 65:
        message = d1;
        subMessage = d2;
        break;
    case 70: {
        const unsigned long long access = detailMetaValue(entry, CDBLogMetaType::LMT_NewWebAccess);
        // A value other than 1 or 2, and a missing meta too, gives the text for the provider's
        // default.
        message = access == 1 ? detailText(70, "1") : access == 2 ? detailText(70, "2") : detailText(70, "other");
        break;
    }
    case 71:
        message = detailSpaceRecovery(entry);
        break;
    case 72:
    case 74:
        message = detailReadConfirmations(value, entry);
        break;
    case 77:
        message = detailDataRetention(entry);
        break;
    case 78:
        message = d1 + d2;
        subMessage = detailArchiveStart(entry);
        break;
    case 79:
        message = d1 + d2;
        // The sub-message tells which way the switch went; a missing meta reads as 0 and counts as
        // disabled.
        subMessage = detailMetaValue(entry, CDBLogMetaType::LMT_NewFileDeleteBlocker) != 0 ? detailText(79, "on")
                                                                                           : detailText(79, "off");
        break;
    case 80:
        message = detailSpaceFeatures(entry);
        break;
    case 81:
    case 83:
        // Type 83 shares the wording of type 81, which detailSnapshotTimes() takes from the table
        // with a fixed number.
        message = detailSnapshotTimes(entry);
        break;
    case 82:
        message = detailSnapshotOptions(entry);
        break;
    case 84:
        message = detailText(84).arg(detailTimeOfSeconds(detailMetaValue(entry, CDBLogMetaType::LMT_BlobCleanupStartTime)));
        break;
    case 86: {
        const unsigned long long mode = detailMetaValue(entry, CDBLogMetaType::LMT_NewDefaultJoinMode);
        // The modes 1 to 3 are used as roles, as for type 59; the range test sends other values to
        // the "other" row, so the lookup finds a text in either case.
        message = mode >= 1 && mode <= 3 ? detailText(86, QByteArray::number(mode).constData())
                                         : detailText(86, "other");
        break;
    }
    default:
        // Takes the numbers of these ranges that have no case above; 32, 33, 37, 40 and 41 have
        // left the switch before. A new type within a range is shown as d1 + d2 unless it gets its
        // own case.
        if ((value >= 31 && value <= 58) || (value >= 67 && value <= 69)) {
            // Files, folders, conflicts, invalid paths, versions and inboxes.
            message = d1 + d2;
            break;
        }
        // What is left is type 0 with a single entry, type 13 and numbers above 86. They show
        // their API name, so the row is not blank.
        message = logTypeToString(type);
        break;
    }
    return qMakePair(message, subMessage);
}

// Gives the one line that stands for a group of n entries. The entry is the earliest of the group
// and supplies the type and the Space ID; for a lone entry that is not grouped by member, its
// details supply the text as well.
QString activityMessage(const QMap<unsigned int, CUserAddress> *addressBook, const SpaceData *spaceData,
    const CDBLog &entry, int n, const QString &memberName)
{
    const CDBLogType::LogType type = entry.getType();
    // For types 1 to 5 a single entry can name the member, so one join reads "%1 joined Space."
    // with the name filled in, while several read as a count. Type 0 and values above 86 take this
    // way too when n is 1, because groupActivityByUser() gives false for them.
    if (!groupActivityByUser(type) && n == 1)
        return detailMessage(addressBook, spaceData, entry, 1, memberName).first;
    const int value = static_cast<int>(type);
    // Reached by such types only with an n other than 1; there is no line for them, so the result
    // is empty.
    if (value == 0 || static_cast<unsigned int>(value) > 86) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return QString();
    }
    const char *role = "";
    // An entry with Space ID 0 belongs to no Space, and the disk messages then speak of temporary
    // data and cache.
    if ((value == 62 || value == 63) && entry.getSpaceID() == 0)
        role = "no Space";
    const QString text = activityTextTranslate(activityTextFind(s_ActivityTexts, value, role), n);
    // Not every line names the member, and QString::arg() warns when it finds no place marker. The
    // translation has already put in the count: for type 31 and n = 3, "%1 added %n file(s)."
    // arrives as "%1 added 3 file(s)." in the untranslated form, and only the name is still open.
    if (!text.contains(QLatin1String("%1")))
        return text;
    return text.arg(memberName);
}
