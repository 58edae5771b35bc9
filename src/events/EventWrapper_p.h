#pragma once

// The accessor kinds shared by the view implementations; included only by
// the EventWrapper*.cpp files.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "events/Event.h"
#include "kernel/Global.h"
#include "misc/Path.h"

namespace KmEventView {

using Key = CEventAttributeBase::EventAttributeKey;

// The file every view's check names, whichever source holds the accessor.
constexpr char kSourceFile[] = "src/events/CEventWrapper";

// False, with the check "c" reported, for a view over no event.
inline bool check(const CEvent *c, int line)
{
    if (c)
        return true;
    kmPrintAssert("c", kSourceFile, line, nullptr);
    return false;
}

inline QString text(const CEvent *c, Key key, int line)
{
    return check(c, line) ? c->getString(key) : QString(QLatin1String(""));
}

inline QString path(const CEvent *c, Key key, int line)
{
    if (!check(c, line) || c->get(key).isNull())
        return QString(QLatin1String(""));
    return c->getPath(key).dbPathAndName();
}

inline QString absolutePath(const CEvent *c, Key key, int line)
{
    if (!check(c, line) || c->get(key).isNull())
        return QString(QLatin1String(""));
    return c->getPath(key).absolutePathAndName(false, false);
}

inline QByteArray bytes(const CEvent *c, Key key, int line)
{
    return check(c, line) ? c->getByteArray(key) : QByteArray("");
}

inline unsigned int uint(const CEvent *c, Key key, int line)
{
    return check(c, line) ? c->getUInt(key) : 0u;
}

inline bool boolean(const CEvent *c, Key key, int line)
{
    return check(c, line) && c->getBool(key);
}

inline qint64 int64(const CEvent *c, Key key, int line)
{
    return check(c, line) ? c->getLongLong(key) : 0;
}

inline QDateTime dateTime(const CEvent *c, Key key, int line)
{
    return check(c, line) ? c->getDateTime(key) : QDateTime();
}

inline void setText(CEvent *c, Key key, const QString &value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

inline void setBytes(CEvent *c, Key key, const QByteArray &value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

inline void setUInt(CEvent *c, Key key, unsigned int value, int line)
{
    if (check(c, line))
        c->setValue(key, quint32(value));
}

inline void setBool(CEvent *c, Key key, bool value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

// Stored as an unsigned 64-bit value with the same bits.
inline void setInt64(CEvent *c, Key key, qint64 value, int line)
{
    if (check(c, line))
        c->setValue(key, quint64(value));
}

inline void setDateTime(CEvent *c, Key key, const QDateTime &value, int line)
{
    if (check(c, line))
        c->setValue(key, value);
}

} // namespace KmEventView
