/*
 * Converts between paths, file URLs and display strings, and passes incoming URLs on. handleUrl()
 * only emits this object's signal, which the constructor has chained to the switchboard's signal
 * of the same name. The display string and the list are built on localFileUrlToString(), the
 * documents folder on localFileUrlFromString(), so they share the checks made there.
 */
#include "app/UrlHelper.h"

#include <QStandardPaths>

#include "core/SwitchBoard.h"
#include "kernel/Global.h"
#include "misc/Path.h"

CUrlHelper::CUrlHelper(QObject *parent)
    : QObject(parent)
{
    if (CSwitchBoard *board = CSwitchBoard::instance()) {
        // Queued, so handleUrl() returns before the switchboard's listeners run. Without a
        // switchboard nothing is chained and the URL reaches only direct listeners of this object.
        const bool connect_result = connect(this, SIGNAL(incomingUrlReceived(QUrl)), board,
                                            SIGNAL(incomingUrlReceived(QUrl)), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
    }
}

CUrlHelper::~CUrlHelper() = default;

void CUrlHelper::handleUrl(QUrl url)
{
    emit incomingUrlReceived(url);
}

bool CUrlHelper::openUrl(const QUrl &)
{
    return false;
}

QString CUrlHelper::toFullyEncodedString(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

QString CUrlHelper::localFileUrlToString(const QUrl &url)
{
    if (url.isEmpty() || !url.isLocalFile()) {
        kmPrintAssert("!url.isEmpty() && url.isLocalFile()", __FILE__, __LINE__, nullptr);
        return QString();
    }
    return url.toLocalFile();
}

QString CUrlHelper::localFileUrlToGuiString(const QUrl &url)
{
    return CPath(localFileUrlToString(url)).absolutePathAndName(false, true);
}

QStringList CUrlHelper::localFileUrlsToString(const QList<QUrl> &urls)
{
    // One entry for each URL, in order: a URL that is not a local file leaves an empty string, so
    // indexes still match the input.
    QStringList result;
    result.reserve(urls.size());
    for (const QUrl &url : urls)
        result << localFileUrlToString(url);
    return result;
}

QUrl CUrlHelper::localFileUrlFromString(const QString &str)
{
    KM_ASSERT_RETURN(!str.isEmpty(), QUrl());
    const QUrl res = QUrl::fromLocalFile(str);
    KM_ASSERT_RETURN(res.isLocalFile(), QUrl());
    return res;
}

QUrl CUrlHelper::getDocumentsFolder()
{
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
    KM_ASSERT_RETURN(locations.count() > 0, QUrl());
    return localFileUrlFromString(locations.first());
}
