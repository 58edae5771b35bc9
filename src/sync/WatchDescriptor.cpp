/*
 * Compares watched Space roots by value and gives them a log text; the stream operator builds on
 * toString(), so both show the same form.
 */
#include "WatchDescriptor.h"

#include <QDebug>

CWatchDescriptor::CWatchDescriptor(quint32 spaceID, const CPath &root, bool recursive)
    : m_SpaceID(spaceID)
    , m_Root(root)
    , m_Recursive(recursive)
{
}

bool CWatchDescriptor::operator==(const CWatchDescriptor &other) const
{
    return m_SpaceID == other.m_SpaceID && m_Root == other.m_Root && m_Recursive == other.m_Recursive;
}

QString CWatchDescriptor::toString() const
{
    QString text;
    // The debug stream leaves its blank after the text; log lines rely on it.
    QDebug(&text).noquote() << QStringLiteral("[%1] \"%2\" (%3)")
                                   .arg(m_SpaceID)
                                   .arg(m_Root.absolutePathAndName())
                                   .arg(m_Recursive ? QStringLiteral("recursive") : QStringLiteral("non recursive"));
    // The temporary QDebug is gone by now and has flushed all it held into text.
    return text;
}

QDebug operator<<(QDebug debug, const CWatchDescriptor &wd)
{
    // noquote() keeps the text's own quotes from being escaped.
    debug.nospace().noquote() << wd.toString();
    debug.quote();
    return debug.space();
}
