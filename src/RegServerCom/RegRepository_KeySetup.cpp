// The user key set-up: the device and the key repository end up sharing one
// user key pair, whose private key the repository holds wrapped under every
// secret the user can present (the user shared secret always, the super
// PIN while the installation is encrypted). A wrong "not found" here would
// give the account a second key pair, so every doubt ends the run with
// failure and the task retries; only a clean "no key anywhere" creates one.

#include "RegServerCom/RegRepository.h"

#include "RegServerCom/RegServer.h"
#include "cryptography/HVPG.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBConnection.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Util.h"
#include "misc/Clock.h"

namespace {

// The once-off login is asked for at most once per this period: the user
// sees the request and need not be asked again on every retry.
constexpr qint64 kKeySetupForcedLoginPeriodMs = 7200000;

// Empty unless a test sets it. While it is set, keySetupSuperPin() takes its result code from this
// function and does not touch CSuperPIN.
CRegRepository::SuperPinSetup g_KeySetupSuperPinForTesting;

// Holds the process-wide database lock around key-store work.
class CKeySetupDatabaseLock
{
public:
    CKeySetupDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CKeySetupDatabaseLock() { CDBConnection::unlockDatabase(); }
    Q_DISABLE_COPY(CKeySetupDatabaseLock)
};

} // namespace

void CRegRepository::setSuperPinSetupForTesting(SuperPinSetup setup)
{
    g_KeySetupSuperPinForTesting = std::move(setup);
}

// The callers read the returned code like this: 0 and 1 end the run, 2 means the super PIN is not
// activated, and other values mean that key copies can be searched and written under the super
// PIN. A missing CSuperPIN counts as 0. The detail text is filled only on the path without the
// test hook.
int CRegRepository::keySetupSuperPin(bool &needsLogin, QString *detail)
{
    int result = 0;
    if (g_KeySetupSuperPinForTesting) {
        result = g_KeySetupSuperPinForTesting();
    } else {
        CSuperPIN *superPin = CSuperPIN::instance();
        if (!superPin)
            return 0;
        QString pin;
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        result = int(superPin->initServerSuperPackage(pin, QString(), true, reason, code, 0, QString()));
        if (detail)
            *detail = QStringLiteral("%1 %2").arg(int(reason)).arg(int(code));
    }
    // Code 1 reports the missing login to the caller on every run, but the once-off request itself
    // is limited. With a request recorded at time T, a retry at T + 7199999 ms leaves it alone and
    // one at T + 7200000 ms asks again. A stored time of 0 means no request was made yet.
    if (result == 1) {
        needsLogin = true;
        const qint64 now = CClock::instance()->currentMSecsSinceEpoch();
        const qint64 forced = getForcedLoginTime();
        if (forced == 0 || now - forced >= kKeySetupForcedLoginPeriodMs) {
            setForcedLoginTime(now);
            m_RegServer->setOnceOffLogin(16);
        }
    }
    return result;
}

QString CRegRepository::keySetupImport(CParcel::Abort abort, const CParcel &parcel)
{
    // The key block ends at the first zero byte; anything after it is cut off before the import.
    QByteArray block = parcel.getContents();
    const int end = block.indexOf('\0');
    if (end >= 0)
        block.truncate(end);
    CKeySetupDatabaseLock lock;
    HVPG hvpg;
    const QString id = hvpg.importPrivateKey(abort, block, HVPG::defaultKeyPassPhrase());
    if (id.isEmpty()) {
        KM_CRITICAL << "ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
        return QString();
    }
    // Key store ids have the form name::server, as getUserKeyHvpgID() builds them. Callers work
    // with the bare key name, so the server part is dropped here. An empty result means the import
    // failed.
    return CUtil::left(id, QStringLiteral("::"));
}

// Works in stages: look for a private key under each secret, settle on one key pair (imported,
// already known to the device, or new), write the missing wrapped copies, remove what the
// alternative secret held, and store the key data in m_RegServer last. A false return before that
// last step leaves setUserKeyData() uncalled. The abort callback returns true to go on and false
// to stop.
bool CRegRepository::createRepository(CParcel::Abort abort, bool &notEnabled, bool &needsLogin)
{
    if (!abort())
        return false;
    const QString sharedGid = getUserSecretGlobalID(ST_UserSharedSecret);
    if (sharedGid.isEmpty()) {
        notEnabled = true;
        return false;
    }
    // The key the device knows before this run. p0 is compared later with p1, the id of the key
    // that the run settles on.
    const quint64 p0 = m_RegServer->getUserPublicKeyID();
    const QString knownKeyName = m_RegServer->getUserKeyGlobalID();
    CParcelList list;
    CParcel a;
    CParcel b;
    bool u = false;
    bool f1 = false;
    bool pf = false;
    bool f2 = false;
    // A private-key parcel that is there but does not open here.
    bool sawUnreadableKey = false;

    // Each search replaces the shared list with the server's reply, so later reads of list see the
    // latest search only. The skipped types matter because a private key that failed to decrypt is
    // absent from list and would otherwise look like no key.
    const auto search = [&](SecretType type, bool &privateFound, CParcel &into, bool *publicFound) {
        QStringList skipped;
        if (!getParcelsBySharedSecret(abort, type, list, notEnabled, &skipped))
            return false;
        privateFound = list.findParcelByType(QLatin1String(CParcel::TypeUserPrivateKey), 0, into);
        if (publicFound)
            *publicFound = list.hasParcelByType(QLatin1String(CParcel::TypeUserPublicKey));
        if (skipped.contains(QLatin1String(CParcel::TypeUserPrivateKey), Qt::CaseInsensitive))
            sawUnreadableKey = true;
        return true;
    };

    CSuperPIN *superPin = CSuperPIN::instance();
    const int encryption = superPin ? int(superPin->getEncryptionStatus()) : 0;
    SecretType first = ST_UserSharedSecret;
    // While the encryption state is unknown or locked, the super PIN copy cannot be judged, so the
    // run ends instead of concluding that no key exists.
    if (encryption == CSuperPIN::ES_Undetermined || encryption == CSuperPIN::ES_EncryptedLocked)
        return false;
    if (encryption == CSuperPIN::ES_EncryptedUnlocked) {
        QString detail;
        const int setup = keySetupSuperPin(needsLogin, &detail);
        if (setup == 0 || setup == 1)
            return false;
        if (setup == 2) {
            KM_CRITICAL << "Local encryption in use, but super pi not activated!" << detail;
        } else {
            // u stands for "a copy under the super PIN still has to be written". It is set here on
            // suspicion and taken back below if the search finds that copy.
            u = true;
            first = ST_SuperPin;
        }
    }

    if (!search(first, f1, a, &pf))
        return false;
    if (f1) {
        u = false;
    } else if (u) {
        // Nothing was found under the super PIN, so the shared secret is tried. u stays true, and
        // a key found here gets its super PIN copy further down.
        if (!search(ST_UserSharedSecret, f1, a, nullptr))
            return false;
        const bool public_key_found = pf;
        KM_ASSERT(public_key_found == false);
        pf = list.hasParcelByType(QLatin1String(CParcel::TypeUserPublicKey));
    } else {
        // The shared secret gave no private key and the super PIN was not searched yet. The key
        // may exist under the super PIN alone, so that is checked before the run may conclude that
        // there is none.
        const int setup = keySetupSuperPin(needsLogin, nullptr);
        if (setup == 0 || setup == 1)
            return false;
        if (setup != 2) {
            if (!search(ST_SuperPin, f1, a, &pf))
                return false;
            u = !f1;
        }
    }

    const QString altGid = getUserSecretGlobalID(ST_AltUserSecret);
    // An alternative secret equal to the shared one would find the same parcels again, and the
    // clean-up below would then delete the copy that must stay.
    if (!altGid.isEmpty() && !m_RegServer->getAltUserSecret().equals(m_RegServer->getUserSharedSecret())) {
        if (!search(ST_AltUserSecret, f2, b, nullptr))
            return false;
        // A key found under the shared secret or the super PIN has priority; the one under the
        // alternative secret is used if it is the only one.
        if (f2 && !f1)
            a = b;
    }

    QString keyName;
    quint64 p1 = 0;
    quint64 x = 0;
    bool r = false;
    bool keyChanged = false;
    // Sends one parcel under the current keyName, which is captured by reference and so must be
    // set before the call. The list then holds the server's reply.
    const auto writeAlone = [&](const CParcel &parcel, bool *badPublicKey) {
        list.clear();
        list.append(parcel);
        return setParcels(abort, list, keyName, notEnabled, badPublicKey);
    };

    if (f1 || f2) {
        // Import, then complete the wrappings of the imported key.
        keyName = keySetupImport(abort, a);
        if (keyName.isEmpty())
            return false;
        // Read before the steps below, because initWithPrivateKey() clears the parcel and fills it
        // anew.
        p1 = a.getPublicKeyID();
        if (u) {
            if (!a.initWithPrivateKey(abort, keyName, ST_SuperPin, p1) || !writeAlone(a, nullptr))
                return false;
        }
        // Two key pairs exist. The Spaces of the alternative one are imported and its parcels are
        // rewritten for the main key, so that nothing depends on the pair that is removed later.
        if (f1 && pf && f2) {
            const QString altName = keySetupImport(abort, b);
            if (altName.isEmpty())
                return false;
            x = b.getPublicKeyID();
            if (!transferParcels(abort, altName, x, keyName, p1, true, notEnabled))
                return false;
        }
        if (!f1) {
            if (!a.initWithPrivateKey(abort, keyName, ST_UserSharedSecret, p1) || !writeAlone(a, nullptr))
                return false;
        }
        // The device used another key than the repository. With p0 = 5 and p1 = 9, the parcels of
        // key 5 are written again for key 9; no import is asked for here.
        if (p1 != 0 && p0 != 0 && p0 != p1 && !knownKeyName.isEmpty()
            && !transferParcels(abort, knownKeyName, p0, keyName, p1, false, notEnabled))
            return false;
    } else if (p0 != 0 && !knownKeyName.isEmpty()) {
        // The device knows its key, the repository lost the private key.
        keyName = knownKeyName;
        bool badPublicKey = false;
        if (!a.initWithPrivateKey(abort, keyName, ST_UserSharedSecret, p0))
            return false;
        // A refused public key id alone does not end the run here; other failures do.
        if (!writeAlone(a, &badPublicKey) && !badPublicKey)
            return false;
        if (u && (!a.initWithPrivateKey(abort, keyName, ST_SuperPin, p0) || !writeAlone(a, nullptr)))
            return false;
        p1 = p0;
    } else {
        // A key that is there but cannot be opened here is not "no key":
        // creating one would give the account a second key pair.
        if (sawUnreadableKey) {
            KM_CRITICAL << "Failed to create user key: a private key parcel of the key repository cannot be read.";
            return false;
        }
        list.clear();
        keyChanged = true;
        CParcel parcel;
        // The key pair is generated on this first export, in the key store entry named after the
        // shared secret's id. The private key parcels below pass sharedGid as key name and so
        // export from that same entry. Their public key id is 0 because the server has not given
        // one yet.
        if (!parcel.initWithPublicKey(abort, ST_UserSharedSecret))
            return false;
        list.append(parcel);
        if (!parcel.initWithPrivateKey(abort, sharedGid, ST_UserSharedSecret, 0))
            return false;
        list.append(parcel);
        if (u) {
            if (!parcel.initWithPrivateKey(abort, sharedGid, ST_SuperPin, 0))
                return false;
            list.append(parcel);
        }
        if (!setParcels(abort, list, sharedGid, notEnabled))
            return false;
        CParcel written;
        // setParcels() has replaced list with the reply, which carries the global id and public
        // key id that are kept from here on.
        if (!list.findParcelByType(QLatin1String(CParcel::TypeUserPrivateKey), 0, written)) {
            KM_CRITICAL << "Failed to create parcels";
            return false;
        }
        keyName = written.getGlobalID();
        p1 = written.getPublicKeyID();
        r = forceExtAuthRelogin();
    }

    // Comes after the new copies were accepted, so the key is not removed from its old place
    // before it is readable in the new one.
    if (!altGid.isEmpty() && f2) {
        list.clear();
        CParcel parcel;
        parcel.initDeleteKey(ST_AltUserSecret, QLatin1String(CParcel::TypeUserPrivateKey));
        list.append(parcel);
        // x is nonzero only if the alternative key was a separate pair whose parcels were
        // transferred above. Its public key and Spaces go only after a successful relogin;
        // otherwise just the private key is deleted.
        if (x != 0 && pf && (r || forceExtAuthRelogin())) {
            parcel.initDeleteKey(ST_AltUserSecret, QLatin1String(CParcel::TypeUserPublicKey));
            list.append(parcel);
            parcel.initDeleteSpaces(x);
            list.append(parcel);
        }
        // Delete parcels have no content, so no key name is needed to encrypt them.
        if (!setParcels(abort, list, QString(), notEnabled)) {
            KM_CRITICAL << "Failed to delete private key of alt user secret";
            return false;
        }
    }
    if (!m_RegServer->setUserKeyData(keyName, p1, keyChanged))
        return false;
    if (keyChanged && isRegRepoEnabled())
        syncRepoData();
    return true;
}
