// The request parameters of the JSON functions and the lookups of the IDs
// they name. A parameter comes from the JSON object of the body when the
// body is one, else from the query (the URL's, or a form body's).

#include "api/JsonApi.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include <QCoreApplication>
#include <QUrl>

#include "RegServerCom/RegServer.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Logging.h"
#include "platform/qtjson/QtJson.h"
#include "transfer/NetworkSettings.h"

namespace {

QString jsonApiParametersTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

// Registration-server results the API answers with errors of its own.
constexpr int JsonApiProxyAuthenticationCode = -2000;
constexpr int JsonApiSuperPinCode = -30;

template<class T>
COptional<T> jsonApiIntegerInRange(long double value)
{
    if (value < static_cast<long double>(std::numeric_limits<T>::min())
        || value > static_cast<long double>(std::numeric_limits<T>::max()))
        return COptional<T>();
    return COptional<T>(static_cast<T>(value));
}

template<class T>
COptional<T> jsonApiIntegerFromText(const QString &text)
{
    bool ok = false;
    if (std::is_signed<T>::value) {
        const qlonglong number = text.toLongLong(&ok, 10);
        if (!ok)
            return COptional<T>();
        return jsonApiIntegerInRange<T>(static_cast<long double>(number));
    }
    // toULongLong() also takes "-1"; a sign never makes a valid unsigned value.
    if (text.trimmed().startsWith(QLatin1Char('-')))
        return COptional<T>();
    const qulonglong number = text.toULongLong(&ok, 10);
    if (!ok)
        return COptional<T>();
    return jsonApiIntegerInRange<T>(static_cast<long double>(number));
}

} // namespace

template<class T>
COptional<T> jsonApiConvertNumber(const QVariant &value)
{
    const int type = value.userType();
    const bool isText = type == QMetaType::QString || type == QMetaType::QByteArray;
    if constexpr (std::is_floating_point<T>::value) {
        bool ok = false;
        double number = 0;
        if (isText)
            number = value.toString().toDouble(&ok);
        else if (type == QMetaType::Double || type == QMetaType::Float || type == QMetaType::Int
            || type == QMetaType::UInt || type == QMetaType::LongLong
            || type == QMetaType::ULongLong)
            number = value.toDouble(&ok);
        if (!ok || !std::isfinite(number))
            return COptional<T>();
        return COptional<T>(static_cast<T>(number));
    } else {
        switch (type) {
        case QMetaType::Int:
        case QMetaType::LongLong:
            return jsonApiIntegerInRange<T>(static_cast<long double>(value.toLongLong()));
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return jsonApiIntegerInRange<T>(static_cast<long double>(value.toULongLong()));
        case QMetaType::Double:
        case QMetaType::Float: {
            // A JSON number: only a whole one fits an integer.
            const double number = value.toDouble();
            if (!std::isfinite(number) || std::trunc(number) != number)
                return COptional<T>();
            return jsonApiIntegerInRange<T>(static_cast<long double>(number));
        }
        case QMetaType::QString:
        case QMetaType::QByteArray:
            return jsonApiIntegerFromText<T>(value.toString());
        default:
            return COptional<T>();
        }
    }
}

template COptional<int> jsonApiConvertNumber<int>(const QVariant &);
template COptional<unsigned int> jsonApiConvertNumber<unsigned int>(const QVariant &);
template COptional<qint64> jsonApiConvertNumber<qint64>(const QVariant &);
template COptional<quint64> jsonApiConvertNumber<quint64>(const QVariant &);
template COptional<double> jsonApiConvertNumber<double>(const QVariant &);

bool CJsonApi::readBodyParameters(const QByteArray &body, QUrlQuery *query, QVariant *json)
{
    *query = QUrlQuery();
    *json = QVariant();
    if (body.startsWith('{') || body.startsWith('[')) {
        bool ok = false;
        const QVariant parsed = QtJson::parse(QString::fromUtf8(body), ok);
        if (parsed.isNull())
            return false;
        *json = parsed;
        return true;
    }
    *query = QUrlQuery(QString::fromUtf8(body));
    return true;
}

QVariant CJsonApi::rawParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name, bool *found)
{
    *found = false;
    const QVariantMap object = json.toMap();
    if (!object.isEmpty()) {
        const auto it = object.constFind(name);
        if (it == object.constEnd())
            return QVariant();
        *found = true;
        return it.value();
    }
    if (!query.hasQueryItem(name))
        return QVariant();
    *found = true;
    return decodeUtf8XWwwFormUrlencoded(query.queryItemValue(name, QUrl::FullyEncoded));
}

COptional<bool> CJsonApi::boolParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name)
{
    const QVariantMap object = json.toMap();
    if (!object.isEmpty()) {
        const auto it = object.constFind(name);
        if (it != object.constEnd() && it.value().canConvert(QMetaType::Bool))
            return COptional<bool>(it.value().toBool());
    }
    if (!query.hasQueryItem(name))
        return COptional<bool>();
    const QString value = query.queryItemValue(name);
    const bool no = value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0
        || value == QLatin1String("0")
        || value.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0;
    return COptional<bool>(!no);
}

COptional<QString> CJsonApi::stringParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name)
{
    const QVariantMap object = json.toMap();
    if (!object.isEmpty()) {
        const auto it = object.constFind(name);
        if (it == object.constEnd())
            return COptional<QString>();
        return COptional<QString>(it.value().toString());
    }
    if (!query.hasQueryItem(name))
        return COptional<QString>();
    return COptional<QString>(
        decodeUtf8XWwwFormUrlencoded(query.queryItemValue(name, QUrl::FullyEncoded)));
}

COptional<QDateTime> CJsonApi::dateTimeParameter(
    const QUrlQuery &query, const QVariant &json, const QString &name)
{
    const COptional<QString> text = stringParameter(query, json, name);
    if (!text)
        return COptional<QDateTime>();
    // Set even when the text is no date: the function sees an invalid one.
    return COptional<QDateTime>(QDateTime::fromString(*text, Qt::ISODateWithMs));
}

CSpacePathKey CJsonApi::fileKeyParameter(const QUrlQuery &query, const QVariant &json, bool native)
{
    const QString text
        = stringParameter(query, json, QStringLiteral("filePath")).valueOr(QString());
    const CPath path = native ? CPath::fromNative(text) : CPath(text);
    const unsigned int spaceId
        = numberParameter<unsigned int>(query, json, QStringLiteral("spaceId")).valueOr(0);
    const bool trashed = boolParameter(query, json, QStringLiteral("trashed")).valueOr(false);
    if (qint32(spaceId) <= 0)
        return CSpacePathKey();
    return CSpacePathKey(spaceId, path, trashed);
}

COptional<bool> CJsonApi::getBoolParameter(const QString &name) const
{
    return boolParameter(m_QueryParameters, m_JsonParameters, name);
}

COptional<QString> CJsonApi::getStringParameter(const QString &name) const
{
    return stringParameter(m_QueryParameters, m_JsonParameters, name);
}

COptional<QDateTime> CJsonApi::getDateTimeParameter(const QString &name) const
{
    return dateTimeParameter(m_QueryParameters, m_JsonParameters, name);
}

template<>
COptional<bool> CJsonApi::getParameter<bool>(const QString &name) const
{
    return getBoolParameter(name);
}

template<>
COptional<QString> CJsonApi::getParameter<QString>(const QString &name) const
{
    return getStringParameter(name);
}

CSpacePathKey CJsonApi::getFileKeyParameter(bool native) const
{
    return fileKeyParameter(m_QueryParameters, m_JsonParameters, native);
}

bool CJsonApi::checkFileKey(CSpacePathKey key)
{
    if (key.getSpaceID() == 0 || key.getPath().isEmpty())
        return false;
    CSpaceManager *manager = sSpaceManager();
    return manager && manager->getAllSpaceIDs().contains(key.getSpaceID());
}

QVariant CJsonApi::checkFileKey(CSpacePathKey key, std::function<QVariant(CSpacePathKey)> f)
{
    if (key.getSpaceID() == 0 || key.getPath().isEmpty())
        return jsonError(AE_InvalidFileKey, QString());
    CSpaceManager *manager = sSpaceManager();
    if (!manager || !manager->getAllSpaceIDs().contains(key.getSpaceID())) {
        return jsonError(AE_UnknownSpace,
            jsonApiParametersTr("Invalid Parameter: '%1' = %2")
                .arg(QStringLiteral("spaceId"))
                .arg(key.getSpaceID()));
    }
    return f(key);
}

QVariant CJsonApi::withFileKey(std::function<QVariant(CSpacePathKey)> f, bool native)
{
    return checkFileKey(getFileKeyParameter(native), f);
}

Cont<CSpacePathKey> CJsonApi::withFileKeyCont()
{
    const CSpacePathKey key = getFileKeyParameter(false);
    return checkFileKeyCont(key) >> [key] { return pure(key); };
}

QVariant CJsonApi::getSpaceNoLockByID(
    unsigned int id, std::function<QVariant(const QSharedPointer<CSpace> &)> f)
{
    if (id == 0)
        return jsonError(AE_MissingParameter,
            jsonApiParametersTr("Missing Parameter: '%1'").arg(QStringLiteral("id")));
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, id, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (space)
        return f(space);
    KM_CRITICAL << "Failed to get space with SpaceID" << id;
    return jsonError(
        AE_UnknownSpace, jsonApiParametersTr("Unknown Space: %1", "SPACEFOLDER").arg(id));
}

Cont<QSharedPointer<CSpace>> CJsonApi::getSpaceNoLockByIDCont(unsigned int id)
{
    if (id == 0)
        return jsonErrorCont<QSharedPointer<CSpace>>(AE_UnknownSpace, QString());
    CSpaceManager *manager = sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, id, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (space)
        return pure(space);
    KM_CRITICAL << "Failed to get space with SpaceID" << id;
    return jsonErrorCont<QSharedPointer<CSpace>>(
        AE_UnknownSpace, jsonApiParametersTr("Unknown Space: %1", "SPACEFOLDER").arg(id));
}

QVariant CJsonApi::getFileByID(unsigned int id, std::function<QVariant(const CDBFile &)> f)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBFile file = cache ? cache->getFile(id, true) : CDBFile();
    if (file.isValid(true))
        return f(file);
    return jsonError(AE_InvalidFileKey, jsonApiParametersTr("File not found"));
}

Cont<CDBFile> CJsonApi::getFileByIDCont(COptional<unsigned int> id)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBFile file = cache ? cache->getFile(id.valueOr(0), true) : CDBFile();
    if (file.isValid(true))
        return pure(file);
    return jsonErrorCont<CDBFile>(AE_InvalidFileKey, jsonApiParametersTr("File not found"));
}

Cont<CDBVersion> CJsonApi::getVersionByVersionId()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("versionId")).valueOr(0);
    if (id == 0)
        return jsonErrorCont<CDBVersion>(
            AE_MissingParameter, jsonApiParametersTr("versionId missing"));
    CGuiItemCache *cache = CGuiItemCache::instance();
    const CDBVersion version = cache ? cache->getVersion(id, true) : CDBVersion();
    if (version.isValid(true))
        return pure(version);
    return jsonErrorCont<CDBVersion>(
        AE_MissingParameter, jsonApiParametersTr("Unknown versionId=%1").arg(id));
}

QVariantMap CJsonApi::regResultToVariant(
    CRegResult::Code code, CPhrase message, CApiResponse::ApiError error)
{
    if (int(code) == 0) {
        QVariantMap success;
        success.insert(QStringLiteral("result"), true);
        return success;
    }
    ApiError chosen = error;
    if (int(code) == JsonApiProxyAuthenticationCode) {
        CNetworkSettings *network = CNetworkSettings::instance();
        if (network && network->isAuthRequired())
            chosen = AE_ProxyAuthenticationRequired;
    } else if (int(code) == JsonApiSuperPinCode) {
        chosen = AE_SuperPinRequired;
    }
    QString text = message.toString();
    if (text.isEmpty()) {
        CRegServer *regServer = sRegServer();
        const QString userName = regServer ? regServer->getRegUserName() : QString();
        text
            = CRegServer::translateServerStatus(code, userName, CRegServer::PT_Password).toString();
    }
    return jsonError(chosen, text);
}
