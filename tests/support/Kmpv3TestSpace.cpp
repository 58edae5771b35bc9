#include "Kmpv3TestSpace.h"

#include <QFile>
#include <QTemporaryDir>

#include <tuple>

#include "core/Space.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "transfer/HostServerProtocolV3.h"
#include "support/HostServerDouble.h"
#include "support/SpaceFixture.h"

CKmpv3TestSpace::CKmpv3TestSpace() = default;

CKmpv3TestSpace::~CKmpv3TestSpace()
{
    clear();
}

bool CKmpv3TestSpace::reset(CHostServerDouble &server, const QString &name, const QString &hostVersion)
{
    clear();
    if (CKernel::sSettings()) {
        m_BlockSize = CKernel::sSettings()->getSettingAsString(CSetting::BLOCK_SIZE_V3);
        m_ProxyCaching = CKernel::sSettings()->getSettingAsString(CSetting::ENABLE_PROXY_CACHING);
        m_SettingsSaved = true;
    }
    if (!server.reset() || !server.setServerVersion(hostVersion)
        || !server.createSpace(kSpid, QStringLiteral("K7"), 0)) {
        m_LastError = QStringLiteral("double: ") + server.lastError();
        return false;
    }
    m_Fixture.reset(new CSpaceFixture);
    if (!m_Fixture->isValid()) {
        m_LastError = QStringLiteral("no Space fixture");
        return false;
    }
    CSpaceFixture::SpaceOptions options;
    options.name = name;
    options.url = server.spaceUrl(kSpid);
    m_Space = m_Fixture->addSpace(options);
    if (!m_Space) {
        m_LastError = QStringLiteral("no Space");
        return false;
    }
    m_Url = m_Space->getSpaceURL();
    m_Dir.reset(new QTemporaryDir);
    if (!m_Dir->isValid()) {
        m_LastError = QStringLiteral("no temporary folder");
        return false;
    }
    if (!server.clearRequests()) {
        m_LastError = QStringLiteral("journal: ") + server.lastError();
        return false;
    }
    return true;
}

void CKmpv3TestSpace::clear()
{
    if (m_SettingsSaved && CKernel::sSettings()) {
        CKernel::sSettings()->setSetting(CSetting::BLOCK_SIZE_V3, m_BlockSize);
        CKernel::sSettings()->setSetting(CSetting::ENABLE_PROXY_CACHING, m_ProxyCaching);
    }
    m_SettingsSaved = false;
    m_Space.clear();
    m_Url = CTransferUrl();
    m_Fixture.reset();
    m_Dir.reset();
}

unsigned CKmpv3TestSpace::spaceId() const
{
    return m_Space ? m_Space->getSpaceID() : 0;
}

std::unique_ptr<CHostServerProtocolV3> CKmpv3TestSpace::newClient(int major, int minor, int patch)
{
    return std::unique_ptr<CHostServerProtocolV3>(
        new CHostServerProtocolV3(std::make_tuple(major, minor, patch), 0));
}

QString CKmpv3TestSpace::filePath(const QString &name) const
{
    return m_Dir ? m_Dir->filePath(name) : QString();
}

CPath CKmpv3TestSpace::writeFile(const QString &name, const QByteArray &content) const
{
    const QString path = filePath(name);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        return CPath();
    file.close();
    return CPath(path);
}

QByteArray CKmpv3TestSpace::readFile(const CPath &path)
{
    QFile file(path.toDecodedPathAndName());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}
