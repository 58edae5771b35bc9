#include "SAsymKey.h"

#include <cstring>

#include "cryptography/SMd5.h"

namespace {

const char AsymBeginPublic[] = "-----BEGIN HVPG PUBLIC KEY BLOCK-----";
const char AsymEndPublic[] = "-----END HVPG PUBLIC KEY BLOCK-----";
const char AsymBeginPrivate[] = "-----BEGIN HVPG PRIVATE KEY BLOCK-----";
const char AsymEndPrivate[] = "-----END HVPG PRIVATE KEY BLOCK-----";
const char AsymBeginMessage[] = "-----BEGIN HVPG MESSAGE-----";
const char AsymEndMessage[] = "-----END HVPG MESSAGE-----";
// The one format whose key blocks carry "Version: 1.0".
const char AsymFirstVersion[] = "1.0/DH-256/AES-256";
const char AsymName[] = "Kavrimond Key ";
const char AsymComment[] = "This key was created by your Kavrimond software";
constexpr int AsymLineLength = 76;
constexpr int AsymMaxVersionDigits = 20;

bool asymSetText(CSVarchar *field, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    field->setNull(false);
    return field->setData(utf8.constData(), utf8.size());
}

// What lies between the first empty line and the first end line: the Base64
// of an armour. Null when the text has no empty line.
const char *asymBodyStart(const char *text)
{
    const char *gap = text ? std::strstr(text, "\r\n\r\n") : nullptr;
    return gap ? gap + 4 : nullptr;
}

int asymBodyLength(const char *body)
{
    const char *end = std::strstr(body, "-----END");
    return end ? static_cast<int>(end - body) : static_cast<int>(std::strlen(body));
}

} // namespace

CSAsymKey::~CSAsymKey()
{
    m_KeyCode.setNull(false);
    m_Name.setNull(false);
    m_Comment.setNull(false);
    m_DeviceName.setNull(false);
}

bool CSAsymKey::generate(KeyType type, int size, const QString &keyCode, const QString &deviceName)
{
    m_KeyType = type;
    if (!asymSetText(&m_KeyCode, keyCode)
        || !asymSetText(&m_Name, QLatin1String(AsymName) + keyCode)
        || !asymSetText(&m_Comment, QString::fromLatin1(AsymComment))
        || !asymSetText(&m_DeviceName, deviceName)) {
        m_Error.setOutOfMemory("ASYM");
        return false;
    }
    CSVarchar version;
    if (isRsa()) {
        if (!pemGenerate(size))
            return false;
        version = pemGetVersionString();
    } else {
        if (!hvpgCheckVersion(1, size, 256) || !hvpgGenerate(1, size, 256))
            return false;
        version = hvpgGetVersionString();
    }
    if (!version.getData()) {
        m_Error.setOutOfMemory("ASYM");
        return false;
    }
    m_Version.setNull(false);
    m_Version = version;
    return true;
}

QString CSAsymKey::getDeviceID()
{
    return QString::fromUtf8(m_DeviceName.copyAsByteArray());
}

unsigned int CSAsymKey::getKeyVersion(const char *text)
{
    const char *found = text ? std::strstr(text, "Version:") : nullptr;
    if (!found)
        return 1000;
    const char *c = found + std::strlen("Version:");
    while (*c && (*c < '0' || *c > '9'))
        ++c;
    unsigned long long v = 0;
    int digits = 0;
    for (; *c && digits < AsymMaxVersionDigits; ++c) {
        if (*c == '.')
            continue;
        if (*c < '0' || *c > '9')
            break;
        v = v * 10 + static_cast<unsigned>(*c - '0');
        ++digits;
    }
    if (v <= 99)
        v *= 100;
    if (v <= 999)
        v *= 10;
    return static_cast<unsigned int>(v);
}

CSVarchar CSAsymKey::packMessage(CSVarchar body)
{
    CSVarchar result;
    CSVarchar plain;
    CSBufferRelease releasePlain(plain);
    bool ok = plain.setCString("version=") && plain.append(m_Version) && plain.append("\r\n")
        && plain.append("key-code=") && plain.append(m_KeyCode) && plain.append("\r\n")
        && plain.appendData(body.getData(), body.getData() ? body.getSize() : 0);
    CSVarchar base64;
    CSBufferRelease releaseBase64(base64);
    if (ok) {
        base64 = b64Encode(plain, AsymLineLength);
        ok = base64.getData() != nullptr;
    }
    ok = ok && result.setCString(AsymBeginMessage) && result.append("\r\nVersion: 1.0\r\n")
        && result.append("Key-Code: ") && result.append(m_KeyCode) && result.append("\r\n\r\n")
        && result.append(base64) && result.append("\r\n") && result.append(AsymEndMessage)
        && result.append("\r\n");
    if (!ok) {
        result.setNull(false);
        m_Error.setOutOfMemory("ASYM");
    }
    return result;
}

CSVarchar CSAsymKey::unpackMessage(const char *text)
{
    const char *body = asymBodyStart(text);
    if (!body)
        return CSVarchar();
    CSVarchar base64;
    CSBufferRelease releaseBase64(base64);
    if (!base64.setData(body, asymBodyLength(body))) {
        m_Error.setOutOfMemory("ASYM");
        return CSVarchar();
    }
    CSVarbin plain = b64Decode(base64);
    CSVarchar result;
    result.replaceData(plain.getData(), plain.getSize());
    return result;
}

CSVarchar CSAsymKey::packageKey(
    std::function<bool()> abort, const char *packagePassPhrase, CSVarchar keyText, bool isPublic)
{
    CSVarchar result;
    if (!keyText.getData())
        return result;
    // Each field is one line: a line break inside one would write a field
    // of its own choosing into the package.
    for (CSVarchar *field : {&m_Version, &m_KeyCode, &m_Name, &m_Comment, &m_DeviceName}) {
        const char *value = field->getCString();
        if (value && std::strpbrk(value, "\r\n")) {
            m_Error.setError(ErrKeyInfo, "Key information holds a line break");
            return result;
        }
    }
    CSVarchar plain;
    CSBufferRelease releasePlain(plain, true);
    if (!plain.setCString("version=") || !plain.append(m_Version) || !plain.append("\r\nkey-code=")
        || !plain.append(m_KeyCode) || !plain.append("\r\nname=") || !plain.append(m_Name)
        || !plain.append("\r\ncomment=") || !plain.append(m_Comment)
        || !plain.append("\r\ndevicename=") || !plain.append(m_DeviceName) || !plain.append("\r\n")
        || !plain.appendData(keyText.getData(), keyText.getSize())) {
        m_Error.setOutOfMemory("ASYM");
        return result;
    }
    CSMd5 md5;
    CSVarbin password = md5.md5_string(packagePassPhrase);
    CSBufferRelease releasePassword(password, true);
    CSVarbin blob = aesEncrypt(std::move(abort), 1, password, 16, plain.getData(), plain.getSize());
    CSBufferRelease releaseBlob(blob);
    if (!blob.getData())
        return result;
    CSVarchar base64 = b64Encode(blob, AsymLineLength);
    CSBufferRelease releaseBase64(base64);
    const char *version
        = std::strcmp(m_Version.getCString() ? m_Version.getCString() : "", AsymFirstVersion) == 0
        ? "Version: 1.0"
        : "Version: 2.0";
    if (!base64.getData() || !result.setCString(isPublic ? AsymBeginPublic : AsymBeginPrivate)
        || !result.append("\r\n", version, "\r\n\r\n") || !result.append(base64)
        || !result.append("\r\n", isPublic ? AsymEndPublic : AsymEndPrivate)) {
        result.setNull(false);
        m_Error.setOutOfMemory("ASYM");
    }
    return result;
}

CSVarchar CSAsymKey::unpackKey(
    std::function<bool()> abort, const char *packagePassPhrase, const char *armour)
{
    CSVarchar result;
    if (!armour || !*armour) {
        m_Error.setError(ErrKeyInfo, "Unable to unpack key, input is empty");
        return result;
    }
    const char *body = asymBodyStart(armour);
    CSVarchar base64;
    CSBufferRelease releaseBase64(base64);
    if (!base64.setData(body ? body : "", body ? asymBodyLength(body) : 0)) {
        m_Error.setOutOfMemory("ASYM");
        return result;
    }
    CSVarbin blob = b64Decode(base64);
    CSBufferRelease releaseBlob(blob);
    CSMd5 md5;
    CSVarbin password = md5.md5_string(packagePassPhrase);
    CSBufferRelease releasePassword(password, true);
    CSVarchar plain = aesDecrypt(std::move(abort), password, 16, blob);
    if (!plain.getData())
        return result;

    CSVarchar *fields[] = {&m_Version, &m_KeyCode, &m_Name, &m_Comment, &m_DeviceName};
    const char *names[] = {"version", "key-code", "name", "comment", "devicename"};
    for (int i = 0; i < 5; ++i) {
        CSVarchar value = getValue(plain, names[i], true);
        if (!value.getData()) {
            plain.setNull(true);
            return result;
        }
        // A lone CR or LF inside a line would make a key that cannot be
        // written again: packageKey refuses it, so it is refused here too.
        if (std::memchr(value.getData(), '\r', size_t(value.getSize()))
            || std::memchr(value.getData(), '\n', size_t(value.getSize()))) {
            value.setNull(true);
            plain.setNull(true);
            m_Error.setError(ErrKeyInfo, "Key information holds a line break");
            return result;
        }
        fields[i]->setNull(false);
        *fields[i] = value;
    }
    return plain;
}

bool CSAsymKey::importKey(std::function<bool()> abort, const QByteArray &packagePassPhrase,
    const QByteArray &armour, bool publicOnly, const QByteArray &passPhrase)
{
    CSVarchar plain = unpackKey(abort, packagePassPhrase.constData(), armour.constData());
    CSBufferRelease releasePlain(plain, true);
    if (!plain.getData())
        return false;
    // An empty pass phrase is the empty text, never "no pass phrase".
    const char *pass = passPhrase.constData();
    const char *version = m_Version.getCString();
    if (version && std::strstr(version, "PEM")) {
        m_KeyType = KT_RSA;
        return pemImportKey(plain, pass);
    }
    m_KeyType = KT_DH;
    if (!hvpgImportKey(plain, publicOnly))
        return false;
    return publicOnly || hvpgSetPassPhrase(std::move(abort), pass);
}

QByteArray CSAsymKey::exportPublicKey(
    std::function<bool()> abort, const QByteArray &packagePassPhrase)
{
    CSVarchar text = isRsa() ? pemExportPublicKey() : hvpgExportKey(abort, nullptr);
    CSBufferRelease releaseText(text);
    CSVarchar armour = packageKey(std::move(abort), packagePassPhrase.constData(), text, true);
    CSBufferRelease releaseArmour(armour);
    return armour.copyAsByteArray();
}

QByteArray CSAsymKey::exportPrivateKey(
    std::function<bool()> abort, const QByteArray &packagePassPhrase, const QByteArray &passPhrase)
{
    CSVarchar text = isRsa() ? pemExportPrivateKey(passPhrase.constData())
                             : hvpgExportKey(abort, passPhrase.constData());
    CSBufferRelease releaseText(text, true);
    CSVarchar armour = packageKey(std::move(abort), packagePassPhrase.constData(), text, false);
    CSBufferRelease releaseArmour(armour);
    return armour.copyAsByteArray();
}

QByteArray CSAsymKey::encrypt(std::function<bool()> abort, const QByteArray &data)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    CSVarchar body = isRsa() ? pemEncrypt(bytes, data.size())
                             : hvpgEncrypt(std::move(abort), bytes, data.size());
    CSBufferRelease releaseBody(body);
    if (!data.isEmpty() && !body.getData())
        return QByteArray();
    CSVarchar armour = packMessage(body);
    CSBufferRelease releaseArmour(armour);
    return armour.copyAsByteArray();
}

QByteArray CSAsymKey::decrypt(std::function<bool()> abort, const QByteArray &message)
{
    CSVarchar plain = unpackMessage(message.constData());
    CSBufferRelease releasePlain(plain);
    if (isRsa()) {
        CSVarbin result = pemDecrypt(plain);
        CSBufferRelease releaseResult(result, true);
        return result.copyAsByteArray();
    }
    CSVarchar result = hvpgDecrypt(std::move(abort), plain);
    CSBufferRelease releaseResult(result, true);
    return result.copyAsByteArray();
}
