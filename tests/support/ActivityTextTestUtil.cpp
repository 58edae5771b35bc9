/*
 * Makes activity-text tests repeatable by recording translation requests, pinning locale and time
 * zone, and building small fixed inputs. The translator registers itself with the application on
 * construction, so a QCoreApplication should exist first; its list of calls is shared under one
 * mutex.
 */
#include "ActivityTextTestUtil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutexLocker>

#include <time.h>

CRecordingTranslator::CRecordingTranslator()
{
    QCoreApplication::installTranslator(this);
}

CRecordingTranslator::~CRecordingTranslator()
{
    QCoreApplication::removeTranslator(this);
}

QString CRecordingTranslator::translate(
    const char *context, const char *sourceText, const char *disambiguation, int n) const
{
    Call call;
    call.context = QString::fromUtf8(context);
    call.source = QString::fromUtf8(sourceText);
    call.disambiguation = QString::fromUtf8(disambiguation);
    call.n = n;
    // Taken only once the record is built, so the lock covers just the append.
    QMutexLocker locker(&m_Mutex);
    m_Calls.append(call);
    // A null string makes Qt fall back to the source text, so the tests see untranslated wording.
    return QString();
}

QList<CRecordingTranslator::Call> CRecordingTranslator::calls() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Calls;
}

QList<CRecordingTranslator::Call> CRecordingTranslator::activityCalls() const
{
    QList<Call> result;
    // Works on the copy from calls(), which has released the mutex; locking here as well would
    // deadlock, as QMutex is not recursive.
    for (const Call &call : calls()) {
        if (call.context == QLatin1String("CActivities"))
            result.append(call);
    }
    return result;
}

void CRecordingTranslator::clear()
{
    QMutexLocker locker(&m_Mutex);
    m_Calls.clear();
}

// Both members are initialised before the body runs, so m_PreviousLocale holds the old default
// locale.
CActivityTextEnvironment::CActivityTextEnvironment()
    : m_PreviousTZ(qgetenv("TZ"))
{
    qputenv("TZ", "UTC");
    tzset();
    QLocale::setDefault(QLocale::c());
}

CActivityTextEnvironment::~CActivityTextEnvironment()
{
    // Null means TZ was unset, which differs from set but empty.
    if (m_PreviousTZ.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", m_PreviousTZ);
    tzset();
    QLocale::setDefault(m_PreviousLocale);
}

namespace ActivityTextTestUtil {

QMap<unsigned int, CUserAddress> addressBook()
{
    CUserAddress cid;
    cid.setAddressDetails(9, QStringLiteral("cid"), QString(), QString(), QString(), nullptr);
    QMap<unsigned int, CUserAddress> book;
    book.insert(9, cid);
    return book;
}

SpaceData spaceData()
{
    SpaceData data(nullptr, false);
    data.name = QStringLiteral("Docs");
    data.userDisplayNames.insert(5, QStringLiteral("Bea"));
    return data;
}

CDBLog entry(int type, const QStringList &details, const QVariantMap &metas, unsigned int spaceID)
{
    CDBLog log;
    log.setID(1);
    log.setSpaceID(spaceID);
    log.setType(CDBLogType::LogType(type));
    log.setTimestamp(QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));
    for (int i = 0; i < details.size() && i < 4; ++i)
        log.setDetailString(unsigned(i), details.at(i));
    CDBLogMetaMap map;
    // Keys are decimal text: {"3": 12} gives meta type 3 with value 12. A non-numeric key becomes
    // type 0.
    for (auto it = metas.cbegin(); it != metas.cend(); ++it) {
        const auto metaType = CDBLogMetaType::LogMetaType(it.key().toInt());
        map.insert(metaType, CDBLogMeta(spaceID, 1, metaType, it.value().toULongLong()));
    }
    log.setMetas(map);
    return log;
}

} // namespace ActivityTextTestUtil
