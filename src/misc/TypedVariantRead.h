#pragma once

// The typed read shared by attribute stores and metadata entries: a value as
// T, with *ok telling whether the value qualified.
//
//   V = CVariantHelper::toVariantType(T)   (float reads as double)
//   V none         -> *ok = the value converts to T
//   convert true   -> *ok = the value really converts to V ("abc" is no uint)
//   convert false  -> *ok = the value's type is exactly V
//
// The result is the value itself when it holds a T, else the value converted
// to T, else T's zero value. Stateless; any thread.

#include <QVariant>

#include "misc/VariantHelper.h"

template<typename T>
T kmTypedVariantRead(const QVariant &value, bool *ok, bool convert)
{
    const int typeId = qMetaTypeId<T>();
    if (ok) {
        const QVariant::Type expected = CVariantHelper::toVariantType(typeId);
        if (expected == QVariant::Invalid) {
            *ok = value.canConvert(typeId);
        } else if (!convert) {
            *ok = value.type() == expected;
        } else if (value.type() == expected) {
            *ok = true;
        } else {
            QVariant converted = value;
            *ok = converted.convert(int(expected));
        }
    }
    if (value.userType() == typeId)
        return value.value<T>();
    QVariant converted = value;
    if (converted.convert(typeId))
        return converted.value<T>();
    return T();
}
