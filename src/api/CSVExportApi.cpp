/*
 * Answers a GET request with the activity log of one Space as a CSV download. Once the request has
 * ended, the Space, the caller's rights and the Space's phase are checked in turn, and each
 * failure ends the chain with an error reply. Only then is a temporary directory made, the log
 * written into it and the file handed to the download.
 */
#include "api/CSVExportApi.h"

#include <QDateTime>
#include <QTemporaryDir>

#include "core/Activities.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "platform/qhttp/QHttpRequest.h"

CCSVExportApi::CCSVExportApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                             CHttpApi *api)
    : CFilesApi(request, response, api)
{
}

CCSVExportApi::~CCSVExportApi() = default;

// A Space "Sales" at 14:07:09 on 5 March 2024 gives "Sales_20240305_140709.csv". Both values are
// filled in by one arg call, so a "%2" inside the Space name stays as it is.
QString CCSVExportApi::downloadName(const QString &spaceName, const QDateTime &localNow)
{
    return QStringLiteral("%1_%2.csv").arg(spaceName, localNow.toString(QStringLiteral("yyyyMMdd_hhmmss")));
}

void CCSVExportApi::handleRequest()
{
    if (!acceptMethods({qhttp::THttpMethod::Get}))
        return;
    (waitForOnEnd() >> [this] { return exportActivities(); }).evalCont();
}

Cont<Unit> CCSVExportApi::exportActivities()
{
    // "/csvexport/<ID>": the component after the route word.
    const QStringList components = request()->url().path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    // "/csvexport/12" splits into "", "csvexport" and "12", hence index 2. A missing or
    // non-numeric component becomes 0, which is treated as no Space.
    const uint spaceID = components.value(2).toUInt(nullptr, 10);
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager && spaceID != 0 ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space)
        return jsonErrorCont<Unit>(AE_UnknownError, tr("Invalid Space id", "SPACEFOLDER"));
    // The Space's activities are its administrators' to export.
    if (!CRightMap::isAdmin(space->getLocalUserRights(true)))
        return jsonErrorCont<Unit>(AE_InsufficientRights, QString());
    // Phases above P_UNPURGING_SPACE_FROM_BACKUP are joins, recoveries and
    // removals: no log to export.
    if (int(space->getPhase()) > int(CSpace::P_UNPURGING_SPACE_FROM_BACKUP))
        return jsonErrorCont<Unit>(AE_UnknownError, tr("Invalid Space phase", "SPACEFOLDER"));

    // Kept in a member because the directory is deleted with its QTemporaryDir, and the download
    // still needs the file after this method returns.
    m_TempDir.reset(new QTemporaryDir());
    if (!m_TempDir->isValid()) {
        KM_ERROR << "Failed to create temporary dir for CSV export. Reason:" << m_TempDir->errorString();
        return jsonErrorCont<Unit>(AE_UnknownError, tr("Failed to create temporary dir"));
    }
    // Read once, so the file name and the last exported day agree even around midnight.
    const QDateTime localNow = CClock::instance()->now().toLocalTime();
    const QString name = downloadName(space->getSpaceName(), localNow);
    // The Space name is member input: it names the download only, never
    // the file on disk.
    const QString filePath = m_TempDir->filePath(QStringLiteral("activities.csv"));
    // A Space without a known creation time: everything up to today.
    const QDateTime created = space->getCreationTime();
    // Both ends are local calendar days: a Space created at 23:30 UTC on 1 March starts at 2 March
    // where local time is UTC+1.
    const JulianDayRange days(created.isValid() ? created.toLocalTime().date().toJulianDay() : 0,
                              localNow.date().toJulianDay());
    CActivities *activities = CActivities::isDestroyed() ? nullptr : CActivities::instance();
    if (!activities || !activities->exportSpaceActivities(spaceID, days, filePath)) {
        KM_ERROR << "Failed to export CSV file. Space:" << spaceID;
        return jsonErrorCont<Unit>(AE_UnknownError, tr("Failed to export CSV file"));
    }
    return performDownload(CPath(filePath), name);
}
