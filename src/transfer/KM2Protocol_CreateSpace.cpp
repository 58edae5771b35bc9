// Space creation on a Host Server: the encrypted "newspace" command of kmp
// and kmps servers, or the hosting service for the others.

#include "transfer/KM2Protocol.h"

#include <QDateTime>

#include "IniFile/VersionNumber.h"
#include "IniFile/XMLReader.h"
#include "RegServerCom/Hosting.h"
#include "core/Task.h"
#include "cryptography/SAESWrapper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Optional.h"
#include "transfer/HostServerProtocol.h"

namespace {

// The title as XML character data: a title with "<" or "&" would break
// the command, and a crafted one could add elements of its own.
QString km2CreateSpaceEscaped(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': escaped += QLatin1String("&amp;"); break;
        case '<': escaped += QLatin1String("&lt;"); break;
        case '>': escaped += QLatin1String("&gt;"); break;
        case '"': escaped += QLatin1String("&quot;"); break;
        case '\'': escaped += QLatin1String("&apos;"); break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

// The new Space's URL from the "spaceurl" element, with the logical type
// of the road it came by; invalid when the element is missing or no URL.
CTransferUrl km2CreateSpaceUrl(const CXMLReader &reply, CTransferUrl::TLogicalProtocolType type)
{
    bool found = false;
    const QString text = reply.getStringValue(QStringLiteral("spaceurl"), QString(), &found);
    if (!found || text.isEmpty())
        return CTransferUrl();
    CTransferUrl parsed;
    parsed.setUrl(text);
    return CTransferUrl(parsed.getUrl(), type);
}

} // namespace

void CKM2Protocol::createSpace(unsigned long long deviceID, CTransferUrl url, unsigned int repositoryID,
    const QString &contract, const QString &title, unsigned int sizeEstimate, const QString &hostingAccess,
    const QString &userName, const QString &email, const QString &language, unsigned int userID, bool hdrp)
{
    initRequest(ATransfer::eCreateSpace);
    m_Password = url.getPassword();

    if (url.logicalProtocol() == CTransferUrl::eKMP) {
        const QByteArray command
            = QByteArrayLiteral("<?xml version='1.0' encoding='utf-8'?><kavrimond><version>1000</version>"
                                "<command>newspace</command><requesttime>")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toUtf8()
            + QByteArrayLiteral("</requesttime><space><title>") + km2CreateSpaceEscaped(title).toUtf8()
            + QByteArrayLiteral("</title><version>") + CVersionNumber().toKernelString().toUtf8()
            + QByteArrayLiteral("</version></space></kavrimond>");
        QByteArray encrypted;
        if (!CSAESWrapper::encryptForKMPS(&CTask::isApplicationRunning, command, m_Password, &encrypted)) {
            reportLocalError(ATransfer::eProtocolReadingSource);
            return;
        }
        m_Protocol->hostServerPost(encrypted, url);
        return;
    }

    QString reply;
    // The hosting service answers with the host's own codes.
    const ATransfer::HostServerErrorCode code
        = ATransfer::HostServerErrorCode(CHosting::newSpace(deviceID, url, repositoryID, contract, m_Password, title,
            sizeEstimate, hostingAccess, userName, email, language, userID, hdrp, &reply, COptional<QString>()));
    if (code != ATransfer::eHostServerErrorNoError) {
        KM_CRITICAL << "Error creating space, error code: " << ATransfer::hostServerErrorCodeToString(code)
                    << int(code);
        emit doRequestFinished(
            ATransfer::makeHostServerError(false, ATransfer::eCreateSpace, code, QString(), localStatus()));
        return;
    }
    CXMLReader xml;
    if (!xml.loadInXMLByString(reply)) {
        reportLocalError(ATransfer::eProtocolWritingDestination);
        return;
    }
    const CTransferUrl newUrl = km2CreateSpaceUrl(xml, CTransferUrl::eKM2);
    if (!newUrl.isValid()) {
        reportLocalError(ATransfer::eProtocolWritingDestination);
        return;
    }
    setCreateSpaceNewUrl(newUrl);
    emit doRequestFinished(ATransfer::makeNoError(false, ATransfer::eCreateSpace, 200));
}

void CKM2Protocol::createSpaceFinished(ATransfer &result)
{
    const QByteArray content = m_Protocol->getLastContent();
    QByteArray plain;
    if (content.isEmpty()
        || !CSAESWrapper::decryptFromKMPS(&CTask::isApplicationRunning, content, m_Password, &plain)) {
        result.setProtocolError(ATransfer::eProtocolWritingDestination);
        return;
    }
    // The reply may carry a zero byte after its document.
    const int end = plain.indexOf('\0');
    if (end >= 0)
        plain.truncate(end);
    CXMLReader xml;
    if (!xml.loadInXMLByString(QString::fromLatin1(plain))) {
        result.setProtocolError(ATransfer::eProtocolWritingDestination);
        return;
    }
    const CTransferUrl newUrl = km2CreateSpaceUrl(xml, CTransferUrl::eKMP);
    if (!newUrl.isValid()) {
        result.setProtocolError(ATransfer::eProtocolWritingDestination);
        return;
    }
    setCreateSpaceNewUrl(newUrl);
}
