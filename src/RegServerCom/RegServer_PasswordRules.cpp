// CRegServer: what the user types before it is sent (user names, passwords,
// temporary passwords), the kind of credential entered, the password hashes
// the registration server expects, the local login check of the HTTP API,
// and the user phrase of every registration result code.
#include "RegServerCom/RegServer.h"

#include <openssl/crypto.h>

#include <QRegularExpression>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServerAccess.h"
#include "core/NetworkState.h"
#include "core/UserAddress.h"
#include "cryptography/HashSha256.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "transfer/Transfer.h"

namespace {
// The user-name rules of the setting reg-name-complexity, by position.
enum RegServerNameRule {
    RegServerNameBasicAscii = 0,
    RegServerNameNonSpaceAscii = 1,
    RegServerNamePrintableUnicode = 2,
    RegServerNameAllUnicode = 3,
    RegServerNameBasicAsciiOrMagic = 4,
};

// The shortest new password.
const int kRegServerMinPasswordLength = 8;

bool regServerIsBasicAsciiName(const QString &name)
{
    static const QRegularExpression basic(QStringLiteral("^([A-Za-z0-9]|_|\\.|\\-)+$"));
    return basic.match(name).hasMatch();
}

QString regServerSalt()
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSettingAsString(CSetting::PASSWORD_HASH_SALT) : QString();
}

// The phrase of a code without argument or with the text, from the fixed list.
int regServerPhraseOfCode(int code, bool hasText)
{
    switch (code) {
    case -1: return hasText ? 83 : 82;
    case -2: return 84;
    case -4: return 85;
    case -7: return 88;
    case -8: return 89;
    case -9: return 95;
    case -10: return 96;
    case -11: return 107;
    case -12: return 97;
    case -13: return hasText ? 99 : 98;
    case -14: return 101;
    case -15: return 102;
    case -16: return 103;
    case -17: return 106;
    case -18: return 100;
    case -19: return 104;
    case -20: return 105;
    case -21: return 139;
    case -22: return 140;
    case -23: return 141;
    case -25: return 155;
    case -26: return 90;
    case -28: return 92;
    case -29: return 93;
    case -30: return 58;
    case -31: return 94;
    case -100: return 108;
    case -101: return 109;
    case -102: return 110;
    case -103: return 111;
    case -104: return 112;
    case -1000: return 113;
    case -1001: return 114;
    case -1002: return 115;
    case -1003: return 116;
    case -1004: return 117;
    case -1005: return 118;
    case -1006:
    case -1007:
    case -2000:
    case -2005:
    case -2006: return 119;
    case -1008: return 121;
    case -1009: return 120;
    case -1011: return hasText ? 123 : 124;
    case -1013: return 129;
    case -1014: return 128;
    case -1015: return 126;
    case -1016: return 127;
    case -1017: return 125;
    case -1018: return 134;
    case -1019: return 135;
    case -1020: return 136;
    case -1021: return 137;
    case -1022: return 138;
    case -2001: return 130;
    case -2002: return 131;
    case -2003: return 132;
    case -2004: return 133;
    default: return -1;
    }
}

// The phrases that name the text.
bool regServerPhraseTakesText(int phrase)
{
    return phrase == 83 || phrase == 99 || phrase == 123 || phrase == 138;
}

bool regServerIsHostServerCode(int code)
{
    return code == -25202 || code == -25201 || (code >= -25106 && code <= -25101)
        || (code >= -25020 && code <= -25010) || code == -24958 || (code >= -24956 && code <= -24950)
        || code == -24814 || code == -22000 || code == -14020 || code == -14014 || code == -14006;
}
} // namespace

bool CRegServer::isRegNameAllowed(const QString &name, CPhrase &reason)
{
    CSettings *settings = CKernel::sSettings();
    const int rule = settings ? int(settings->getSettingAsInt(CSetting::REG_NAME_COMPLEXITY)) : 0;
    switch (rule) {
    case RegServerNameNonSpaceAscii:
        for (const QChar unit : name) {
            if (unit.unicode() <= 32) {
                reason = CPhrase(72); // "Spaces are not allowed in usernames."
                return false;
            }
            if (unit.unicode() > 126) {
                reason = CPhrase(73); // "Only US-ASCII characters are allowed in usernames."
                return false;
            }
        }
        break;
    case RegServerNamePrintableUnicode:
        for (const QChar unit : name) {
            const QString code = QString::number(unit.unicode(), 16);
            if (unit.unicode() <= 31) {
                reason = CPhrase(74, code); // "Control characters are not allowed in usernames (0x%1)."
                return false;
            }
            if (!unit.isPrint()) {
                reason = CPhrase(75, code); // "The username contains an unprintable character (0x%1)."
                return false;
            }
        }
        break;
    case RegServerNameAllUnicode:
        break;
    case RegServerNameBasicAsciiOrMagic:
        if (regServerIsBasicAsciiName(name) || CUserAddress::isMagicName(name))
            return true;
        reason = CPhrase(71);
        return false;
    case RegServerNameBasicAscii:
    default:
        if (!regServerIsBasicAsciiName(name)) {
            reason = CPhrase(71); // "Usernames may only contain: A-Z, a-z, 0-9, '_', '.' or '-'."
            return false;
        }
        break;
    }
    if (name.contains(QLatin1Char('$')) || name.contains(QLatin1Char(';')) || name.contains(QLatin1Char(','))) {
        reason = CPhrase(76); // "The '$' and ';' characters are not allowed in usernames."
        return false;
    }
    return true;
}

bool CRegServer::checkConnectionToRegServer(const QString &userName)
{
    const bool reachable = CNetworkState::instance()->pingNetwork(userName, false);
    if (reachable)
        m_PingDone.store(true);
    return reachable;
}

QByteArray CRegServer::getSHA256Hash(const QString &password)
{
    CHashSha256 sha;
    sha.addData(password.toUtf8());
    sha.addData(regServerSalt().toUtf8());
    return sha.digest();
}

bool CRegServer::checkLoginNameAndPassword(const QString &name, const QString &password) const
{
    // An empty name never matches, not even an empty login name.
    const QString loginName = getLoginName();
    const QString userName = getRegUserName();
    if (name.isEmpty()
        || ((loginName.isEmpty() || name.compare(loginName, Qt::CaseInsensitive) != 0)
            && (userName.isEmpty() || name.compare(userName, Qt::CaseInsensitive) != 0)))
        return false;
    // The stored hash is a credential: compared in constant time.
    const QByteArray stored = getLocalUserPasswordMD5().toLower().toUtf8();
    const QByteArray given = getMD6Hash(password, nullptr).toLower().toUtf8();
    return !stored.isEmpty() && stored.size() == given.size()
        && CRYPTO_memcmp(stored.constData(), given.constData(), size_t(stored.size())) == 0;
}

CRegServer::PasswordType CRegServer::getPasswordType(const QString &password, const QString &temporaryPassword)
{
    static const QRegularExpression superPin(QStringLiteral("^([\\s-]*[A-Za-z0-9]{6}){9}\\s*$"));
    static const QRegularExpression recoveryCode(QStringLiteral("[A-Z]-[0-9]{2}-[A-Z0-9]{4}-[A-Z0-9]{4}"));
    const QString text = temporaryPassword.isEmpty() ? password : temporaryPassword;
    if (superPin.match(text).hasMatch())
        return PT_SuperPin;
    if (recoveryCode.match(text).hasMatch())
        return PT_RecoveryCode;
    return temporaryPassword.isEmpty() ? PT_Password : PT_TemporaryPassword;
}

CPhrase CRegServer::translateServerStatus(CRegResult::Code code, const QString &text, PasswordType type)
{
    const int value = int(code);
    if (value == 0)
        return CPhrase();
    if (value == -3) {
        switch (type) {
        case PT_Password: return CPhrase(53); // "Password incorrect."
        case PT_TemporaryPassword: return CPhrase(54); // "Temporary password incorrect."
        case PT_SuperPin: return CPhrase(56); // "Super PIN incorrect."
        case PT_RecoveryCode: return CPhrase(57); // "Recovery code incorrect."
        }
        return CPhrase();
    }
    if (value == -24957)
        return CPhrase(143); // "Insufficient privileges on Host Server"
    if (regServerIsHostServerCode(value))
        return CPhrase(quint32(ATransfer::hostServerErrorCodeToPhraseID(ATransfer::HostServerErrorCode(value)).first));
    const int phrase = regServerPhraseOfCode(value, !text.isEmpty());
    if (phrase < 0)
        return CPhrase(144, QString::number(value)); // "An unknown error has occurred (%1)."
    if (regServerPhraseTakesText(phrase))
        return CPhrase(quint32(phrase), text);
    return CPhrase(quint32(phrase));
}

CRegResult::Code CRegServer::checkAndLogError(CXMLReader &reply)
{
    CRegResult::Code code = CRegResult::Success;
    if (CRegServerAccess::hasException(&reply, code))
        return code;
    const QString status = reply.getStringValue(QStringLiteral("status"));
    if (status.isEmpty()) {
        KM_CRITICAL << "Received empty status from Reg Server:";
        return CRegResult::Failed;
    }
    const int value = status.toInt();
    if (value != 0)
        KM_CRITICAL << "Received error status from Reg Server:" << value;
    return value <= 0 ? CRegResult::Code(value) : CRegResult::Success;
}

bool CRegServer::checkPassword(const QString &password, CPhrase &reason, bool newPassword)
{
    if (password.isEmpty()) {
        reason = CPhrase(147); // "Please enter a password."
        return false;
    }
    if (newPassword && password.size() < kRegServerMinPasswordLength) {
        // "Password must be at least %1 characters long."
        reason = CPhrase(148, QString::number(kRegServerMinPasswordLength));
        return false;
    }
    return true;
}

bool CRegServer::verifyPassword(const QString &verification, const QString &password, CPhrase &reason)
{
    if (verification.isEmpty()) {
        reason = CPhrase(149); // "Please verify the password."
        return false;
    }
    if (verification != password) {
        reason = CPhrase(150); // "The verification password does not match the new password."
        return false;
    }
    return true;
}

bool CRegServer::checkTemporaryPassword(const QString &temporaryPassword, CPhrase &reason)
{
    if (temporaryPassword.isEmpty()) {
        reason = CPhrase(151); // "Please enter the temporary password you received via email."
        return false;
    }
    if (temporaryPassword.size() < 4) {
        reason = CPhrase(152); // "Temporary password is incorrect."
        return false;
    }
    return true;
}
