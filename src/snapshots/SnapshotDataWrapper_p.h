#pragma once

// The accessor kinds shared by the snapshot view implementations; included
// only by the SnapshotDataWrapper*.cpp files.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "kernel/Global.h"
#include "misc/MetaData.h"
#include "misc/Path.h"
#include "snapshots/SnapshotData.h"
#include "snapshots/SnapshotRequiredFeatures.h"

namespace KmSnapshotView {

using Key = CSnapshotDataAttributeBase::SnapshotDataAttributeKey;

// The file every view's check names, whichever source holds the accessor.
constexpr char kSourceFile[] = "src/snapshots/CSnapshotDataWrapper";

// False, with the check "c" reported, for a view over no record.
inline bool check(const CSnapshotData *c, int line)
{
    if (c)
        return true;
    kmPrintAssert("c", kSourceFile, line, nullptr);
    return false;
}

inline QString text(const CSnapshotData *c, Key key, int line)
{
    return check(c, line) ? c->getString(key) : QString(QLatin1String(""));
}

inline QByteArray bytes(const CSnapshotData *c, Key key, int line)
{
    return check(c, line) ? c->getByteArray(key) : QByteArray("");
}

inline unsigned int uint(const CSnapshotData *c, Key key, int line)
{
    return check(c, line) ? c->getUInt(key) : 0u;
}

inline quint64 uint64(const CSnapshotData *c, Key key, int line)
{
    return check(c, line) ? c->get(key).toULongLong() : 0u;
}

inline bool boolean(const CSnapshotData *c, Key key, int line)
{
    return check(c, line) && c->getBool(key);
}

inline QDateTime dateTime(const CSnapshotData *c, Key key, int line)
{
    return check(c, line) ? c->getDateTime(key) : QDateTime();
}

inline CMetaData metaData(const CSnapshotData *c, Key key, int line)
{
    if (!check(c, line))
        return CMetaData();
    const QVariant value = c->get(key);
    if (value.userType() != qMetaTypeId<CMetaData>())
        return CMetaData();
    return value.value<CMetaData>();
}

// The stored text as a path in its database form; an absent key is the
// empty path's form.
inline QString dbPath(const CSnapshotData *c, Key key, int line)
{
    if (!check(c, line))
        return QString(QLatin1String(""));
    return c->getPath(key).dbPathAndName();
}

inline void setText(CSnapshotData *c, Key key, const QString &value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

inline void setBytes(CSnapshotData *c, Key key, const QByteArray &value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

inline void setUInt(CSnapshotData *c, Key key, quint32 value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

inline void setUInt64(CSnapshotData *c, Key key, quint64 value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

inline void setBool(CSnapshotData *c, Key key, bool value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

inline void setDateTime(CSnapshotData *c, Key key, const QDateTime &value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

inline void setMetaData(CSnapshotData *c, Key key, const CMetaData &value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

// Overwrites an earlier required feature; 0 (no feature) leaves the key.
inline void requireFeature(CSnapshotData *c, quint32 feature, int line)
{
    if (feature != 0 && check(c, line))
        c->setValue(CSnapshotDataAttributeBase::SDAK_RequiredFeatureID, feature);
}

} // namespace KmSnapshotView
