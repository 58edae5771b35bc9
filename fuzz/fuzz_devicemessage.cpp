// Device messages as the poller's handlers read them, and the sender rules
// that decide whether one may be acted on. The first byte picks the form
// and the origin, the rest is the text:
//   bit 0 clear: the text as it came out of the decryption. When the armour
//         does not match, nothing is unwrapped; when it does, the unwrapped
//         document has the fixed frame.
//   bit 0 set:   the text is the payload, armoured here as a sender does; it
//         always unwraps, to the payload up to its first zero byte.
// Then the unwrapped message is read as the dispatcher reads it and the
// account-level sender rules run for the origin given by bits 1 and 2
// (none, registration server, device; the device's user and server are the
// message's OriginUser and OriginServer elements). No wipe-out, storage or
// e-mail change passes without the registration server or an own device,
// no server change without a sending device, and no message whose declared
// sender differs from its sending device.
// No crash, no endless loop (libFuzzer's timeout).

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServerPollerTask.h"

namespace {

const char kFuzzDeviceMessageOwnUser[] = "Me";
const char kFuzzDeviceMessageOwnServer[] = "reg.example";
const char kFuzzDeviceMessagePrefix[]
    = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><document distributor=\"Kvx\" version=\"1.0\">";

QString fuzzDeviceMessageArmour(const QByteArray &payload)
{
    const QString end = QStringLiteral("\\r\\n");
    return QStringLiteral("-----BEGIN INVITATION DOCUMENT-----") + end + QStringLiteral("Version: 1.0") + end + end
        + QString::fromLatin1(payload.toHex()) + end + QStringLiteral("-----END INVITATION DOCUMENT-----") + end;
}

void fuzzDeviceMessageRules(const QString &wrapped, int originKind, const QString &detail)
{
    CXMLReader reader;
    if (!reader.loadInXMLByString(wrapped))
        return;
    bool isNumber = false;
    const int command = reader.getStringValue(QStringLiteral("Command")).trimmed().toInt(&isNumber);
    if (!isNumber)
        return;
    const QString declaredUser = reader.getStringValue(QStringLiteral("UserName"));
    const QString declaredServer = reader.getStringValue(QStringLiteral("RegServerName"));
    CRegMessageOrigin origin;
    if (originKind == 1) {
        origin.kind = CRegMessageOrigin::RegServer;
    } else if (originKind == 2) {
        origin.kind = CRegMessageOrigin::Device;
        origin.userName = reader.getStringValue(QStringLiteral("OriginUser"));
        origin.regServerName = reader.getStringValue(QStringLiteral("OriginServer"));
    }
    const QString own = QLatin1String(kFuzzDeviceMessageOwnUser);
    const QString ownServer = QLatin1String(kFuzzDeviceMessageOwnServer);
    const QString refusal
        = CRegServerPollerTask::accountRefusal(command, origin, declaredUser, declaredServer, own, ownServer);
    const bool ownDevice = origin.kind == CRegMessageOrigin::Device && !origin.userName.isEmpty()
        && origin.userName.compare(own, Qt::CaseInsensitive) == 0 && origin.regServerName == ownServer;
    kmFuzzCheck(ownDevice == origin.isDeviceOf(own, ownServer), "own devices are recognised alike", detail);
    if (!refusal.isEmpty())
        return;
    if (origin.kind == CRegMessageOrigin::Device) {
        kmFuzzCheck(declaredUser.isEmpty() || declaredUser.compare(origin.userName, Qt::CaseInsensitive) == 0,
            "a declared user agrees with the sending device", detail);
        kmFuzzCheck(declaredServer.isEmpty() || declaredServer == origin.regServerName,
            "a declared server agrees with the sending device", detail);
    }
    switch (command) {
    case 106:
        kmFuzzCheck(ownDevice, "an e-mail change only from an own device", detail);
        break;
    case 107:
        kmFuzzCheck(origin.kind == CRegMessageOrigin::Device, "a server change only from a sending device", detail);
        break;
    case 109:
    case 110:
    case 111:
        kmFuzzCheck(ownDevice || origin.kind == CRegMessageOrigin::RegServer,
            "storage changes and wipe-outs only from the server or an own device", detail);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size < 1 || size > 128 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const QString detail = QString::fromLatin1(bytes.left(256).toHex());
    const bool armourHere = (data[0] & 1) != 0;
    const int originKind = (data[0] >> 1) & 3;
    const QString text = armourHere ? fuzzDeviceMessageArmour(bytes) : QString::fromUtf8(bytes);
    QString wrapped = QStringLiteral("untouched");
    const bool unwrapped = CRegServerPollerTask::extractMessageText(text, wrapped);
    if (!unwrapped) {
        kmFuzzCheck(!armourHere, "a sender's armour always unwraps", detail);
        kmFuzzCheck(wrapped == QLatin1String("untouched"), "a text that does not unwrap gives nothing", detail);
        return 0;
    }
    kmFuzzCheck(text.startsWith(QLatin1String("-----BEGIN INVITATION DOCUMENT-----\\r\\nVersion: "))
            && text.endsWith(QLatin1String("\\r\\n-----END INVITATION DOCUMENT-----\\r\\n")),
        "only the armour unwraps", detail);
    kmFuzzCheck(wrapped.startsWith(QLatin1String(kFuzzDeviceMessagePrefix))
            && wrapped.endsWith(QLatin1String("</document>")),
        "the unwrapped message has the fixed frame", detail);
    if (armourHere) {
        QByteArray payload = bytes;
        const int zero = payload.indexOf('\0');
        if (zero >= 0)
            payload.truncate(zero);
        QString body = QString::fromUtf8(payload);
        body.remove(QStringLiteral("<?xml version=\"1.0\"?>"));
        kmFuzzCheck(wrapped == QLatin1String(kFuzzDeviceMessagePrefix) + body + QLatin1String("</document>"),
            "the payload is read up to its first zero byte", detail);
    }
    fuzzDeviceMessageRules(wrapped, originKind, detail);
    return 0;
}
