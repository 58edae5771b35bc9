/*
 * Builds, names and serialises the settings that the members of a Space share. Each factory packs
 * its arguments into one QVariant and hands it to make(), which stores the setting's name as the
 * record ID; type() later finds the way back from that ID through the same name table. The XML
 * document is made from the value alone, so the ID has to travel beside it.
 */
#include "core/KMPv3SpaceSetting.h"

#include <QStringList>

namespace {

// Indexed by CKMPv3SpaceSetting::Type; made once, only read afterwards.
const QStringList &spaceSettingNames()
{
    // The empty string holds slot 0 for UnknownSetting, so an enum value is its own index without
    // an offset.
    static const QStringList names = {
        QString(),
        QStringLiteral("webAccessEnabled"),
        QStringLiteral("readConfirmationEnabled"),
        QStringLiteral("dataRetentionEnabled"),
        QStringLiteral("automaticTrashCleanupEnabled"),
        QStringLiteral("defaultJoinMode"),
    };
    return names;
}

} // namespace

CKMPv3SpaceSetting::~CKMPv3SpaceSetting() = default;

CKMPv3SpaceSetting CKMPv3SpaceSetting::make(Type type, const QVariant &value)
{
    CKMPv3SpaceSetting setting;
    setting.m_ID = typeToString(type);
    setting.m_Value = value;
    return setting;
}

CKMPv3SpaceSetting CKMPv3SpaceSetting::webAccessEnabled(uint value)
{
    return make(WebAccessEnabled, QVariant(value));
}

CKMPv3SpaceSetting CKMPv3SpaceSetting::readConfirmationEnabled(
    bool enabled, qint64 maxAge, uint mode, const QDateTime &startTime)
{
    QVariantMap map;
    map.insert(QStringLiteral("enabled"), enabled);
    map.insert(QStringLiteral("maxAge"), maxAge);
    map.insert(QStringLiteral("mode"), mode);
    // An invalid start time is stored as 0, so the entry is a number in either case.
    map.insert(QStringLiteral("startTime"), startTime.isValid() ? startTime.toMSecsSinceEpoch() : qint64(0));
    return make(ReadConfirmationEnabled, map);
}

CKMPv3SpaceSetting CKMPv3SpaceSetting::dataRetentionEnabled(
    uint type, uint period, bool autoTrash, bool deleteGuard)
{
    QVariantMap map;
    map.insert(QStringLiteral("type"), type);
    map.insert(QStringLiteral("period"), period);
    map.insert(QStringLiteral("autoTrash"), autoTrash);
    map.insert(QStringLiteral("deleteGuard"), deleteGuard);
    return make(DataRetentionEnabled, map);
}

CKMPv3SpaceSetting CKMPv3SpaceSetting::automaticTrashCleanupEnabled(uint value)
{
    return make(AutomaticTrashCleanupEnabled, QVariant(value));
}

CKMPv3SpaceSetting CKMPv3SpaceSetting::defaultJoinMode(uint value)
{
    return make(DefaultJoinMode, QVariant(value));
}

CKMPv3SpaceSetting::Type CKMPv3SpaceSetting::type() const
{
    // The search starts behind the empty entry and a miss gives -1, so an empty and an unfamiliar
    // ID both end as UnknownSetting. "defaultJoinMode" is found at 5, the value of
    // DefaultJoinMode.
    const int index = spaceSettingNames().indexOf(m_ID, 1);
    return index > 0 ? static_cast<Type>(index) : UnknownSetting;
}

QString CKMPv3SpaceSetting::typeToString(Type type)
{
    const int index = static_cast<int>(type);
    // Keeps at() within the table. A type added after DefaultJoinMode needs this limit moved as
    // well as a new table entry.
    if (index <= UnknownSetting || index > DefaultJoinMode)
        return QString();
    return spaceSettingNames().at(index);
}

bool CKMPv3SpaceSetting::isKnownSetting(const QString &name)
{
    return spaceSettingNames().indexOf(name, 1) > 0;
}

QByteArray CKMPv3SpaceSetting::toXML() const
{
    return writeSettingDocument(m_Value);
}

bool CKMPv3SpaceSetting::fromXML(const QByteArray &xml)
{
    return readSettingDocument(xml, m_Value);
}
