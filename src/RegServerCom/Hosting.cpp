/*
 * Builds hosting requests as XML bytes and sends them through a CRegServerAccess set up afresh for
 * each call. newSpace() asks a server to create a Space. getSpaceStatistic() chooses between a
 * plain and a keyed request by the URL's protocol and, for the keyed one, may first have to ask
 * the server for its name, which then serves as the server key name. Both end in sendRequest() or
 * sendPlainRequest(), which also note the timeout in one process-wide variable.
 */
#include "RegServerCom/Hosting.h"

#include <atomic>

#include <QDomElement>

#include "IniFile/VersionNumber.h"
#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "RegServerCom/Registration.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "db/DBConnection.h"
#include "db/TransferUrl.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "transfer/Transfer.h"

namespace {

// "newspace" waits for the Space to be made; the others take the engine's
// default.
const int kHostingNewSpaceTimeoutMs = 5000;

// Stays -1 until the first request; 0 could not mark that state, since the statistics requests
// pass 0 as their timeout. Atomic, so requests on several threads may store to it, and the last
// store wins.
std::atomic<int> g_HostingLastTimeout {-1};

// The value goes in exactly as given, without escaping, so callers must pass text that is already
// valid XML content: a "<" or "&" in it would be read as markup.
void hostingRawTag(QByteArray &out, const char *tag, const QByteArray &value)
{
    out += '<';
    out += tag;
    out += '>';
    out += value;
    out += "</";
    out += tag;
    out += '>';
}

QByteArray hostingVersion()
{
    // A default-constructed version is the running agent's; the kernel form carries its build but
    // no patch level.
    return CVersionNumber().toKernelString().toUtf8();
}

// The device key's public blocks, exported under the database lock that
// guards the key store.
CRegResult::Code hostingExportDeviceKey(const QString &keyID, const CTransferUrl &url, QByteArray &first,
    QByteArray &second)
{
    HVPG hvpg;
    bool exported = false;
    {
        // Locked and unlocked by hand, so nothing between the two calls may return early, or the
        // database lock would stay held.
        CDBConnection::lockDatabase();
        exported = hvpg.exportPublicKey(&CTask::isApplicationRunning, keyID, HVPG::defaultKeyPassPhrase(), first,
            second);
        CDBConnection::unlockDatabase();
    }
    const int error = hvpg.getError()->getCode();
    // Both failure branches return the same code and differ only in the log: this one is for a
    // real export error, the next for a key that does not exist.
    if (!exported && !HVPG::keyNotFound(error)) {
        KM_CRITICAL << "getSpaceStatistic: failed to export public key for" << keyID << "ERROR" << error << ":"
                    << hvpg.getError()->getMessage() << url.toLogString();
        return CRegResult::NoDeviceKey;
    }
    // An export that succeeds with an empty first block counts as a missing key. An empty second
    // block is allowed, and getSpaceStatistic() then leaves its element out.
    if (!exported || first.isEmpty()) {
        KM_CRITICAL << "getSpaceStatistic: public key not found for" << keyID << url.toLogString();
        return CRegResult::NoDeviceKey;
    }
    return CRegResult::Success;
}

} // namespace

const char CHosting::s_HostingPath[] = "/hvas/p1_as/p1a/";

CRegResult::Code CHosting::sendRequest(CTransferUrl url, const QString &serverKeyName, const char *command,
    QByteArray &request, QString passPhrase, QString *reply, CXMLReader *reader, int timeout, ATransfer *transfer)
{
    // Stored before sending, so the value is there even when the request fails.
    g_HostingLastTimeout.store(timeout);
    CRegServerAccess access;
    access.setup(QString(), serverKeyName, url, passPhrase);
    const CRegResult::Code code = access.sendRequest(command, request, reply, reader, timeout);
    // Copied whatever the result code is, so the caller can also inspect the transfer of a failed
    // request.
    if (transfer)
        *transfer = access.getLastTransfer();
    return code;
}

CRegResult::Code CHosting::sendPlainRequest(CTransferUrl url, QString page, const char *command,
    QByteArray &request, QString *reply, CXMLReader *reader, int timeout, ATransfer *transfer)
{
    g_HostingLastTimeout.store(timeout);
    CRegServerAccess access;
    // Server key name and pass phrase stay empty, which is what sets this apart from
    // sendRequest().
    access.setup(QString(), QString(), url, QString());
    const CRegResult::Code code = access.sendPlainRequest(page, command, request, reply, reader, timeout);
    if (transfer)
        *transfer = access.getLastTransfer();
    return code;
}

CRegResult::Code CHosting::newSpace(unsigned long long deviceId, CTransferUrl url, unsigned int repositoryId,
    const QString &contract, const QString &password, const QString &title, unsigned int sizeEstimate,
    const QString &serverKeyName, const QString &userName, const QString &email, const QString &language,
    unsigned int userId, bool hdrp, QString *reply, COptional<QString> regServerName)
{
    QByteArray request;
    CRegistration::openTag(request, QStringLiteral("enduser"));
    CRegistration::uintTag(request, QStringLiteral("deviceid"), deviceId);
    CRegistration::dataTag(request, QStringLiteral("email"), email);
    CRegistration::dataTag(request, QStringLiteral("language"), language);
    CRegistration::dataTag(request, QStringLiteral("username"), userName);
    // These four elements are sent empty; the method has no parameters for them.
    for (const char *empty : {"firstname", "lastname", "birthday", "gender"})
        CRegistration::dataTag(request, QLatin1String(empty), QString());
    // The cast through int makes IDs above 2147483647 negative: 4294967295 is sent as -1.
    CRegistration::intTag(request, QStringLiteral("id"), qint64(int(userId)));
    // Appends the device's public key to the request while the enduser element is still open, so
    // it must stay before the closing tag. If that fails, the method returns with nothing sent.
    const CRegResult::Code keyCode
        = CRegServerAccess::getPublicAsTagByDeviceID(deviceId, request, false, regServerName);
    if (keyCode != CRegResult::Success)
        return keyCode;
    CRegistration::closeTag(request, QStringLiteral("enduser"));

    CRegistration::openTag(request, QStringLiteral("repository"));
    CRegistration::intTag(request, QStringLiteral("id"), repositoryId);
    CRegistration::dataTag(request, QStringLiteral("contract"), contract);
    CRegistration::dataTag(request, QStringLiteral("password"), password);
    CRegistration::closeTag(request, QStringLiteral("repository"));

    CRegistration::openTag(request, QStringLiteral("space"));
    CRegistration::dataTag(request, QStringLiteral("title"), title);
    CRegistration::intTag(request, QStringLiteral("sizeestimate"), sizeEstimate);
    hostingRawTag(request, "version", hostingVersion());
    CRegistration::booleanTag(request, QStringLiteral("hdrp"), hdrp);
    CRegistration::closeTag(request, QStringLiteral("space"));

    // No reader is passed, so the reply is available only as text through reply.
    return sendRequest(url, serverKeyName, "newspace", request, QString::fromLatin1(HVPG::defaultKeyPassPhrase()),
        reply, nullptr, kHostingNewSpaceTimeoutMs, nullptr);
}

CRegResult::Code CHosting::getSpaceStatistic(unsigned long long deviceId, QString &serverName, CTransferUrl url,
    const QString &list, const QString &meta, CXMLReader &reader, ATransfer &transfer)
{
    const CTransferUrl::TLogicalProtocolType protocol = url.logicalProtocol();
    if (protocol == CTransferUrl::eKMP) {
        // The URL was passed by value; changing its path here and below does not touch the
        // caller's copy.
        url.setPath(QString());
        QByteArray request("<space>");
        hostingRawTag(request, "version", hostingVersion());
        hostingRawTag(request, "list", list.toUtf8());
        request += "</space>";
        return sendPlainRequest(url, QString(), "GetSpaceStatistik", request, nullptr, &reader, 0, &transfer);
    }
    // For other protocols nothing is sent and the call still reports Success, with reader and
    // transfer untouched, so Success alone does not prove that there are statistics to read.
    if (protocol != CTransferUrl::eKM2)
        return CRegResult::Success;

    url.setPath(QLatin1String(s_HostingPath));
    // serverName works both ways: the name found here is left in the caller's variable, and
    // passing it in again saves this extra request.
    if (serverName.isEmpty()) {
        QByteArray none;
        const CRegResult::Code code
            = sendPlainRequest(url, QStringLiteral("service.htm"), "getServerName", none, nullptr, &reader, 0, &transfer);
        if (code != CRegResult::Success)
            return code;
        const QDomElement root = reader.getDocument().documentElement();
        const QDomElement name = root.firstChildElement();
        // The root must have exactly one child element, named servername; an extra sibling makes
        // the reply invalid.
        if (name.isNull() || name.tagName() != QLatin1String("servername") || !name.nextSiblingElement().isNull()) {
            KM_CRITICAL << "getSpaceStatistic: expected <kavrimond><servername>, URL:" << url.toLogString();
            return CRegResult::InvalidReply;
        }
        serverName = name.text().trimmed();
        // text() also collects the text of nested elements, so a name with child elements is
        // refused even if it is not empty.
        if (serverName.isEmpty() || !name.firstChildElement().isNull()) {
            KM_CRITICAL << "getSpaceStatistic: <kavrimond><servername> invalid, URL:" << url.toLogString();
            // Cleared so that the caller does not keep a rejected name, which would make the next
            // call skip the query and use it as a key name.
            serverName.clear();
            return CRegResult::InvalidReply;
        }
    }

    CRegServer *regServer = CKernel::sRegServer();
    // Device 42 with registration server "abc" gives "42::abc"; without a registration server
    // object the part after the colons is empty.
    const QString keyID
        = QStringLiteral("%1::%2").arg(deviceId).arg(regServer ? regServer->getRegServerName() : QString());
    QByteArray first;
    QByteArray second;
    // The export runs before the request is built, so a missing device key ends the call without
    // asking for statistics.
    const CRegResult::Code keyCode = hostingExportDeviceKey(keyID, url, first, second);
    if (keyCode != CRegResult::Success)
        return keyCode;

    // enduser and space stand side by side with no common root, the same layout that newSpace()
    // uses.
    QByteArray request("<enduser>");
    hostingRawTag(request, "deviceid", QByteArray::number(deviceId));
    hostingRawTag(request, "publickey", first);
    if (!second.isEmpty())
        hostingRawTag(request, "publickey2", second);
    request += "</enduser><space>";
    hostingRawTag(request, "version", hostingVersion());
    hostingRawTag(request, "list", list.toUtf8());
    hostingRawTag(request, "meta", meta.toUtf8());
    request += "</space>";
    // The reader that may have held the server name reply is passed again, now for the statistics.
    return sendRequest(url, serverName, "getSpaceStatistic", request, QString::fromLatin1(HVPG::defaultKeyPassPhrase()),
        nullptr, &reader, 0, &transfer);
}

int CHosting::lastTimeoutForTesting()
{
    // Gives the timeout as passed by the caller: 5000 after newSpace() has sent its request, 0
    // after a statistics request.
    return g_HostingLastTimeout.load();
}
