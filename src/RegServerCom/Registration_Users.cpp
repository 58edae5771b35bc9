// CRegistration: user search, public user data, user blobs, user data and
// media files.

#include "RegServerCom/Registration.h"

#include <QCryptographicHash>
#include <QDomElement>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "core/Task.h"
#include "cryptography/DumpFile.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/PathComponentCheck.h"
#include "misc/SErrorBuffer.h"

namespace {

const int kUsersSearchTimeoutMs = 5000;

// Go-on check for the crypter calls; it asks CTask at each call, not once when it is created.
std::function<bool()> registrationUsersGoOn()
{
    return [] { return CTask::isApplicationRunning(); };
}

QByteArray usersClientVersion()
{
    return CRegistration::versionTag(QStringLiteral("clientversion"));
}

// Surrounding blanks are ignored, so " 12 " gives 12. Text that is no number gives 0, which
// callers cannot tell from a real 0; where the difference matters they must test for empty text
// first, as getPublicUserData does with pubmod.
quint64 usersParseUInt64(const QString &text)
{
    bool ok = false;
    const quint64 value = text.trimmed().toULongLong(&ok, 10);
    return ok ? value : 0;
}

// A media file name from the server: one plain file name, nothing that
// climbs out of the folder or names a sub-folder.
bool usersIsMediaFileName(const QString &name)
{
    // The backslash is refused explicitly because Windows treats it as a folder separator.
    return CPathComponentCheck::isPlainName(name) && !name.contains(QLatin1Char('\\'));
}

} // namespace

// The flag byEmail selects only the command; the body is built the same way for both. The matches
// stay in the caller's reader, and this method does not look at them.
CRegResult::Code CRegistration::searchByPhrase(bool byEmail, const QString &searchphrase, bool askNameService,
    const QString &distributor, CXMLReader *reader)
{
    QByteArray body = usersClientVersion();
    booleanTag(body, QStringLiteral("askkmns"), askNameService);
    dataTag(body, QStringLiteral("searchphrase"), searchphrase);
    if (!distributor.isEmpty())
        dataTag(body, QStringLiteral("distributor"), distributor);
    return sendAuthorizedRequest(
        byEmail ? "lookupemail" : "search", body, nullptr, reader, kUsersSearchTimeoutMs, nullptr);
}

// Fills its outputs step by step and can return Success with some of them untouched: all of them
// if the reply names another user, all but minver and rver if there is no pubmod, and pubuserdata
// alone if the reply has no data. Callers should therefore initialise the outputs and check which
// ones were filled.
CRegResult::Code CRegistration::getPublicUserData(quint64 userid, const QString &pubdatasecret, quint64 &pubmod,
    QString &email, QString &pubuserdata, QString &rver, QString &minver)
{
    QByteArray body = usersClientVersion();
    uintTag(body, QStringLiteral("userid"), userid);
    dataTag(body, QStringLiteral("pubdatasecret"), pubdatasecret);
    CXMLReader reader;
    const CRegResult::Code code
        = m_Access->sendAuthorizedRequest("getPublicUserData", body, nullptr, &reader, 0, nullptr);
    if (code != CRegResult::Success)
        return code;
    // The reply must name the user that was asked for; otherwise its data would be taken for that
    // of userid.
    if (usersParseUInt64(reader.getStringValue(QStringLiteral("userid"))) != userid)
        return CRegResult::Success;
    minver = reader.getStringValue(QStringLiteral("minver"));
    rver = reader.getStringValue(QStringLiteral("rver"));
    const QString counter = reader.getStringValue(QStringLiteral("pubmod"));
    // Tested before the conversion, which would turn an empty text into 0 and overwrite the
    // caller's counter.
    if (counter.isEmpty())
        return CRegResult::Success;
    pubmod = usersParseUInt64(counter);
    email = reader.getStringValue(QStringLiteral("email"));
    const QString data = reader.getStringValue(QStringLiteral("pubuserdata"));
    if (data.isEmpty())
        return CRegResult::Success;
    // Reverses what setinfo does with the same data: first the Base64 form is removed, then the
    // bytes are decrypted. Both sides must use the same passphrase function.
    CStaticPasswordCrypter crypter(publicUserDataPassPhrase());
    QByteArray plain;
    // When decryption fails, pubmod, email, rver and minver have already been set; only
    // pubuserdata keeps its old value.
    if (!crypter.decrypt(registrationUsersGoOn(), QByteArray::fromBase64(data.toLatin1()), plain))
        return CRegResult::DecryptReply;
    // The text ends at the first zero byte, if there is one. Five bytes made of "abc" and two
    // zeros give "abc"; without a zero the whole buffer is used.
    const int zero = plain.indexOf('\0');
    pubuserdata = QString::fromUtf8(plain.constData(), zero < 0 ? plain.size() : zero);
    return CRegResult::Success;
}

// Sends the caller's list and hands back the one from the reply. The output is written only on
// Success, so after an error the caller still has its former value.
CRegResult::Code CRegistration::getUserDataChangeList(const QString &changelist, QString &newChangelist)
{
    QByteArray body = usersClientVersion();
    dataTag(body, QStringLiteral("changelist"), changelist);
    CXMLReader reader;
    const CRegResult::Code code
        = m_Access->sendAuthorizedRequest("getUserDataChangeList", body, nullptr, &reader, 0, nullptr);
    if (code == CRegResult::Success)
        newChangelist = reader.getStringValue(QStringLiteral("changelist"));
    return code;
}

// Fetches one blob, the counterpart of the userblob part of setinfo. A reply without content is no
// error: the result is Success and the caller's buffer stays as it was.
CRegResult::Code CRegistration::getUserBlob(const QString &pubdatasecret, const QString &globalid, QByteArray &content)
{
    QByteArray body = usersClientVersion();
    dataTag(body, QStringLiteral("pubdatasecret"), pubdatasecret);
    dataTag(body, QStringLiteral("globalid"), globalid);
    CXMLReader reader;
    const CRegResult::Code code = sendAuthorizedRequest("getUserBlob", body, nullptr, &reader, 0, nullptr);
    if (code != CRegResult::Success)
        return code;
    // An empty string alone does not show whether the element is there, so hasValue decides:
    // present but empty gives EmptyReplyElement, absent gives InvalidReply.
    if (reader.getStringValue(QStringLiteral("type")).isEmpty())
        return reader.hasValue(QStringLiteral("type")) ? CRegResult::EmptyReplyElement : CRegResult::InvalidReply;
    const QString data = reader.getStringValue(QStringLiteral("content"));
    if (data.isEmpty())
        return CRegResult::Success;
    // Blobs are encrypted with a passphrase function of their own, the one setinfo uses for them.
    // The result is kept as raw bytes and, unlike pubuserdata, is not cut at a zero byte.
    CStaticPasswordCrypter crypter(userBlobPassPhrase());
    QByteArray plain;
    if (crypter.decrypt(registrationUsersGoOn(), QByteArray::fromBase64(data.toLatin1()), plain))
        content = plain;
    return CRegResult::Success;
}

// Sends only what is given: an empty language or pubuserdata leaves its element out, so this
// method cannot transmit an empty value for them.
CRegResult::Code CRegistration::setinfo(const QString &language, const QString &pubuserdata, const QString &type,
    const QString &globalid, const QByteArray &content)
{
    QByteArray body = usersClientVersion();
    if (!language.isEmpty())
        dataTag(body, QStringLiteral("language"), language);
    if (!pubuserdata.isEmpty()) {
        CStaticPasswordCrypter crypter(publicUserDataPassPhrase());
        QByteArray encrypted;
        crypter.encrypt(registrationUsersGoOn(), pubuserdata.toUtf8(), encrypted);
        dataTagBase64(body, QStringLiteral("pubuserdata"), encrypted);
    }
    // A blob needs all three parts. If one of them is empty, the other two are left out as well
    // and the rest of the request is still sent.
    if (!type.isEmpty() && !globalid.isEmpty() && !content.isEmpty()) {
        CStaticPasswordCrypter crypter(userBlobPassPhrase());
        QByteArray encrypted;
        crypter.encrypt(registrationUsersGoOn(), content, encrypted);
        openTag(body, QStringLiteral("userbloblist"));
        openTag(body, QStringLiteral("userblob"));
        dataTag(body, QStringLiteral("type"), type);
        dataTag(body, QStringLiteral("globalid"), globalid);
        dataTagBase64(body, QStringLiteral("content"), encrypted);
        closeTag(body, QStringLiteral("userblob"));
        closeTag(body, QStringLiteral("userbloblist"));
    }
    return sendAuthorizedRequestIntResult("setinfo", body, 0, nullptr);
}

// A deviceId of 0 stands for this installation's own device. An empty result can mean a failed
// request or a reply without data, so the caller has to look at code to tell them apart.
QByteArray CRegistration::getUserData(
    CRegResult::Code &code, const QString &dataglobalid, const QString &datatype, quint64 deviceId)
{
    quint64 device = deviceId;
    if (device == 0) {
        if (CRegServer *regServer = CKernel::sRegServer())
            device = regServer->getRegServerDeviceID();
    }
    QByteArray body = "<deviceid>" + QByteArray::number(device) + "</deviceid>";
    body += usersClientVersion();
    dataTag(body, QStringLiteral("dataglobalid"), dataglobalid);
    dataTag(body, QStringLiteral("datatype"), datatype);
    CXMLReader reader;
    code = m_Access->sendAuthorizedRequest("getUserData", body, nullptr, &reader, 0, nullptr);
    if (code != CRegResult::Success)
        return QByteArray();
    // Only the Base64 form is removed. Nothing is decrypted here, unlike in getUserBlob.
    return QByteArray::fromBase64(reader.getStringValue(QStringLiteral("b64data")).toLatin1());
}

// Asks for new media and writes up to two files for each of the elements main and wizard: the file
// itself and an HTML page. Success means that the reply was processed; a file that was skipped or
// could not be written shows only in the log.
CRegResult::Code CRegistration::requestMediaUpdate(
    quint64 deviceId, const CPath &folder, const QString &distrib, const QString &language)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    uintTag(body, QStringLiteral("deviceid"), deviceId);
    body += usersClientVersion();
    dataTag(body, QStringLiteral("distrib"), distrib);
    dataTag(body, QStringLiteral("language"), language);
    closeTag(body, QStringLiteral("enduser"));
    CXMLReader reader;
    const CRegResult::Code code = m_Access->sendRequest("getMediaUpdate", body, nullptr, &reader, 0);
    if (code != CRegResult::Success)
        return code;

    const QDomDocument document = reader.getDocument();
    for (const char *which : {"main", "wizard"}) {
        // If the element is missing, Qt returns a null element whose children have empty texts.
        // The test for empty data below then skips it, so no separate check is needed.
        const QDomElement media = document.elementsByTagName(QString::fromLatin1(which)).at(0).toElement();
        const QString name = media.firstChildElement(QStringLiteral("name")).text();
        QByteArray file = media.firstChildElement(QStringLiteral("file")).text().toUtf8();
        const QByteArray md5 = media.firstChildElement(QStringLiteral("md5")).text().toUtf8();
        QByteArray html = media.firstChildElement(QStringLiteral("html")).text().toUtf8();
        const QByteArray md5html = media.firstChildElement(QStringLiteral("md5html")).text().toUtf8();
        if (file.isEmpty() && html.isEmpty())
            continue;
        // The name comes from the server: a path in it would write outside
        // the media folder.
        if (!usersIsMediaFileName(name)) {
            KM_WARNING << "Skipped media file with a name that is no plain file name. Element:" << which;
            continue;
        }
        CPath filePath = folder;
        filePath.append(CPath(name));
        writeFileToDisk(file, filePath, md5);
        // The page is named after the part before the first dot: both "banner.en.png" and "banner"
        // give "banner.html". The name was checked above, so the derived one stays in the folder
        // too.
        const int dot = name.indexOf(QLatin1Char('.'));
        const QString page = (dot < 0 ? name : name.left(dot)) + QStringLiteral(".html");
        CPath pagePath = folder;
        pagePath.append(CPath(page));
        writeFileToDisk(html, pagePath, md5html);
    }
    return CRegResult::Success;
}

// Decodes the data, compares its checksum and only then writes, so a mismatch leaves a file
// already at that path unchanged. Empty data means there is nothing to write and is not logged.
void CRegistration::writeFileToDisk(QByteArray &base64Data, const CPath &path, const QByteArray &expectedMd5)
{
    if (base64Data.isEmpty())
        return;
    const QByteArray bytes = QByteArray::fromBase64(base64Data);
    // Both sides are put in upper case, so the server may send the hex digits in either case. The
    // checksum covers the decoded bytes, not the Base64 text.
    const QByteArray expected = expectedMd5.toUpper();
    const QByteArray actual = QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper();
    // A missing checksum is treated like a wrong one, and the data is not written.
    if (expected.isEmpty() || expected != actual) {
        KM_CRITICAL << "Could not write banner" << path;
        return;
    }
    DumpFile dump;
    dump.setFilePath(path);
    CSErrorBuffer error;
    if (!dump.writeFile(bytes, error))
        KM_CRITICAL << "Error writing media file to disk:" << error.getCode() << ":" << error.getMessage();
}
