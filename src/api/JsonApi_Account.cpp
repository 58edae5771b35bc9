// The account and profile functions of the JSON API: the temporary
// password, the activation e-mail, the account e-mail, the profile picture
// and the profile texts. They check their parameters and the uploaded
// picture; the registration work is one call to CRegAccount each.
//
// Pictures are served on the agent's own origin: only PNG and JPEG are
// taken, and every picture goes out with nosniff and a sandboxing policy,
// an SVG (another user's, or one stored before) as an attachment, so that no
// picture ever runs as a page of the agent.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QMimeType>

#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegAccount.h"
#include "api/FileView.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Kernel.h"
#include "misc/UserProfile.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qtjson/QtJson.h"

namespace {

namespace AccountFunctionKeys {
const QLatin1String UserName("username");
const QLatin1String Email("email");
const QLatin1String Id("id");
const QLatin1String FullName("fullName");
const QLatin1String Phone("phone");
const QLatin1String Mobile("mobile");
const QLatin1String Miscellaneous("miscellaneous");
} // namespace AccountFunctionKeys

// The largest profile picture taken, in bytes (exactly this is accepted).
const int kAccountMaxPictureSize = 1048576;
const QLatin1String kAccountSvgMimeType("image/svg+xml");

QString jsonApiAccountTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// PNG or JPEG, by the bytes: a picture that could run script (SVG) is not
// taken, nor is anything else.
bool accountIsAcceptedPicture(const QByteArray &picture)
{
    const QStringList suffixes = QMimeDatabase().mimeTypeForData(picture).suffixes();
    return suffixes.contains(QStringLiteral("png")) || suffixes.contains(QStringLiteral("jpg"));
}

} // namespace

Cont<QVariant> CJsonApi::requestResetPassword()
{
    using namespace AccountFunctionKeys;
    const QString userName = getStringParameter(UserName).valueOr(QString());
    if (userName.isEmpty())
        return jsonErrorCont<QVariant>(
            AE_MissingParameter, jsonApiAccountTr("Missing Parameter: '%1'").arg(QString(UserName)));
    return withRegistrationTurn([userName] {
        CPhrase phrase;
        const CRegResult::Code code = CRegAccount::instance()->requestResetPassword(userName, phrase);
        return RegistrationAnswer([code, phrase](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            return api->regResultToVariant(code, phrase, AE_InvalidParameter);
        });
    });
}

Cont<QVariant> CJsonApi::requestActivationEmail()
{
    return withRegistrationTurn([] {
        CRegResult::Code code = CRegResult::Success;
        const bool sent = CRegAccount::instance()->requestActivationEmail(code);
        return RegistrationAnswer([sent, code](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            if (sent)
                return boolToVariant(true);
            return api->regResultToVariant(code, CPhrase(), AE_UnknownError);
        });
    });
}

Cont<QVariant> CJsonApi::setAccountEmail()
{
    const QString email = getStringParameter(AccountFunctionKeys::Email).valueOr(QString());
    return withRegistrationTurn([email] {
        CPhrase phrase;
        const CRegResult::Code code = CRegAccount::instance()->setAccountEmail(email, phrase);
        return RegistrationAnswer([code, phrase](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            return api->regResultToVariant(code, phrase, AE_InvalidParameter);
        });
    });
}

QVariant CJsonApi::setProfilePicture()
{
    // The table lets only POST through; the function's own rule stays.
    const qhttp::THttpMethod method = request()->method();
    if (method != qhttp::THttpMethod::Post && method != qhttp::THttpMethod::Put)
        return jsonError(AE_MethodNotAllowed, QString());
    const QByteArray &picture = requestBody();
    if (picture.isEmpty())
        return jsonError(AE_InvalidParameter, jsonApiAccountTr("No profile picture"));
    if (picture.size() > kAccountMaxPictureSize)
        return jsonError(AE_InvalidParameter, jsonApiAccountTr("Profile picture too big"));
    if (!accountIsAcceptedPicture(picture))
        return jsonError(AE_InvalidParameter, jsonApiAccountTr("Unsupported profile picture"));
    return boolToVariant(CRegAccount::instance()->setProfilePicture(picture));
}

QVariant CJsonApi::clearProfilePicture()
{
    return boolToVariant(CRegAccount::instance()->setProfilePicture(QByteArray()));
}

QVariant CJsonApi::setProfileInfo()
{
    using namespace AccountFunctionKeys;
    const COptional<QString> fullName = getStringParameter(FullName);
    const COptional<QString> email = getStringParameter(Email);
    const COptional<QString> phone = getStringParameter(Phone);
    const COptional<QString> mobile = getStringParameter(Mobile);
    const COptional<QString> miscellaneous = getStringParameter(Miscellaneous);
    if (!fullName.isSet() && !email.isSet() && !phone.isSet() && !mobile.isSet() && !miscellaneous.isSet())
        return jsonError(AE_MissingParameter, jsonApiAccountTr("No profile info given"));
    // The store replaces the whole profile: what is absent becomes empty.
    CUserProfile profile;
    profile.m_Name = fullName.valueOr(QString());
    profile.m_Email = email.valueOr(QString());
    profile.m_Phone = phone.valueOr(QString());
    profile.m_Mobile = mobile.valueOr(QString());
    profile.m_Notes = miscellaneous.valueOr(QString());
    return boolToVariant(CRegAccount::instance()->saveProfile(profile));
}

Cont<QByteArray> CJsonApi::getProfilePicture()
{
    // On every reply, errors included: nothing of it may render as a page.
    response()->addHeader("x-content-type-options", "nosniff");
    response()->addHeader("content-security-policy", "default-src 'none'; sandbox");

    const unsigned int id = getParameter<unsigned int>(AccountFunctionKeys::Id).valueOr(0);
    if (id == 0)
        return pure(profilePictureError(
            AE_MissingParameter, jsonApiAccountTr("Missing Parameter: '%1'").arg(QString(AccountFunctionKeys::Id))));
    CUserManager *users = CKernel::sUserManager();
    CUserAddress address = users ? users->getAddress(quint32(id)) : CUserAddress();
    if (address.getAddressID() == 0 || address.getFlags().testFlag(CUserAddress::A_Invisible))
        return pure(profilePictureError(AE_UnknownAddressId, jsonApiAccountTr("Unknown id=%1").arg(id)));

    if (address.isSelf()) {
        QDateTime modified;
        const QByteArray picture = CRegAccount::instance()->ownProfilePicture(&modified);
        return pure(profilePictureReply(picture, true, modified));
    }
    const QString pictureID = address.getProfilePicureID();
    const QString regServerName = address.getRegServerName();
    const QString secret = address.getUserPublicDataSecret();
    // Stored here already, or nothing to ask the server with: answered at
    // once, as the download would.
    if (CPublicUserData::profilePictureExists(pictureID) || pictureID.isEmpty() || regServerName.isEmpty()
        || secret.isEmpty())
        return pure(profilePictureReply(address.getProfilePicture(), false, QDateTime()));
    // Fetched from the member's registration server in the registration's
    // line: a second call for the same member waits behind this one and
    // then finds the picture stored.
    const Cont<QVariant> fetched = withRegistrationTurn([pictureID, regServerName, secret] {
        bool refused = false;
        const bool stored = CPublicUserData::downloadProfilePicture(pictureID, regServerName, secret, refused);
        return RegistrationAnswer([stored, pictureID](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            const QByteArray picture = stored ? CPublicUserData().loadProfilePicture(pictureID) : QByteArray();
            return api->profilePictureReply(picture, false, QDateTime());
        });
    });
    return fetched >>= [](QVariant reply) { return pure(reply.toByteArray()); };
}

QByteArray CJsonApi::profilePictureError(ApiError code, const QString &message)
{
    noCache();
    response()->addHeader("content-type", "application/json; charset=utf-8");
    return QtJson::serialize(jsonError(code, message));
}

QByteArray CJsonApi::profilePictureReply(const QByteArray &picture, bool self, const QDateTime &modified)
{
    if (picture.isEmpty())
        return profilePictureError(AE_InternalError, jsonApiAccountTr("Empty picture"));

    const QString mimeType = QMimeDatabase().mimeTypeForData(picture).name();
    response()->addHeader("content-type", mimeType.toUtf8());
    // An SVG, or anything that is no image, is only ever downloaded.
    if (mimeType == kAccountSvgMimeType || !mimeType.startsWith(QLatin1String("image/")))
        response()->addHeader("content-disposition", "attachment");
    if (self && modified.isValid())
        setLastModified(modified);
    return picture;
}
