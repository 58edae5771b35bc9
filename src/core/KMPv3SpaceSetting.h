#pragma once

#include <QMetaType>
#include <QVariant>

#include "core/KMPv3SpaceMeta.h"

// A setting that all members of a Space share, stored on a KMPv3 host as a
// space meta record of kind SpaceSettings named after the setting. Made by
// the factories below where a setting changes; read back from the server
// with fromEncryptedTransferData(), after which every value is text (the
// users convert it). A plain value like its base.
class CKMPv3SpaceSetting : public CKMPv3SpaceMeta
{
public:
    enum Type {
        UnknownSetting = 0,
        WebAccessEnabled = 1,
        ReadConfirmationEnabled = 2,
        DataRetentionEnabled = 3,
        AutomaticTrashCleanupEnabled = 4,
        DefaultJoinMode = 5,
    };

    CKMPv3SpaceSetting() = default;
    CKMPv3SpaceSetting(const CKMPv3SpaceSetting &other) = default;
    CKMPv3SpaceSetting &operator=(const CKMPv3SpaceSetting &other) = default;
    ~CKMPv3SpaceSetting() override;

    static CKMPv3SpaceSetting webAccessEnabled(uint value);
    static CKMPv3SpaceSetting readConfirmationEnabled(
        bool enabled, qint64 maxAge, uint mode, const QDateTime &startTime);
    static CKMPv3SpaceSetting dataRetentionEnabled(
        uint type, uint period, bool autoTrash, bool deleteGuard);
    static CKMPv3SpaceSetting automaticTrashCleanupEnabled(uint value);
    static CKMPv3SpaceSetting defaultJoinMode(uint value);

    // The type named by the record's ID (case-sensitive); UnknownSetting otherwise.
    Type type() const;
    // The name of a type; empty for UnknownSetting and values beyond the last.
    static QString typeToString(Type type);
    static bool isKnownSetting(const QString &name);

    QVariant getValue() const { return m_Value; }
    void setValue(const QVariant &value) { m_Value = value; }

    QByteArray toXML() const override;
    bool fromXML(const QByteArray &xml) override;

private:
    static CKMPv3SpaceSetting make(Type type, const QVariant &value);

    // A single value, or a QVariantMap for a setting of several parts.
    QVariant m_Value;
};

Q_DECLARE_METATYPE(CKMPv3SpaceSetting)
