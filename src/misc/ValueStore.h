#pragma once

// CValueStore<Key>: the attribute map of a record (event or snapshot data
// record), keyed by the record kind's key enumeration, with typed getters and
// checked setters. The record classes override acceptValueForKey() so that
// every setter refuses a value whose type does not fit the key. A plain
// value used by one thread at a time.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>

#include "misc/Path.h"
#include "misc/TypedVariantRead.h"
#include "misc/ValueMap.h"

template<typename Key>
class CValueStore : public CValueMap
{
public:
    CValueStore() = default;
    CValueStore(const CValueStore &) = default;
    CValueStore &operator=(const CValueStore &) = default;
    virtual ~CValueStore() { clear(); }

    // Accepts every value here; record classes check the key's wire type.
    virtual bool acceptValueForKey(Key key, int metaType) const
    {
        Q_UNUSED(key)
        Q_UNUSED(metaType)
        return true;
    }

    // The stored value, invalid when absent; *ok tells whether a value of a
    // valid type is stored.
    QVariant get(Key key, bool *ok = nullptr) const
    {
        const QVariant value = CValueMap::value(int(key));
        if (ok)
            *ok = value.isValid();
        return value;
    }

    QString getString(Key key, bool *ok = nullptr, bool convert = true) const
    {
        const QVariant value = get(key, ok);
        if (value.isNull())
            return QString(QLatin1String(""));
        return kmTypedVariantRead<QString>(value, ok, convert);
    }

    uint getUInt(Key key, bool *ok = nullptr, bool convert = true) const
    {
        return kmTypedVariantRead<uint>(get(key, ok), ok, convert);
    }

    bool getBool(Key key, bool *ok = nullptr, bool convert = true) const
    {
        return kmTypedVariantRead<bool>(get(key, ok), ok, convert);
    }

    CPath getPath(Key key, bool *ok = nullptr, bool convert = true) const
    {
        const QVariant value = get(key, ok);
        if (value.isNull())
            return CPath();
        return CPath(kmTypedVariantRead<QString>(value, ok, convert));
    }

    QByteArray getByteArray(Key key, bool *ok = nullptr, bool convert = true) const
    {
        const QVariant value = get(key, ok);
        if (value.isNull())
            return QByteArray("");
        return kmTypedVariantRead<QByteArray>(value, ok, convert);
    }

    qint64 getLongLong(Key key, bool *ok = nullptr, bool convert = true) const
    {
        return kmTypedVariantRead<qint64>(get(key, ok), ok, convert);
    }

    QDateTime getDateTime(Key key, bool *ok = nullptr, bool convert = true) const
    {
        return kmTypedVariantRead<QDateTime>(get(key, ok), ok, convert);
    }

    // Stores the value when the key accepts its type, replacing an earlier
    // one; a refused value leaves the map unchanged.
    template<typename T>
    void setValue(Key key, const T &value)
    {
        if (acceptValueForKey(key, qMetaTypeId<T>()))
            insert(int(key), QVariant::fromValue(value));
    }

    // A list value: asked with the element type, stored as a CValueList.
    template<typename T>
    void setValueList(Key key, const QList<T> &values)
    {
        if (acceptValueForKey(key, qMetaTypeId<T>()))
            insert(int(key), QVariant::fromValue(toValueList(values)));
    }
};
