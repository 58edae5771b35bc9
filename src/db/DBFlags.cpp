/*
 * Turns named filters over flag columns into the explicit list of integer values that satisfy
 * them. A filter is reduced to a mask of required bits and a mask of forbidden bits; the base
 * class then tries each number up to the union of the declared flags and keeps those that fit both
 * masks and, on request, the class's isValid() rules. Conditions of the form "this bit or that
 * bit" do not fit one pair of masks, so their value sets are built separately and united. The work
 * doubles with each further flag bit, as nothing is cached here.
 */
#include "db/DBFlags.h"

#include <QMetaEnum>

#include "fs/StringHelper.h"
#include "kernel/Global.h"

namespace {

// Goes through int, the integer form QFlags converts to, so that the masks can be combined and
// compared as unsigned numbers.
template<typename Flags>
unsigned int bits(Flags flags)
{
    return static_cast<unsigned int>(static_cast<int>(flags));
}

// QFlag is Qt's way to build a QFlags from a plain integer. No bit is checked or dropped, so
// undeclared bits survive the conversion.
template<typename Flags>
Flags fromBits(unsigned int value)
{
    return Flags(QFlag(static_cast<int>(value)));
}

} // namespace

// ---- CDBFlags ---------------------------------------------------------------

CDBFlags::~CDBFlags() = default;

// Collects the values from 0 to max, both included, that have all required bits and no forbidden
// one. With required 1, forbidden 4 and max 7 the result is {1, 3}: 5 and 7 also contain bit 1 but
// fail on bit 4. Masks that share a bit give an empty set. Bits in neither mask may be on or off,
// which is why one filter yields many values.
QSet<unsigned int> CDBFlags::flagCombinationList(
    unsigned int required, unsigned int forbidden, unsigned int max, bool validOnly) const
{
    QSet<unsigned int> values;
    // max has to stay below the largest unsigned int: the counter must be able to exceed it for
    // the loop to end.
    for (unsigned int candidate = 0; candidate <= max; ++candidate) {
        // Comparing with the whole mask demands all required bits at once; a test for non-zero
        // would accept just one of them. A mask of 0 lets everything pass.
        if ((candidate & required) != required)
            continue;
        // Here a single forbidden bit is enough to reject the value.
        if ((candidate & forbidden) != 0)
            continue;
        if (validOnly && !isValid(candidate))
            continue;
        values.insert(candidate);
    }
    return values;
}

QString CDBFlags::flagCombinationString(unsigned int required, unsigned int forbidden,
    unsigned int max, bool validOnly, const QString &separator) const
{
    return CStringHelper::intContainerToString(
        flagCombinationList(required, forbidden, max, validOnly), separator);
}

// The union of the enumerators is the upper end of the search: flags 1, 2 and 4 give 7, hence
// eight candidates. A new enumerator widens all lists without a change here. While the bits have
// no gaps, each candidate consists of declared flags only; a gap would let undeclared bits in.
unsigned int CDBFlags::maxValueOf(const QMetaObject &metaObject)
{
    // The enum is found by its name at run time, so each flag class must register an enum called
    // "Flag" with Qt's meta-object system. Renaming it still compiles but ends in the assertion
    // below.
    const int index = metaObject.indexOfEnumerator("Flag");
    KM_ASSERT_RETURN(index >= 0, 0u);
    const QMetaEnum flags = metaObject.enumerator(index);
    unsigned int max = 0;
    for (int i = 0; i < flags.keyCount(); ++i)
        max |= static_cast<unsigned int>(flags.value(i));
    return max;
}

// Reached when a filter value matches no case of a switch, for instance an integer cast to the
// enum. It logs an assertion and yields a null string instead of a list.
QString CDBFlags::unknownFilter()
{
    kmPrintAssert("false", "src/db/CDBFlags", __LINE__, nullptr);
    return QString();
}

// ---- CDBFileFlag ------------------------------------------------------------

bool CDBFileFlag::isValid(Flags flags) const
{
    // A file must be Visible; only a directory may lack that bit. The value 0 is therefore
    // invalid.
    if (!(flags & (Directory | Visible)))
        return false;
    // An entry in the trash can carry none of these three, so they have to be cleared before or
    // together with setting Trashed. VersionConflict is not among them and may stay on a trashed
    // file.
    if ((flags & Trashed) && (flags & (NameConflict | Virtual | InvalidPathName)))
        return false;
    // Version conflicts belong to files only; a name conflict is possible on a directory as well.
    return !((flags & Directory) && (flags & VersionConflict));
}

// The integer form that the candidate loop of the base class calls; it applies the same rules as
// the typed one.
bool CDBFileFlag::isValid(unsigned int flags) const
{
    return isValid(fromBits<Flags>(flags));
}

unsigned int CDBFileFlag::maxFlagsValue()
{
    return maxValueOf(staticMetaObject);
}

QString CDBFileFlag::getFlagFilter(Flags required, Flags forbidden, bool validOnly) const
{
    return flagCombinationString(
        bits(required), bits(forbidden), maxFlagsValue(), validOnly, QStringLiteral(","));
}

QSet<unsigned int> CDBFileFlag::getFlagFilterInts(
    Flags required, Flags forbidden, bool validOnly) const
{
    return flagCombinationList(bits(required), bits(forbidden), maxFlagsValue(), validOnly);
}

// Maps each filter to its masks. With validOnly the rules of isValid() narrow the result further:
// a file must be Visible, so FilesNotTrashed and VisibleFilesNotTrashed give the same values,
// while DirectoriesNotTrashed also lists directories without Visible. The switch has no default
// label, so a compiler can warn about an enumerator left out; a value outside the enum falls
// through to unknownFilter().
QString CDBFileFlag::getFlagFilter(Filter filter, bool validOnly) const
{
    switch (filter) {
    case AllDirectories:
        return getFlagFilter(Directory, None, validOnly);
    case AllFiles:
        return getFlagFilter(None, Directory, validOnly);
    case AllEntries:
        return getFlagFilter(None, None, validOnly);
    case DirectoriesNotTrashed:
        return getFlagFilter(Directory, Trashed, validOnly);
    case FilesNotTrashed:
        return getFlagFilter(None, Directory | Trashed, validOnly);
    case EntriesNotTrashed:
        return getFlagFilter(None, Trashed, validOnly);
    case VisibleDirectoriesNotTrashed:
        return getFlagFilter(Directory | Visible, Trashed, validOnly);
    case VisibleFilesNotTrashed:
        return getFlagFilter(Visible, Directory | Trashed, validOnly);
    case VisibleEntriesNotTrashed:
        return getFlagFilter(Visible, Trashed, validOnly);
    case VisibleDirectoriesNotTrashedNotVirtual:
        return getFlagFilter(Directory | Visible, Trashed | Virtual, validOnly);
    case VisibleFilesNotTrashedNotVirtual:
        return getFlagFilter(Visible, Directory | Trashed | Virtual, validOnly);
    case VisibleEntriesNotTrashedNotVirtual:
        return getFlagFilter(Visible, Trashed | Virtual, validOnly);
    case VirtualDirectoriesNotTrashed:
        // Valid values never combine Virtual with Trashed, so forbidding Trashed makes a
        // difference only when validOnly is false.
        return getFlagFilter(Directory | Visible | Virtual, Trashed, validOnly);
    case VirtualFilesNotTrashed:
        return getFlagFilter(Visible | Virtual, Directory | Trashed, validOnly);
    case VirtualEntriesNotTrashed:
        return getFlagFilter(Visible | Virtual, Trashed, validOnly);
    case TrashedDirectories:
        // Includes trashed directories that are not Visible, unlike VisibleTrashedDirectories
        // below.
        return getFlagFilter(Directory | Trashed, None, validOnly);
    case TrashedFiles:
        return getFlagFilter(Trashed, Directory, validOnly);
    case TrashedEntries:
        return getFlagFilter(Trashed, None, validOnly);
    case VisibleTrashedDirectories:
        return getFlagFilter(Directory | Trashed | Visible, None, validOnly);
    case VisibleTrashedFiles:
        return getFlagFilter(Trashed | Visible, Directory, validOnly);
    case VisibleTrashedFilesNotDeleteBlocked:
        return getFlagFilter(Trashed | Visible, Directory | DeleteBlocker, validOnly);
    case VisibleTrashedEntries:
        return getFlagFilter(Trashed | Visible, None, validOnly);
    case VisibleEntries:
        return getFlagFilter(Visible, None, validOnly);
    case VisibleDirectories:
        return getFlagFilter(Directory | Visible, None, validOnly);
    case VersionConflictFiles:
        // Directory is excluded by the validity rules too, but the mask keeps directories out when
        // validOnly is false. Trashed files with a version conflict are included.
        return getFlagFilter(VersionConflict, Directory, validOnly);
    case NameConflictFiles:
        // Here the Directory mask matters even for valid values, because directories can have name
        // conflicts.
        return getFlagFilter(NameConflict, Directory, validOnly);
    case NameConflictEntries:
        return getFlagFilter(NameConflict, None, validOnly);
    // Requiring both bits in one mask would keep only entries with both conflicts. Uniting two
    // sets gives "either", and a value with both bits still appears once.
    case ConflictEntries: {
        QSet<unsigned int> values = getFlagFilterInts(NameConflict, None, validOnly);
        values.unite(getFlagFilterInts(VersionConflict, None, validOnly));
        return CStringHelper::intContainerToString(values, QStringLiteral(","));
    }
    case VisibleTrashedVersionConflictEntries:
        // With validOnly only files remain, since a directory cannot have VersionConflict.
        return getFlagFilter(Trashed | Visible | VersionConflict, None, validOnly);
    // One set for each of the three reasons, all Visible and outside the trash, united so that any
    // one reason suffices.
    case VisibleConflictOrInvalidEntriesNotTrashed: {
        QSet<unsigned int> values = getFlagFilterInts(Visible | NameConflict, Trashed, validOnly);
        values.unite(getFlagFilterInts(Visible | VersionConflict, Trashed, validOnly));
        values.unite(getFlagFilterInts(Visible | InvalidPathName, Trashed, validOnly));
        return CStringHelper::intContainerToString(values, QStringLiteral(","));
    }
    case OfflineAvailableFiles:
        return getFlagFilter(OfflineAvailable, Directory, validOnly);
    case FilesNotOfflineAvailable:
        return getFlagFilter(None, Directory | OfflineAvailable, validOnly);
    case OfflineAvailableFilesNotTrashedNotVirtualNotInvalid:
        // Conflicts are not forbidden, so files with NameConflict or VersionConflict stay in the
        // list.
        return getFlagFilter(
            OfflineAvailable, Directory | Trashed | Virtual | InvalidPathName, validOnly);
    }
    return unknownFilter();
}

// ---- CDBVersionFlag ---------------------------------------------------------

bool CDBVersionFlag::isValid(Flags flags) const
{
    // Any combination is allowed, so validOnly changes nothing in the version filters and
    // contradictory states must be excluded through the forbidden mask.
    Q_UNUSED(flags)
    return true;
}

bool CDBVersionFlag::isValid(unsigned int flags) const
{
    return isValid(fromBits<Flags>(flags));
}

unsigned int CDBVersionFlag::maxFlagsValue()
{
    return maxValueOf(staticMetaObject);
}

QString CDBVersionFlag::getFlagFilter(Flags required, Flags forbidden, bool validOnly) const
{
    return flagCombinationString(
        bits(required), bits(forbidden), maxFlagsValue(), validOnly, QStringLiteral(","));
}

QSet<unsigned int> CDBVersionFlag::getFlagFilterInts(
    Flags required, Flags forbidden, bool validOnly) const
{
    return flagCombinationList(bits(required), bits(forbidden), maxFlagsValue(), validOnly);
}

QString CDBVersionFlag::getFlagFilter(Filter filter, bool validOnly) const
{
    switch (filter) {
    case AllVersions:
        return getFlagFilter(None, None, validOnly);
    // DeleteInProgress is a bit of its own: VersionsNotDeleted below still lists versions whose
    // deletion is under way, this filter does not.
    case VersionsNotDeletedNotDeleting:
        return getFlagFilter(None, Deleted | DeleteInProgress, validOnly);
    case VersionsNotDeleted:
        return getFlagFilter(None, Deleted, validOnly);
    case DeletedVersions:
        return getFlagFilter(Deleted, None, validOnly);
    case ArchivedVersions:
        return getFlagFilter(Archived, None, validOnly);
    case VersionsNotArchived:
        return getFlagFilter(None, Archived, validOnly);
    case ConflictedVersions:
        // Deleted versions with a conflict are included; the next filter leaves them out.
        return getFlagFilter(Conflicted, None, validOnly);
    case ConflictedVersionsNotDeleted:
        return getFlagFilter(Conflicted, Deleted, validOnly);
    case OfflineAvailableVersions:
        return getFlagFilter(VersionOfflineAvailable, None, validOnly);
    case ReceivedVersions:
        return getFlagFilter(Received, None, validOnly);
    case OfflineArchivedVersionsNotDeletedNotDeleting:
        return getFlagFilter(OfflineArchived, Deleted | DeleteInProgress, validOnly);
    case OfflineAvailableOfflineArchivedVersionsNotDeletedNotDeleting:
        // Both bits are required, in contrast to the "or" filter further down.
        return getFlagFilter(
            VersionOfflineAvailable | OfflineArchived, Deleted | DeleteInProgress, validOnly);
    case VersionsNotDeletedNotDeletingNotOfflineArchived:
        return getFlagFilter(None, Deleted | OfflineArchived | DeleteInProgress, validOnly);
    case OfflineAvailableVersionsNotDeletedNotDeletingNotOfflineArchived:
        return getFlagFilter(
            VersionOfflineAvailable, Deleted | OfflineArchived | DeleteInProgress, validOnly);
    case OfflineAvailableOrPinnedVersionsNotDeletedNotDeletingNotOfflineArchived: {
        // The same forbidden mask must go into both sets. If one of them lacked it, the union
        // would bring back the deleted, deleting or offline archived versions the other had
        // excluded.
        const Flags forbidden = Deleted | OfflineArchived | DeleteInProgress;
        QSet<unsigned int> values
            = getFlagFilterInts(VersionOfflineAvailable, forbidden, validOnly);
        values.unite(getFlagFilterInts(TemporaryPinned, forbidden, validOnly));
        return CStringHelper::intContainerToString(values, QStringLiteral(","));
    }
    }
    return unknownFilter();
}

// ---- CDBCommentFlag ---------------------------------------------------------

bool CDBCommentFlag::isValid(Flags flags) const
{
    Q_UNUSED(flags)
    return true;
}

bool CDBCommentFlag::isValid(unsigned int flags) const
{
    return isValid(fromBits<Flags>(flags));
}

QString CDBCommentFlag::getFlagFilter(Flags required, Flags forbidden, bool validOnly) const
{
    return flagCombinationString(bits(required), bits(forbidden), maxValueOf(staticMetaObject),
        validOnly, QStringLiteral(","));
}

// ---- CDBTransferLoadFlag ----------------------------------------------------

bool CDBTransferLoadFlag::isValid(Flags flags) const
{
    // A download needs at least one of the two bits, and both together are allowed; 0 is invalid.
    return flags.testFlag(UserRequested) || flags.testFlag(UserDelayed);
}

bool CDBTransferLoadFlag::isValid(unsigned int flags) const
{
    return isValid(fromBits<Flags>(flags));
}

QString CDBTransferLoadFlag::getFlagFilter(Flags required, Flags forbidden, bool validOnly) const
{
    return flagCombinationString(bits(required), bits(forbidden), maxValueOf(staticMetaObject),
        validOnly, QStringLiteral(","));
}

QString CDBTransferLoadFlag::getFlagFilter(Filter filter, bool validOnly) const
{
    switch (filter) {
    case AllDownloads:
        // Despite the empty masks, validOnly removes the values that have neither UserRequested
        // nor UserDelayed.
        return getFlagFilter(None, None, validOnly);
    case UserRequestedDownloads:
        return getFlagFilter(UserRequested, None, validOnly);
    case UserDelayedDownloads:
        return getFlagFilter(UserDelayed, None, validOnly);
    case DownloadsNotUserDelayed:
        // With validOnly the remaining values all have UserRequested, because one of the two bits
        // must be set and UserDelayed is forbidden. UserRequestedDownloads is wider, as it also
        // accepts values with both.
        return getFlagFilter(None, UserDelayed, validOnly);
    }
    return unknownFilter();
}

// ---- CDBTransferOutFlag -----------------------------------------------------

bool CDBTransferOutFlag::isValid(Flags flags) const
{
    Q_UNUSED(flags)
    return true;
}

bool CDBTransferOutFlag::isValid(unsigned int flags) const
{
    return isValid(fromBits<Flags>(flags));
}

QString CDBTransferOutFlag::getFlagFilter(Flags required, Flags forbidden, bool validOnly) const
{
    return flagCombinationString(bits(required), bits(forbidden), maxValueOf(staticMetaObject),
        validOnly, QStringLiteral(","));
}

QString CDBTransferOutFlag::getFlagFilter(Filter filter, bool validOnly) const
{
    switch (filter) {
    case AllUploads:
        return getFlagFilter(None, None, validOnly);
    case DelayedUploads:
        return getFlagFilter(Delayed, None, validOnly);
    case UploadsNotDelayed:
        return getFlagFilter(None, Delayed, validOnly);
    case UserDelayedUploads:
        return getFlagFilter(UserDelayed, None, validOnly);
    case UploadsNotUserDelayed:
        return getFlagFilter(None, UserDelayed, validOnly);
    case DelayedAndUserDelayedUploads:
        // Requires both delays at once. An upload with just one of them is found neither here nor
        // by UploadsNotDelayedNotUserDelayed, so the two filters do not complement each other.
        return getFlagFilter(Delayed | UserDelayed, None, validOnly);
    case UploadsNotDelayedNotUserDelayed:
        return getFlagFilter(None, Delayed | UserDelayed, validOnly);
    }
    return unknownFilter();
}

// ---- CDBInboxFlag -----------------------------------------------------------

bool CDBInboxFlag::isValid(Flags flags) const
{
    Q_UNUSED(flags)
    return true;
}

bool CDBInboxFlag::isValid(unsigned int flags) const
{
    return isValid(fromBits<Flags>(flags));
}

QString CDBInboxFlag::getFlagFilter(Flags required, Flags forbidden, bool validOnly) const
{
    return flagCombinationString(bits(required), bits(forbidden), maxValueOf(staticMetaObject),
        validOnly, QStringLiteral(","));
}

QString CDBInboxFlag::getFlagFilter(Filter filter, bool validOnly) const
{
    switch (filter) {
    case AllInboxes:
        // Empty masks list each value from 0 to the union of the flags, as isValid() refuses none.
        return getFlagFilter(None, None, validOnly);
    case InboxesNotDeleted:
        return getFlagFilter(None, Deleted, validOnly);
    case DeletedInboxes:
        return getFlagFilter(Deleted, None, validOnly);
    }
    return unknownFilter();
}

// ---- CDBHostFlag ------------------------------------------------------------

bool CDBHostFlag::isValid(Flags flags) const
{
    Q_UNUSED(flags)
    return true;
}

bool CDBHostFlag::isValid(unsigned int flags) const
{
    return isValid(fromBits<Flags>(flags));
}

QString CDBHostFlag::getFlagFilter(Flags required, Flags forbidden, bool validOnly) const
{
    return flagCombinationString(bits(required), bits(forbidden), maxValueOf(staticMetaObject),
        validOnly, QStringLiteral(","));
}

QString CDBHostFlag::getFlagFilter(Filter filter, bool validOnly) const
{
    switch (filter) {
    case AllHosts:
        // The only host filter sets no condition, so the list covers the whole range of flag
        // values.
        return getFlagFilter(None, None, validOnly);
    }
    return unknownFilter();
}
