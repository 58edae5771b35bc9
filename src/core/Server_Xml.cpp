// The server elements: the XML form in which a server record travels in
// server access files, in backups and from the registration server.
//
//   <document>
//     <RepositoryName>Office</RepositoryName>
//     <globalDepotID>N4QZ...</globalDepotID>
//     <HostUrl>km2s://host.example:443/</HostUrl>
//     <OwnerName>alice</OwnerName>
//     <RepositoryCreated>24.12.2030 18:00:00</RepositoryCreated>   (UTC)
//     ... HostName, logPageSize, RepositoryID, ContractNumber, ServerFlags
//   </document>

#include "core/Server.h"

#include <QDomElement>
#include <QDomNode>
#include <QMap>
#include <QUrl>

#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "core/Task.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/HashMd5.h"
#include "cryptography/StaticMasterCrypter.h"
#include "cryptography/UserDataCrypter.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/Path.h"

namespace {

const char kServerXmlTimeFormat[] = "dd.MM.yyyy hh:mm:ss";

// The flags that describe the server itself; the others say how this
// agent came by the record and do not travel.
const CServer::Flags kServerXmlLocalFlags(CServer::IsCompanyServer | CServer::IsMyCloudServer
    | CServer::IsRegServerDepot | CServer::IsDefaultDepot | CServer::IsGroupDepot | CServer::IsAccountDepot);

// The creation time text is UTC: a round trip through another time zone
// must give back the same instant.
QDateTime serverXmlParseTime(const QString &text)
{
    QDateTime time = QDateTime::fromString(text, QLatin1String(kServerXmlTimeFormat));
    if (time.isValid())
        time.setTimeSpec(Qt::UTC);
    return time;
}

QString serverXmlRegUserName()
{
    const CRegServer *regServer = CKernel::sRegServer();
    return regServer ? regServer->getRegUserName() : QString();
}

} // namespace

void CServer::exportServerToXml(CEncryptedXMLWriter &writer) const
{
    writer.writeTextElement(QStringLiteral("RepositoryName"), m_ServerName);
    writer.writeTextElement(QStringLiteral("globalDepotID"), QString::fromLatin1(m_ServerGlobalID));
    writer.writeTextElement(
        QStringLiteral("HostUrl"), m_ServerURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)));
    writer.writeTextElement(QStringLiteral("OwnerName"), m_OwnerName);
    writer.writeTextElement(QStringLiteral("RepositoryCreated"),
        m_CreationTime.isNull() ? QString() : m_CreationTime.toUTC().toString(QLatin1String(kServerXmlTimeFormat)));
    if (!m_PublicKeyID.isEmpty())
        writer.writeTextElement(QStringLiteral("HostName"), m_PublicKeyID);
    if (m_LogPageSize != 0)
        writer.writeTextElement(QStringLiteral("logPageSize"), QString::number(m_LogPageSize));
    if (m_RepositoryID != 0)
        writer.writeTextElement(QStringLiteral("RepositoryID"), QString::number(m_RepositoryID));
    if (!m_ContractNumber.isEmpty())
        writer.writeTextElement(QStringLiteral("ContractNumber"), m_ContractNumber);
    const quint32 flags = quint32(int(m_Flags & ~kServerXmlLocalFlags));
    if (flags != 0)
        writer.writeUIntElement(QStringLiteral("ServerFlags"), flags);
}

bool CServer::exportDataToFile(const CPath &path, bool master) const
{
    CEncryptedXMLWriter writer;
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("document"));
    exportServerToXml(writer);
    writer.writeEndElement();
    writer.writeEndDocument();
    if (master || m_Flags.testFlag(IsCompanyServer)) {
        CStaticMasterCrypter crypter;
        if (!writer.writeEncrypted(&CTask::isApplicationRunning, path, crypter)) {
            KM_CRITICAL << "failed to encrypt server access key file" << path;
            return false;
        }
        return true;
    }
    CUserDataCrypter crypter(serverXmlRegUserName());
    if (!writer.writeEncrypted(&CTask::isApplicationRunning, path, crypter)) {
        KM_CRITICAL << "failed to encrypt server access file" << path;
        return false;
    }
    return true;
}

bool CServer::importServerFromXml(const QDomElement &element)
{
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement child = node.toElement();
        if (child.isNull())
            continue;
        const QString tag = child.tagName();
        const QString text = child.text();
        if (tag == QLatin1String("RepositoryName")) {
            m_ServerName = text;
        } else if (tag == QLatin1String("globalDepotID")) {
            m_ServerGlobalID = text.toLatin1();
        } else if (tag == QLatin1String("HostUrl")) {
            m_ServerURL.setEncodedUrl(text.toUtf8());
        } else if (tag == QLatin1String("OwnerName")) {
            const int separator = text.lastIndexOf(QLatin1String("::"));
            m_OwnerName = separator < 0 ? text : text.left(separator);
        } else if (tag == QLatin1String("RepositoryCreated")) {
            m_CreationTime = serverXmlParseTime(text);
        } else if (tag == QLatin1String("HostName")) {
            m_PublicKeyID = text;
        } else if (tag == QLatin1String("logPageSize")) {
            m_LogPageSize = text.toUInt();
        } else if (tag == QLatin1String("RepositoryID")) {
            m_RepositoryID = text.toUInt();
        } else if (tag == QLatin1String("ContractNumber")) {
            m_ContractNumber = text;
        } else if (tag == QLatin1String("ServerFlags")) {
            m_Flags |= Flags(int(text.toUInt()));
        }
    }
    setObjectName(m_ServerName);
    if (m_ServerName.isEmpty() || m_ServerURL.isEmpty())
        return false;
    if (m_PublicKeyID.isEmpty())
        return true;
    return m_RepositoryID != 0 && !m_ContractNumber.isEmpty();
}

bool CServer::importServerFromXml(CEncryptedXMLReader &reader)
{
    QMap<QString, QString> attributes;
    reader.getAttributes(QStringLiteral("document"), attributes);
    QString created = attributes.value(QStringLiteral("created"));
    const QString type = attributes.value(QStringLiteral("type"));

    m_ServerGlobalID = reader.getStringValue(QStringLiteral("globalDepotID")).toLatin1();
    m_ServerURL.setEncodedUrl(reader.getStringValue(QStringLiteral("HostUrl")).toUtf8());
    const QString owner = reader.getStringValue(QStringLiteral("OwnerName"));
    const int separator = owner.indexOf(QLatin1String("::"));
    m_OwnerName = separator < 0 ? owner : owner.left(separator);
    m_ServerName = reader.getStringValue(QStringLiteral("RepositoryName"));
    if (created.isEmpty())
        created = reader.getStringValue(QStringLiteral("RepositoryCreated"));
    m_RepositoryID = reader.getUIntValue(QStringLiteral("RepositoryID"), 0);
    m_ContractNumber = reader.getStringValue(QStringLiteral("ContractNumber"));
    m_PublicKeyID = reader.getStringValue(QStringLiteral("HostName"));
    m_LogPageSize = reader.getUIntValue(QStringLiteral("logPageSize"), 0);
    m_Flags |= Flags(int(reader.getUIntValue(QStringLiteral("ServerFlags"), 0)));
    m_CreationTime = serverXmlParseTime(created);

    // Credentials, then the scheme, written into the URL text; the logical
    // type follows from the logical scheme.
    QUrl url(m_ServerURL.getUrl());
    const QString password = reader.getStringValue(QStringLiteral("Password"));
    if (!password.isEmpty())
        url.setPassword(password);
    const QString userName = reader.getStringValue(QStringLiteral("UserName"));
    if (!userName.isEmpty())
        url.setUserName(userName);
    static const QMap<QString, QString> schemeOfType {{QStringLiteral("http"), QStringLiteral("km2")},
        {QStringLiteral("https"), QStringLiteral("km2s")}, {QStringLiteral("webdav"), QStringLiteral("dav")},
        {QStringLiteral("webdavs"), QStringLiteral("davs")}, {QStringLiteral("kmp"), QStringLiteral("kmp")}};
    if (schemeOfType.contains(type))
        url.setScheme(schemeOfType.value(type));
    else if (m_ServerURL.logicalProtocol() == CTransferUrl::eKM1)
        // A plain http(s) URL without a known type is a Host Server URL.
        url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("km2s") : QStringLiteral("km2"));
    else if (m_ServerURL.logicalProtocol() != CTransferUrl::eNoProtocol)
        url.setScheme(m_ServerURL.getLogicalProtocol());
    if (!m_ServerURL.isEmpty())
        m_ServerURL.setEncodedUrl(url.toEncoded());

    if (m_CreationTime.isNull() || !m_CreationTime.isValid())
        m_CreationTime = CClock::instance()->now().toUTC();
    if (m_ServerGlobalID.isEmpty()) {
        if (m_RepositoryID != 0)
            m_ServerGlobalID = CHashMd5().digest(QByteArray::number(m_RepositoryID)).toHex().toLower();
        else
            m_ServerGlobalID = CGlobalIDGenerator::instance()->createGlobalID();
    }
    setObjectName(m_ServerName);
    return true;
}

bool CServer::importDataFromFile(const CPath &path)
{
    m_Flags &= ~Flags(IsCompanyServer);
    {
        CEncryptedXMLReader reader;
        CUserDataCrypter crypter(serverXmlRegUserName());
        if (reader.readEncrypted(&CTask::isApplicationRunning, path, crypter))
            return importServerFromXml(reader);
    }
    CEncryptedXMLReader reader;
    CStaticMasterCrypter crypter;
    if (!reader.readEncrypted(&CTask::isApplicationRunning, path, crypter))
        return false;
    m_Flags |= IsCompanyServer;
    return importServerFromXml(reader);
}

bool CServer::importServerFromBytes(const QByteArray &bytes)
{
    m_Flags &= ~Flags(IsCompanyServer);
    {
        CEncryptedXMLReader reader;
        CUserDataCrypter crypter(serverXmlRegUserName());
        if (reader.readEncrypted(&CTask::isApplicationRunning, bytes, crypter, false))
            return importServerFromXml(reader);
    }
    CEncryptedXMLReader reader;
    CStaticMasterCrypter crypter;
    if (!reader.readEncrypted(&CTask::isApplicationRunning, bytes, crypter, true))
        return false;
    m_Flags |= IsCompanyServer;
    return importServerFromXml(reader);
}
