/*
 * Maps a value handed to a record setter to the feature number a reader must support, by scanning
 * one constant table from the top. The setter picks the rows that count, and the switch in the
 * lookup decides how a row's value is compared: not at all, as a bit mask, or for equality. A
 * further value for an existing setter therefore needs only a row, while a new setter also needs a
 * case in the switch.
 */
#include "snapshots/SnapshotRequiredFeatures.h"

#include "db/DBLogType.h"
#include "db/Publish.h"

namespace {
using RF = CSnapshotRequiredFeatures;

// Feature numbers as readers know them: 2 web access, 3 read-confirmation
// age, 4 read-confirmation mode, 5 trash clean-up, data retention, document
// dates, delete blockers and encrypted or short-URL publications, 6 the
// default join mode.
const RF::Row kSnapshotFeatureRows[] = {
    {RF::RF_PublishFlags, CPublish::P_Encrypted, 5},
    {RF::RF_ShortUrlPath, 0, 5},
    {RF::RF_EncryptionKey, 0, 5},

    {RF::RF_LogType, CDBLogType::LT_WebAccessChanged, 2},
    {RF::RF_LogType, CDBLogType::LT_ReadConfirmationsEnabled, 3},
    {RF::RF_LogType, CDBLogType::LT_ReadConfirmationsDisabled, 3},
    {RF::RF_LogType, CDBLogType::LT_ReadConfirmationsChanged, 3},
    {RF::RF_LogType, CDBLogType::LT_AutomaticTrashCleanupChanged, 5},
    {RF::RF_LogType, CDBLogType::LT_DataRetentionChanged, 5},
    {RF::RF_LogType, CDBLogType::LT_FileDocumentDateChanged, 5},
    {RF::RF_LogType, CDBLogType::LT_FileDeleteBlockerChanged, 5},
    {RF::RF_LogType, CDBLogType::LT_DefaultJoinModeChanged, 6},

    {RF::RF_LogMetaType, CDBLogMetaType::LMT_WebAccess, 2},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_NewWebAccess, 2},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_ReadConfirmationMaxAge, 3},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_ReadConfirmationNewMaxAge, 3},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_ReadConfirmationMode, 4},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_ReadConfirmationNewMode, 4},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_AutomaticTrashCleanupInterval, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_NewAutomaticTrashCleanupInterval, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_DataRetentionPeriod, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_DataRetentionNewPeriod, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_DataRetentionAutoTrash, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_DataRetentionNewAutoTrash, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_DataRetentionDeleteGuard, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_FileDocumentMonth, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_NewFileDocumentMonth, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_FileDocumentYear, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_NewFileDocumentYear, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_FileDeleteBlocker, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_NewFileDeleteBlocker, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_DataRetentionType, 5},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_DefaultJoinMode, 6},
    {RF::RF_LogMetaType, CDBLogMetaType::LMT_NewDefaultJoinMode, 6},
};
} // namespace

// The first matching row wins, so two rows that could both match must stand in the order of
// preference.
quint32 CSnapshotRequiredFeatures::featureFor(Setter setter, quint32 value)
{
    for (const Row &row : kSnapshotFeatureRows) {
        // Log types and meta types come from separate enums whose numbers may coincide, so a row
        // counts only for its own setter.
        if (row.setter != setter)
            continue;
        switch (setter) {
        // The value is not looked at here: even 0 yields the row's feature.
        case RF_ShortUrlPath:
        case RF_EncryptionKey:
            return row.feature;
        case RF_PublishFlags:
            // A mask test, since flags arrive combined: P_Encrypted together with other bits still
            // gives 5, which an equality test would miss.
            if ((value & row.value) == row.value)
                return row.feature;
            break;
        case RF_LogType:
        case RF_LogMetaType:
            // Types are plain numbers, not bits, so only equality counts: LT_WebAccessChanged
            // gives 2.
            if (value == row.value)
                return row.feature;
            break;
        }
    }
    // Reached when the setter has no row or none of its rows matched; requireFeature() then leaves
    // the stored number untouched.
    return 0;
}
