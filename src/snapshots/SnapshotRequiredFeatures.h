#pragma once

// Which setters of the snapshot record views mark a record as needing a
// newer reader, and with which feature number (stored under
// SDAK_RequiredFeatureID, which readers check against their own level). One
// table serves every setter that sets a feature, so the numbers cannot drift
// apart between views. Stateless; any thread.

#include <QtGlobal>

class CSnapshotRequiredFeatures
{
public:
    enum Setter {
        RF_LogType, // CSnapshotLogData::setType: the log type
        RF_LogMetaType, // CSnapshotLogMetaData::setType: the meta type
        RF_PublishFlags, // setPublishFlags: a flag that must be among the flags
        RF_ShortUrlPath, // setShortUrlPath: always
        RF_EncryptionKey, // setEncryptionKey: always
    };

    struct Row
    {
        Setter setter;
        // The type number, or the flag bit for RF_PublishFlags; unused for
        // the setters that always set a feature.
        quint32 value;
        quint32 feature;
    };

    // The feature the setter's value requires; 0 when it requires none (no
    // setter uses feature 1).
    static quint32 featureFor(Setter setter, quint32 value);
};
