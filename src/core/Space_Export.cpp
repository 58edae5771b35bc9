#include "core/Space.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <memory>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>
#include <zlib.h>

#include "core/Activities.h"
#include "core/SpacePrivate.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/Path.h"

// The export archive of a Space restored with PF_Export: one zip file in the
// Space root, named after the Space and its point-in-time snapshot, holding
// the activities as CSV and, added by the offline-available task, the files.
//
//   Space "Docs", snapshot made 2026-03-01 10:00, changed 2026-03-02 08:30
//   (local time):  Export_Docs_20260301100000-20260302083000.zip
//                  Activities_Docs_20260301100000-20260302083000.csv

namespace {

const char *const kSpaceExportContext = "CSpace";
const char *const kSpaceExportAssert = "getPhaseOptions().testFlag(CSpace::PF_Export)";
const char *const kSpaceExportStampFormat = "yyyyMMddHHmmss";

// A translated word as a file-name prefix: blanks become underscores.
QString spaceExportPrefix(const char *word)
{
    QString text = QCoreApplication::translate(kSpaceExportContext, word);
    text.replace(QLatin1Char(' '), QLatin1Char('_'));
    return QStringLiteral("%1_").arg(text);
}

// A stored time of 0 ms stands for none.
bool spaceExportHasTime(const QDateTime &time)
{
    return time.isValid() && time.toMSecsSinceEpoch() != 0;
}

} // namespace

QString CSpace::getExportFileBasename(const QString &prefix, const QString &suffix) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    if (!getPhaseOptions().testFlag(PF_Export))
        kmPrintAssert(kSpaceExportAssert, __FILE__, __LINE__, nullptr);
    QString name = prefix + getSpaceName();
    const QDateTime created = d->m_PointInTimeSnapshotCreateTime;
    if (spaceExportHasTime(created)) {
        name += QStringLiteral("_%1").arg(created.toLocalTime().toString(QLatin1String(kSpaceExportStampFormat)));
        const QDateTime modified = d->m_PointInTimeSnapshotModifyTime;
        if (spaceExportHasTime(modified))
            name += QStringLiteral("-%1").arg(modified.toLocalTime().toString(QLatin1String(kSpaceExportStampFormat)));
    }
    return name + suffix;
}

CPath CSpace::getExportFile() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    CPath file = getSpaceRoot();
    file.append(CPath(getExportFileBasename(spaceExportPrefix("Export"), QStringLiteral(".zip"))));
    return file;
}

void CSpace::closeAndDeleteZip(QuaZip *zip)
{
    if (!zip)
        return;
    zip->close();
    if (zip->getZipError() != UNZ_OK)
        KM_CRITICAL << "zip error:" << zip->getZipError();
    delete zip;
}

QSharedPointer<QuaZip> CSpace::getExportArchive(bool create)
{
    KM_SPACE_LOCKER(locker, this, LK_Write);
    if (!getPhaseOptions().testFlag(PF_Export)) {
        kmPrintAssert(kSpaceExportAssert, __FILE__, __LINE__, nullptr);
        return QSharedPointer<QuaZip>();
    }
    const QString path = getExportFile().absolutePathAndName(false, false);
    QSharedPointer<QuaZip> zip(new QuaZip(path), &CSpace::closeAndDeleteZip);
    zip->setZip64Enabled(true);
    zip->setDataDescriptorWritingEnabled(false);
    const bool ok = zip->open(create ? QuaZip::mdCreate : QuaZip::mdAdd);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_CRITICAL << "Failed to open zip file" << zip->getZipError() << "Path:" << path;
        setSpaceError(E_ExportFailed, true);
        return QSharedPointer<QuaZip>();
    }
    return zip;
}

bool CSpace::exportSpaceActivitiesToArchive()
{
    CActivities *activities = CActivities::isDestroyed() ? nullptr : CActivities::instance();
    std::unique_ptr<QMutexLocker> activitiesLocker;
    if (activities)
        activitiesLocker.reset(new QMutexLocker(activities->getMutex()));
    // The activities are read from the database while the Space is held:
    // the database lock first (the activities store's mutex comes before
    // both).
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    if (!getPhaseOptions().testFlag(PF_Export)) {
        kmPrintAssert(kSpaceExportAssert, __FILE__, __LINE__, nullptr);
        return false;
    }

    QSharedPointer<QuaZip> zip = getExportArchive(true);
    if (!zip) {
        kmPrintAssert("zip", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QString entryName = getExportFileBasename(spaceExportPrefix("Activities"), QStringLiteral(".csv"));
    QuaZipFile entry(zip.data());
    // Deflate at the default level as a raw stream (window bits -15).
    if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(entryName), nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION,
            false, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY)) {
        KM_CRITICAL << "Failed to open zip archive for writing" << entryName << entry.errorString();
        return false;
    }

    const QDate from = getCreationTime().toLocalTime().date();
    QDateTime until = getPointInTimeSnapshotModifyTime();
    if (!spaceExportHasTime(until))
        until = d->m_PointInTimeSnapshotCreateTime;
    // Without a snapshot the export covers everything up to today, not an
    // empty range.
    if (!spaceExportHasTime(until))
        until = CClock::instance()->now();
    const QPair<qint64, qint64> range(from.toJulianDay(), until.toLocalTime().date().toJulianDay());
    const bool written = activities && activities->exportSpaceActivities(m_SpaceID, range, &entry);
    entry.close();
    const bool entryOk = entry.getZipError() == UNZ_OK;
    zip->close();
    return written && entryOk && zip->getZipError() == UNZ_OK;
}
