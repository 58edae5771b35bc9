#pragma once

#include <QFlags>
#include <QMetaObject>
#include <QMetaType>
#include <QSet>
#include <QString>

// The bits of the Flags columns, which combinations a row may carry, and the
// one way rows are selected by flags: a condition of bits that must be set and
// bits that must be clear becomes the explicit list of every value that
// satisfies it, which the caller puts into "Flags IN (%1)".
//
//     CDBInboxFlag().getFlagFilter(CDBInboxFlag::InboxesNotDeleted, true)  ->  "0"
//     CDBTransferOutFlag().getFlagFilter(CDBTransferOutFlag::DelayedUploads, true)
//                                                                        ->  "1,3" (any order)
//
// A filter whose masks contradict each other, or an unknown filter number,
// gives an empty list, which matches no row. The order of the numbers in a
// list carries no meaning.
//
// Every class is stateless: make one on the stack for a call, on any thread.
// The largest value of a class is the OR of its meta-enumeration "Flag", read
// at each use; nothing is cached.
class CDBFlags
{
public:
    virtual ~CDBFlags();

    virtual bool isValid(unsigned int flags) const = 0;

    // Every value from 0 to max that holds all required bits and no forbidden
    // bit and, with validOnly, passes isValid().
    QSet<unsigned int> flagCombinationList(
        unsigned int required, unsigned int forbidden, unsigned int max, bool validOnly) const;
    // The same values in decimal, joined by the separator.
    QString flagCombinationString(unsigned int required, unsigned int forbidden, unsigned int max,
        bool validOnly, const QString &separator) const;

protected:
    CDBFlags() = default;

    // The OR of every value of the class's enumeration "Flag".
    static unsigned int maxValueOf(const QMetaObject &metaObject);
    // Reports a filter number that no table knows; a null string.
    static QString unknownFilter();
};

// tbl_file
class CDBFileFlag : public CDBFlags
{
    Q_GADGET

public:
    enum Flag {
        None = 0,
        Directory = 1,
        Trashed = 2,
        Visible = 4,
        VersionConflict = 8,
        NameConflict = 16,
        Virtual = 32,
        InvalidPathName = 64,
        OfflineAvailable = 128,
        DeleteBlocker = 256,
    };
    Q_ENUM(Flag)
    Q_DECLARE_FLAGS(Flags, Flag)

    enum Filter {
        AllDirectories = 0,
        AllFiles = 1,
        AllEntries = 2,
        DirectoriesNotTrashed = 3,
        FilesNotTrashed = 4,
        EntriesNotTrashed = 5,
        VisibleDirectoriesNotTrashed = 6,
        VisibleFilesNotTrashed = 7,
        VisibleEntriesNotTrashed = 8,
        VisibleDirectoriesNotTrashedNotVirtual = 9,
        VisibleFilesNotTrashedNotVirtual = 10,
        VisibleEntriesNotTrashedNotVirtual = 11,
        VirtualDirectoriesNotTrashed = 12,
        VirtualFilesNotTrashed = 13,
        VirtualEntriesNotTrashed = 14,
        TrashedDirectories = 15,
        TrashedFiles = 16,
        TrashedEntries = 17,
        VisibleTrashedDirectories = 18,
        VisibleTrashedFiles = 19,
        VisibleTrashedFilesNotDeleteBlocked = 20,
        VisibleTrashedEntries = 21,
        VisibleEntries = 22,
        VisibleDirectories = 23,
        VersionConflictFiles = 24,
        NameConflictFiles = 25,
        NameConflictEntries = 26,
        ConflictEntries = 27,
        VisibleTrashedVersionConflictEntries = 28,
        VisibleConflictOrInvalidEntriesNotTrashed = 29,
        OfflineAvailableFiles = 30,
        FilesNotOfflineAvailable = 31,
        OfflineAvailableFilesNotTrashedNotVirtualNotInvalid = 32,
    };
    Q_ENUM(Filter)

    // An entry is a directory or visible; a trashed one has no name conflict,
    // is not virtual and has a valid name; a directory has no version conflict.
    bool isValid(Flags flags) const;
    bool isValid(unsigned int flags) const override;

    static unsigned int maxFlagsValue();
    QString getFlagFilter(Flags required, Flags forbidden, bool validOnly) const;
    QSet<unsigned int> getFlagFilterInts(Flags required, Flags forbidden, bool validOnly) const;
    QString getFlagFilter(Filter filter, bool validOnly) const;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBFileFlag::Flags)

// tbl_version
class CDBVersionFlag : public CDBFlags
{
    Q_GADGET

public:
    enum Flag {
        None = 0,
        Deleted = 1,
        Compressed = 2,
        Archived = 4,
        Conflicted = 8,
        VersionOfflineAvailable = 16,
        Received = 32,
        OfflineArchived = 64,
        DeleteInProgress = 128,
        TemporaryPinned = 256,
    };
    Q_ENUM(Flag)
    Q_DECLARE_FLAGS(Flags, Flag)

    // Who holds a version's temporary pin (TemporaryPinned); kept in memory by
    // the offline archive, never stored.
    enum TemporaryPinHolder {
        TPH_Api = 1,
    };
    Q_DECLARE_FLAGS(TemporaryPinHolders, TemporaryPinHolder)

    enum Filter {
        AllVersions = 0,
        VersionsNotDeletedNotDeleting = 1,
        VersionsNotDeleted = 2,
        DeletedVersions = 3,
        ArchivedVersions = 4,
        VersionsNotArchived = 5,
        ConflictedVersions = 6,
        ConflictedVersionsNotDeleted = 7,
        OfflineAvailableVersions = 8,
        ReceivedVersions = 9,
        OfflineArchivedVersionsNotDeletedNotDeleting = 10,
        OfflineAvailableOfflineArchivedVersionsNotDeletedNotDeleting = 11,
        VersionsNotDeletedNotDeletingNotOfflineArchived = 12,
        OfflineAvailableVersionsNotDeletedNotDeletingNotOfflineArchived = 13,
        OfflineAvailableOrPinnedVersionsNotDeletedNotDeletingNotOfflineArchived = 14,
    };
    Q_ENUM(Filter)

    // Every combination is valid.
    bool isValid(Flags flags) const;
    bool isValid(unsigned int flags) const override;

    static unsigned int maxFlagsValue();
    QString getFlagFilter(Flags required, Flags forbidden, bool validOnly) const;
    QSet<unsigned int> getFlagFilterInts(Flags required, Flags forbidden, bool validOnly) const;
    QString getFlagFilter(Filter filter, bool validOnly) const;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBVersionFlag::Flags)
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBVersionFlag::TemporaryPinHolders)

// tbl_comment
class CDBCommentFlag : public CDBFlags
{
    Q_GADGET

public:
    enum Flag {
        None = 0,
        Read = 1,
    };
    Q_ENUM(Flag)
    Q_DECLARE_FLAGS(Flags, Flag)

    // Every combination is valid.
    bool isValid(Flags flags) const;
    bool isValid(unsigned int flags) const override;

    QString getFlagFilter(Flags required, Flags forbidden, bool validOnly) const;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBCommentFlag::Flags)

// tbl_transferload: queued downloads
class CDBTransferLoadFlag : public CDBFlags
{
    Q_GADGET

public:
    enum Flag {
        None = 0,
        UserRequested = 1,
        UserDelayed = 2,
    };
    Q_ENUM(Flag)
    Q_DECLARE_FLAGS(Flags, Flag)

    enum Filter {
        AllDownloads = 0,
        UserRequestedDownloads = 1,
        UserDelayedDownloads = 2,
        DownloadsNotUserDelayed = 3,
    };
    Q_ENUM(Filter)

    // A queued download is requested by the user or delayed by the user.
    bool isValid(Flags flags) const;
    bool isValid(unsigned int flags) const override;

    QString getFlagFilter(Flags required, Flags forbidden, bool validOnly) const;
    QString getFlagFilter(Filter filter, bool validOnly) const;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBTransferLoadFlag::Flags)

// tbl_transferout: queued uploads
class CDBTransferOutFlag : public CDBFlags
{
    Q_GADGET

public:
    enum Flag {
        None = 0,
        Delayed = 1,
        UserDelayed = 2,
    };
    Q_ENUM(Flag)
    Q_DECLARE_FLAGS(Flags, Flag)

    enum Filter {
        AllUploads = 0,
        DelayedUploads = 1,
        UploadsNotDelayed = 2,
        UserDelayedUploads = 3,
        UploadsNotUserDelayed = 4,
        DelayedAndUserDelayedUploads = 5,
        UploadsNotDelayedNotUserDelayed = 6,
    };
    Q_ENUM(Filter)

    // Every combination is valid.
    bool isValid(Flags flags) const;
    bool isValid(unsigned int flags) const override;

    QString getFlagFilter(Flags required, Flags forbidden, bool validOnly) const;
    QString getFlagFilter(Filter filter, bool validOnly) const;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBTransferOutFlag::Flags)

// tbl_inbox
class CDBInboxFlag : public CDBFlags
{
    Q_GADGET

public:
    enum Flag {
        None = 0,
        Deleted = 1,
    };
    Q_ENUM(Flag)
    Q_DECLARE_FLAGS(Flags, Flag)

    enum Filter {
        AllInboxes = 0,
        InboxesNotDeleted = 1,
        DeletedInboxes = 2,
    };
    Q_ENUM(Filter)

    // Every combination is valid.
    bool isValid(Flags flags) const;
    bool isValid(unsigned int flags) const override;

    QString getFlagFilter(Flags required, Flags forbidden, bool validOnly) const;
    QString getFlagFilter(Filter filter, bool validOnly) const;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBInboxFlag::Flags)

// tbl_host
class CDBHostFlag : public CDBFlags
{
    Q_GADGET

public:
    enum Flag {
        None = 0,
        UseHttpsForPublish = 1,
        HttpsUsedByClients = 2,
        PITSnapshots = 4,
        ProxyCaching = 16,
        PublicUrlPrefix = 32,
    };
    Q_ENUM(Flag)
    Q_DECLARE_FLAGS(Flags, Flag)

    enum Filter {
        AllHosts = 0,
    };
    Q_ENUM(Filter)

    // Every combination is valid.
    bool isValid(Flags flags) const;
    bool isValid(unsigned int flags) const override;

    QString getFlagFilter(Flags required, Flags forbidden, bool validOnly) const;
    QString getFlagFilter(Filter filter, bool validOnly) const;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CDBHostFlag::Flags)

// The flags types travel in QVariants (record columns, queued signals).
Q_DECLARE_METATYPE(CDBFileFlag::Flags)
Q_DECLARE_METATYPE(CDBVersionFlag::Flags)
Q_DECLARE_METATYPE(CDBCommentFlag::Flags)
Q_DECLARE_METATYPE(CDBTransferLoadFlag::Flags)
Q_DECLARE_METATYPE(CDBTransferOutFlag::Flags)
Q_DECLARE_METATYPE(CDBInboxFlag::Flags)
Q_DECLARE_METATYPE(CDBHostFlag::Flags)
