// The key functions of the JSON API: switching the local encryption,
// exporting the super PIN as recovery data and importing the Space keys of
// the key repository. The first two change or reveal the protection of the
// whole installation: they demand a web session opened by a login in this
// very session (its access-protection value). The work is one call to
// CRegAccount each; the super PIN and the recovery link never reach a log.

#include "api/JsonApi.h"

#include <memory>

#include <QCoreApplication>
#include <QPointer>

#include "RegServerCom/RegAccount.h"
#include "RegServerCom/RegRepository.h"
#include "api/FileView.h"
#include "api/WebSessions.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/LifeGuard.h"

namespace {

namespace KeyFunctionKeys {
const QLatin1String Enable("enable");
const QLatin1String SuperPin("superPin");
const QLatin1String RecoveryUrl("recoveryUrl");
const QLatin1String Result("result");
const QLatin1String SpacesImported("spacesImported");
} // namespace KeyFunctionKeys

QString jsonApiKeysTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

} // namespace

Cont<QVariant> CJsonApi::setLocalEncryptionEnabled()
{
    using namespace KeyFunctionKeys;
    const COptional<bool> enable = getParameter<bool>(Enable);
    CSettings *settings = CKernel::sSettings();
    if (!settings || !settings->getSettingAsBool(CSetting::ALLOW_LOCAL_ENCRYPTION))
        return jsonErrorCont<QVariant>(
            AE_InternalError, jsonApiKeysTr("Updating of local encryption settings has been disabled"));
    if (!getSessionValue(CWebSessions::AccessProtectionSettings).toBool())
        return jsonErrorCont<QVariant>(AE_AuthenticationRequired, QString());
    if (!enable.isSet())
        return jsonErrorCont<QVariant>(
            AE_MissingParameter, jsonApiKeysTr("Missing Parameter: '%1'").arg(QString(Enable)));
    // Switching on what is on changes nothing and answers as switching off
    // what is off does, without asking any server.
    if (enable.get()) {
        const CSuperPIN::EncryptionStatus status = CSuperPIN::instance()->getEncryptionStatus();
        if (status == CSuperPIN::ES_EncryptedLocked || status == CSuperPIN::ES_EncryptedUnlocked)
            return Monad<Cont, QVariant>::pure(boolToVariant(true));
    }
    // The switch asks the registration server (the super-PIN exchange): in
    // the registration's line, never inside another exchange's wait.
    const bool on = enable.get();
    return withRegistrationTurn([on] {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        const bool done = CRegAccount::instance()->setLocalEncryption(on, reason, code);
        return RegistrationAnswer([done, reason, code](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            if (!done)
                return api->jsonError(AE_InternalError,
                    jsonApiKeysTr("Failed to change local encryption (response code: %1, server code: %2)")
                        .arg(int(reason))
                        .arg(int(code)));
            return boolToVariant(true);
        });
    });
}

Cont<QVariant> CJsonApi::exportRecoveryData()
{
    using namespace KeyFunctionKeys;
    if (!getSessionValue(CWebSessions::AccessProtectionSettings).toBool())
        return jsonErrorCont<QVariant>(AE_AuthenticationRequired, QString());
    if (!isSuperPinActive(false))
        return jsonErrorCont<QVariant>(AE_InternalError, jsonApiKeysTr("Super PIN not activated"));
    // Marking the super PIN exported writes the capability at the server:
    // in the registration's line.
    return withRegistrationTurn([] {
        QString superPin;
        QString recoveryUrl;
        CRegAccount::instance()->exportRecoveryData(superPin, recoveryUrl);
        return RegistrationAnswer([superPin, recoveryUrl](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            QVariantMap reply;
            reply.insert(SuperPin, superPin);
            reply.insert(RecoveryUrl, recoveryUrl);
            return reply;
        });
    });
}

Cont<QVariant> CJsonApi::importSpaceKeys()
{
    // The parcels are read from the registration server in the
    // registration's line; the version pings of the Spaces' new hosts go
    // out without waiting, and the Spaces are made here afterwards.
    struct KeyImportState
    {
        bool finished = false;
        CRegAccount::KeyImport outcome = CRegAccount::KI_Imported;
        int count = 0;
        QStringList errors;
        std::function<void()> waiter;
    };
    const std::shared_ptr<KeyImportState> state = std::make_shared<KeyImportState>();
    const Cont<QVariant> read = withRegistrationTurn([state] {
        const std::shared_ptr<CParcelList> parcels = std::make_shared<CParcelList>();
        const CRegAccount::KeyImport readOutcome = CRegAccount::instance()->readSpaceKeys(*parcels);
        return RegistrationAnswer([state, parcels, readOutcome](CJsonApi *) -> QVariant {
            // Imported whether the client still waits or not: the read
            // was asked for.
            const auto finish = [state](CRegAccount::KeyImport outcome, int count, QStringList errors) {
                state->finished = true;
                state->outcome = outcome;
                state->count = count;
                state->errors = errors;
                if (const std::function<void()> waiter = std::move(state->waiter))
                    waiter();
            };
            if (readOutcome != CRegAccount::KI_Imported)
                finish(readOutcome, 0, QStringList());
            else
                CRegAccount::instance()->importReadSpaceKeysThen(*parcels, finish);
            return QVariant();
        });
    });
    return read >>= [this, state](QVariant) -> Cont<QVariant> {
        const QPointer<CJsonApi> self(this);
        return Cont<QVariant>(this, [self, state](Cont<QVariant>::Callback callback) {
            // Answered only while the client waits.
            const std::function<void()> answer = [self, state, callback] {
                using namespace KeyFunctionKeys;
                if (CLifeGuard::isGone(self.data())) {
                    KM_INFO << "Dropped the answer of a request whose client left.";
                    return;
                }
                const CLifeGuard::Hold hold(self.data());
                CJsonApi *api = self.data();
                switch (state->outcome) {
                case CRegAccount::KI_NotEnabled:
                    callback(api->jsonError(AE_UnknownError, jsonApiKeysTr("Key repository is not enabled")));
                    return;
                case CRegAccount::KI_Failed:
                    callback(api->jsonError(AE_UnknownError, state->errors.join(QStringLiteral(", "))));
                    return;
                case CRegAccount::KI_Imported:
                    break;
                }
                QVariantMap reply;
                reply.insert(Result, true);
                reply.insert(SpacesImported, state->count);
                callback(reply);
            };
            if (state->finished)
                answer();
            else
                state->waiter = answer;
        });
    };
}
