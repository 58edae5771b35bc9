// The JSON functions of the activity feed: the activities of a set of Spaces
// in a time window with search and filters, and the details and meta values
// of one activity. The activities service holds the search settings; a
// request sets them and reads within one call on the main thread, so two
// requests never interleave between the two.

#include "api/JsonApi.h"

#include <algorithm>

#include <QCoreApplication>
#include <QSet>

#include "core/Activities.h"
#include "core/SpaceManager.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

namespace {

// The window a feed request without "fromDate" looks back.
constexpr qint64 kActivitiesDefaultDays = 30;

QString activitiesTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// An activity without a date-time is not earlier than anything; every such
// comparison is reported.
bool activitiesEarlier(const QVariant &left, const QVariant &right)
{
    const QString key = QStringLiteral("dateTime");
    if (left.userType() == QMetaType::QVariantMap && right.userType() == QMetaType::QVariantMap) {
        const QVariant leftTime = left.toMap().value(key);
        const QVariant rightTime = right.toMap().value(key);
        if (leftTime.userType() == QMetaType::QDateTime && rightTime.userType() == QMetaType::QDateTime)
            return leftTime.toDateTime() < rightTime.toDateTime();
    }
    KM_CRITICAL << "unable to compare activities";
    return false;
}

} // namespace

void CJsonApi::sortActivitiesByTime(QVariantList &activities)
{
    std::sort(activities.begin(), activities.end(), activitiesEarlier);
}

QVariant CJsonApi::getActivities()
{
    QSet<unsigned int> spaceIds;
    const COptional<QList<unsigned int>> requested = getListParameter<unsigned int>(QStringLiteral("spaceIds"));
    if (requested) {
        // Also an empty list, and IDs of Spaces that do not exist: the
        // service answers for what it knows.
        for (unsigned int id : *requested)
            spaceIds.insert(id);
    } else if (CSpaceManager *manager = sSpaceManager()) {
        spaceIds = manager->getAllSpaceIDs();
    }
    const QDateTime now = CClock::instance()->now();
    const QDateTime from
        = getDateTimeParameter(QStringLiteral("fromDate")).valueOr(now.addDays(-kActivitiesDefaultDays));
    const QDateTime to = getDateTimeParameter(QStringLiteral("toDate")).valueOr(now);

    CActivities *activities = CActivities::instance();
    // The term goes first: a filter word refused below leaves it set.
    activities->setSearchTerm(getStringParameter(QStringLiteral("searchTerm")).valueOr(QString()));

    CActivities::Filters filters = CActivities::NoFilter;
    const QList<QString> words = getListParameter<QString>(QStringLiteral("typeFilter")).valueOr(QList<QString>());
    for (const QString &word : words) {
        if (word == QLatin1String("conflictAndError"))
            filters |= CActivities::ConflictAndErrorFilter;
        else if (word == QLatin1String("invitationAndMember"))
            filters |= CActivities::InvitationAndMemberFilter;
        else if (word == QLatin1String("fileAndVersion"))
            filters |= CActivities::FileAndVersionFilter;
        else if (word == QLatin1String("comment"))
            filters |= CActivities::CommentFilter;
        else if (word == QLatin1String("publish"))
            filters |= CActivities::PublishFilter;
        else if (word == QLatin1String("all"))
            filters = CActivities::All;
        else
            return jsonError(AE_InvalidParameter, activitiesTr("Unknown activity filter: %1").arg(word));
    }
    activities->setSearchFilterOptions(filters, 0);

    const QString userWord = getStringParameter(QStringLiteral("userFilter")).valueOr(QString());
    CActivities::UserFilter user = CActivities::NoUserFilter;
    if (userWord == QLatin1String("myUser"))
        user = CActivities::MyUserFilter;
    else if (userWord == QLatin1String("otherUsers"))
        user = CActivities::OthersUserFilter;
    else if (!userWord.isEmpty() && userWord != QLatin1String("all"))
        return jsonError(AE_InvalidParameter, activitiesTr("Unknown user filter: %1").arg(userWord));
    activities->setUserFilterOptions(user, 0, 0);

    // No Space asked for (or none there): nothing to read.
    if (spaceIds.isEmpty())
        return QVariantList();
    QVariantList feed = activities->getForApi(spaceIds, from, to);
    sortActivitiesByTime(feed);
    return feed;
}

QVariant CJsonApi::getActivityDetails()
{
    const COptional<QString> id = getStringParameter(QStringLiteral("activityId"));
    if (!id)
        return jsonError(AE_MissingParameter,
            activitiesTr("Missing Parameter: '%1'").arg(QStringLiteral("activityId")));
    return CActivities::instance()->getDetailsForApi(*id);
}

QVariant CJsonApi::getActivityMetas()
{
    const COptional<QString> id = getStringParameter(QStringLiteral("activityId"));
    if (!id)
        return jsonError(AE_MissingParameter,
            activitiesTr("Missing Parameter: '%1'").arg(QStringLiteral("activityId")));
    return CActivities::instance()->getMetasForApi(*id);
}
