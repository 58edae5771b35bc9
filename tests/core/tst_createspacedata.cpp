#include <QtTest>

#include <memory>

#include <QDomDocument>
#include <QDomElement>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "core/CreateNewSpace.h"
#include "core/CreateSpaceData.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/XmlStreamWriter.h"
#include "db/DBHost.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TestMain.h"

namespace {

using Flags = QFlags<CSpace::SpaceFlag>;

// The backup element of a Space, as the backup file holds it.
QDomDocument createDataExport(CSpace &space)
{
    QString text;
    CXmlStreamWriter writer(&text);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("Space"));
    space.exportSpaceToXml(writer);
    writer.writeEndElement();
    writer.writeEndDocument();
    QDomDocument doc;
    doc.setContent(text);
    return doc;
}

QDomDocument createDataElement(const QList<QPair<QString, QString>> &children)
{
    QDomDocument doc;
    QDomElement element = doc.createElement(QStringLiteral("Space"));
    doc.appendChild(element);
    for (const auto &child : children) {
        QDomElement e = doc.createElement(child.first);
        e.appendChild(doc.createTextNode(child.second));
        element.appendChild(e);
    }
    return doc;
}

QSharedPointer<CInvitation> createDataInvitation()
{
    return InvitationTestUtil::invitation(QStringLiteral("km2://4711:secret@127.0.0.1:8080/space"),
        QStringLiteral("a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U="), QStringLiteral("1345"),
        {{QStringLiteral("GlobalSpaceID"), QStringLiteral("INVITEDSPACEGLOBALID000000000001")},
            {QStringLiteral("SpaceName"), QStringLiteral("Invited")},
            {QStringLiteral("OriginalName"), QStringLiteral("Original")},
            {QStringLiteral("VersionCount"), QStringLiteral("12")},
            {QStringLiteral("LogPageSize"), QStringLiteral("300")},
            {QStringLiteral("CreationTime"), QStringLiteral("1600000000000")},
            {QStringLiteral("GlobalServerID"), QStringLiteral("INVSERVER")},
            {QStringLiteral("CreatorUserName"), QStringLiteral("carol")},
            {QStringLiteral("CreatorRegServer"), QStringLiteral("reg.example.org")},
            {QStringLiteral("ServerFlags"), QStringLiteral("3")}});
}

} // namespace

class TestCreateSpaceData : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;

    CSettings *settings() const { return CKernel::sSettings(); }

    void setAgent(bool webportal) { QVERIFY(settings()->setSetting(CSetting::AGENT_TYPE, webportal ? "webportal" : "client")); }
    void setInbox(bool inbox) { QVERIFY(LoginTestUtil::setInboxUser(inbox)); }

    CreateSpaceData newSpace(const CPath &path = CPath(), unsigned int versionCount = 5,
        CSpace::WebAccess webAccess = CSpace::WA_Default, const COptional<bool> &offline = COptional<bool>(),
        const COptional<bool> &mountVirtual = COptional<bool>(), unsigned int retention = 0)
    {
        CreateSpaceData data;
        data.init(QStringLiteral("Fresh"), path, 3, false, true, versionCount, webAccess, CSpace::JM_Virtual,
            retention, true, false, offline, mountVirtual);
        return data;
    }

private slots:
    void initTestCase()
    {
        // A web portal is a daemon; a plain client stays one by its agent type.
        CKernel::sSettings()->setIsDaemon();
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        setAgent(false);
    }

    void cleanup()
    {
        m_Fixture.reset();
        setInbox(false);
        for (CSetting::ID id : {CSetting::AGENT_TYPE, CSetting::DEFAULT_JOIN_MODE, CSetting::AUTO_ACCEPT_INVITATION,
                 CSetting::AUTO_ACCEPT_INVITATION_MODE, CSetting::ENABLE_SPACE_WEBACCESS, CSetting::MASTER_USER,
                 CSetting::DEFAULT_SERVER_VERSION_COUNT, CSetting::DEFAULT_TRASH_EXPIRY,
                 CSetting::ENABLE_CREATE_SNAPSHOT})
            settings()->removeSetting(id);
    }

    // ---- Backup element ------------------------------------------------------

    void backupElementRoundTrip()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        options.url = QStringLiteral("km2://4711:pa%40ss@127.0.0.1:8080/space");
        options.root = m_Fixture->homePath().append(CPath(QStringLiteral("Elsewhere/Docs")));
        options.columns = {{"OriginalName", "Documents"}, {"ServerVersionCount", 9}, {"DepotGlobalID", "SERVERGID"},
            {"LogPageSize", 750}, {"CreationTime", 1650000000123.0}};
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        CDBHost host = m_Fixture->manager()->getHostInfo(space->getEncodedServerString());
        host.setFlag(CDBHostFlag::HttpsUsedByClients, true);
        host.setFlag(CDBHostFlag::PITSnapshots, true);
        m_Fixture->manager()->setHostInfoForTesting(space->getEncodedServerString(), host);

        const QDomDocument doc = createDataExport(*space);
        QStringList tags;
        for (QDomElement e = doc.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            tags << e.tagName();
        QCOMPARE(tags,
            QStringList({"GlobalSpaceID", "SpaceName", "OriginalName", "SpaceURL", "SpaceKey", "SpaceRights",
                "VersionCount", "OwnerRegUserName", "GlobalServerID", "LogPageSize", "CreationTime", "CreatorUserName",
                "CreatorUserDisplayName", "CreatorRegServer", "SpaceServerFlags", "SpacePath"}));
        QCOMPARE(doc.documentElement().firstChildElement(QStringLiteral("SpacePath")).text(),
            m_Fixture->homePath().append(CPath(QStringLiteral("Elsewhere"))).absolutePathAndName());

        CreateSpaceData data;
        data.init(doc.documentElement());
        QCOMPARE(data.globalSpaceID, space->getGlobalSpaceID());
        QCOMPARE(data.spaceName, QStringLiteral("Docs"));
        QCOMPARE(data.originalName, QStringLiteral("Documents"));
        QCOMPARE(data.spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), space->getCompleteLogicalURL());
        QCOMPARE(data.spaceURL.logicalProtocol(), space->getSpaceURL().logicalProtocol());
        QCOMPARE(data.spaceURL.getUserName(), QStringLiteral("4711"));
        QCOMPARE(data.spaceKey, space->getSpaceKeyAscii());
        QCOMPARE(data.rights, int(space->getLocalUserRights(true)));
        QCOMPARE(data.rights, 0x7FF);
        QCOMPARE(data.versionCount, 9u);
        QCOMPARE(data.ownerRegUserName, m_Fixture->userName());
        QCOMPARE(data.globalServerID, QByteArray("SERVERGID"));
        QCOMPARE(data.logPageSize, 750);
        QCOMPARE(data.creationTime, QDateTime::fromMSecsSinceEpoch(1650000000123, Qt::UTC));
        QCOMPARE(data.creatorUserName, m_Fixture->userName());
        QCOMPARE(data.creatorDisplayName, space->getCreatorUserName(true));
        QCOMPARE(data.creatorRegServer, space->getCreatorRegServer());
        QCOMPARE(data.serverFlags, unsigned(CDBHostFlag::HttpsUsedByClients | CDBHostFlag::PITSnapshots));
        // Imported archived, into the Spaces folder whatever SpacePath said.
        QCOMPARE(data.kind, unsigned(CreateSpaceData::K_Import));
        QCOMPARE(data.mode, CSpace::M_Archived);
        QCOMPARE(data.spaceFlags, Flags(0x2));
        QCOMPARE(data.parentPath, m_Fixture->spacesPath());
    }

    void backupElementNullCreationTime()
    {
        CSpaceFixture::SpaceOptions options;
        options.columns = {{"CreationTime", 0.0}};
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QVERIFY(space->getCreationTime().isNull());
        const QDomDocument doc = createDataExport(*space);
        QCOMPARE(doc.documentElement().firstChildElement(QStringLiteral("CreationTime")).text(), QStringLiteral("0"));

        CreateSpaceData data;
        data.creationTime = QDateTime::fromMSecsSinceEpoch(5, Qt::UTC);
        data.init(createDataElement({{"CreationTime", "0"}}).documentElement());
        QVERIFY(data.creationTime.isNull());
    }

    void backupElementReaderValues_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        QTest::addColumn<qlonglong>("expected");
        QTest::newRow("version count") << "VersionCount" << "12" << "versionCount" << 12LL;
        QTest::newRow("version count malformed") << "VersionCount" << "x12" << "versionCount" << 0LL;
        QTest::newRow("page size malformed") << "LogPageSize" << "-" << "logPageSize" << 0LL;
        QTest::newRow("rights negative") << "SpaceRights" << "-3" << "rights" << -3LL;
        QTest::newRow("rights malformed") << "SpaceRights" << "admin" << "rights" << 0LL;
        QTest::newRow("server flags malformed") << "SpaceServerFlags" << "7a" << "serverFlags" << 0LL;
        QTest::newRow("creation malformed") << "CreationTime" << "soon" << "creationTime" << 0LL;
        QTest::newRow("tag letter case") << "versioncount" << "12" << "versionCount" << 0xFFFFFFFFLL;
    }

    void backupElementReaderValues()
    {
        QFETCH(QString, tag);
        QFETCH(QString, text);
        QFETCH(QString, field);
        QFETCH(qlonglong, expected);
        CreateSpaceData data;
        data.init(createDataElement({{tag, text}}).documentElement());
        qlonglong value = -1;
        if (field == QLatin1String("versionCount"))
            value = data.versionCount;
        else if (field == QLatin1String("logPageSize"))
            value = data.logPageSize;
        else if (field == QLatin1String("rights"))
            value = data.rights;
        else if (field == QLatin1String("serverFlags"))
            value = data.serverFlags;
        else if (field == QLatin1String("creationTime"))
            value = data.creationTime.isNull() ? 0 : data.creationTime.toMSecsSinceEpoch();
        QCOMPARE(value, expected);
    }

    void backupElementLaterDuplicateWins()
    {
        CreateSpaceData data;
        data.init(createDataElement({{"SpaceName", "First"}, {"SpaceName", "Second"}, {"SpacePath", "/x"}})
                      .documentElement());
        QCOMPARE(data.spaceName, QStringLiteral("Second"));
        QCOMPARE(data.parentPath, m_Fixture->spacesPath());
    }

    void backupElementKind_data()
    {
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<int>("autoAcceptMode");
        QTest::addColumn<unsigned>("kind");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("flags");
        QTest::newRow("client") << false << false << 1 << 3u << int(CSpace::M_Archived) << 0x2;
        QTest::newRow("client inbox") << false << true << 1 << 3u << int(CSpace::M_Archived) << 0x2;
        QTest::newRow("portal other user") << true << false << 1 << 3u << int(CSpace::M_Archived) << 0x2;
        QTest::newRow("portal inbox archived") << true << true << 0 << 2u << int(CSpace::M_Normal) << 0;
        QTest::newRow("portal inbox non-offline") << true << true << 2 << 2u << int(CSpace::M_Normal) << 0;
    }

    void backupElementKind()
    {
        QFETCH(bool, webportal);
        QFETCH(bool, inbox);
        QFETCH(int, autoAcceptMode);
        QFETCH(unsigned, kind);
        QFETCH(int, mode);
        QFETCH(int, flags);
        setAgent(webportal);
        setInbox(inbox);
        QVERIFY(settings()->setSetting(CSetting::AUTO_ACCEPT_INVITATION_MODE, qint64(autoAcceptMode)));
        CreateSpaceData data;
        data.init(createDataElement({{"SpaceName", "Docs"}}).documentElement());
        QCOMPARE(data.kind, kind);
        QCOMPARE(int(data.mode), mode);
        QCOMPARE(int(data.spaceFlags), flags);
        QCOMPARE(data.parentPath, settings()->getSpacesPath());
    }

    // ---- Derived flags ---------------------------------------------------------

    void flagsByDefaultJoinMode_data()
    {
        QTest::addColumn<int>("joinMode");
        QTest::addColumn<int>("setting");
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<int>("flags");
        QTest::newRow("default") << int(CSpace::JM_Default) << 2 << false << false << 0x1;
        QTest::newRow("offline") << int(CSpace::JM_OfflineAvailable) << 2 << false << false << 0x1;
        QTest::newRow("non-offline") << int(CSpace::JM_NonOfflineAvailable) << 0 << false << false << 0;
        QTest::newRow("virtual without mount") << int(CSpace::JM_Virtual) << 0 << false << false << 0;
        QTest::newRow("none follows setting default") << int(CSpace::JM_None) << 0 << false << false << 0x1;
        QTest::newRow("none follows setting non-offline") << int(CSpace::JM_None) << 2 << false << false << 0;
        QTest::newRow("none follows setting virtual") << int(CSpace::JM_None) << 3 << false << false << 0;
        QTest::newRow("inbox default") << int(CSpace::JM_Default) << 0 << false << true << 0;
        QTest::newRow("inbox offline") << int(CSpace::JM_OfflineAvailable) << 0 << false << true << 0;
        QTest::newRow("portal default") << int(CSpace::JM_Default) << 0 << true << false << 0;
        QTest::newRow("portal offline") << int(CSpace::JM_OfflineAvailable) << 0 << true << false << 0;
    }

    void flagsByDefaultJoinMode()
    {
        QFETCH(int, joinMode);
        QFETCH(int, setting);
        QFETCH(bool, webportal);
        QFETCH(bool, inbox);
        QFETCH(int, flags);
        setAgent(webportal);
        setInbox(inbox);
        QVERIFY(settings()->setSetting(CSetting::DEFAULT_JOIN_MODE, qint64(setting)));
        QCOMPARE(int(CCreateNewSpace::getFlagsByDefaultJoinMode(CSpace::DefaultJoinMode(joinMode))), flags);
    }

    void autoAcceptModeAndFlags_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("flags");
        QTest::newRow("archived") << 0 << false << false << int(CSpace::M_Archived) << 0;
        QTest::newRow("offline") << 1 << false << false << int(CSpace::M_Normal) << 0x1;
        QTest::newRow("non-offline") << 2 << false << false << int(CSpace::M_Normal) << 0;
        QTest::newRow("virtual without mount") << 3 << false << false << int(CSpace::M_Normal) << 0;
        QTest::newRow("inbox archived") << 0 << false << true << int(CSpace::M_Normal) << 0;
        QTest::newRow("inbox offline") << 1 << false << true << int(CSpace::M_Normal) << 0;
        QTest::newRow("inbox non-offline") << 2 << false << true << int(CSpace::M_Normal) << 0;
        QTest::newRow("portal archived") << 0 << true << false << int(CSpace::M_Archived) << 0;
        QTest::newRow("portal offline") << 1 << true << false << int(CSpace::M_Normal) << 0;
        QTest::newRow("portal inbox archived") << 0 << true << true << int(CSpace::M_Normal) << 0;
    }

    void autoAcceptModeAndFlags()
    {
        QFETCH(int, value);
        QFETCH(bool, webportal);
        QFETCH(bool, inbox);
        QFETCH(int, mode);
        QFETCH(int, flags);
        setAgent(webportal);
        setInbox(inbox);
        QVERIFY(settings()->setSetting(CSetting::AUTO_ACCEPT_INVITATION_MODE, qint64(value)));
        CSpace::Mode outMode = CSpace::M_PointInTimeRecovery;
        Flags outFlags(0xFFF);
        CCreateNewSpace::getModeAndFlagsForAutoAccept(outMode, outFlags);
        QCOMPARE(int(outMode), mode);
        QCOMPARE(int(outFlags), flags);
    }

    // ---- New Space -----------------------------------------------------------

    void newSpaceFields()
    {
        QVERIFY(settings()->setSetting(CSetting::DEFAULT_TRASH_EXPIRY, qint64(30)));
        const CreateSpaceData data = newSpace(CPath(), 5, CSpace::WA_Default, COptional<bool>(), COptional<bool>(), 24);
        QCOMPARE(data.kind, unsigned(CreateSpaceData::K_NewSpace));
        QCOMPARE(data.mode, CSpace::M_Normal);
        QCOMPARE(data.serverID, 3u);
        QCOMPARE(data.spaceName, QStringLiteral("Fresh"));
        QCOMPARE(data.originalName, QStringLiteral("Fresh"));
        QCOMPARE(data.parentPath, m_Fixture->spacesPath());
        QVERIFY(data.inviteOwnDevices);
        QVERIFY(data.inviteFutureDevices);
        QCOMPARE(data.globalSpaceID.size(), 32);
        QCOMPARE(QByteArray::fromBase64(data.spaceKey.toLatin1()).size(), 32);
        QVERIFY(data.creationTime.isValid());
        QCOMPARE(data.creationTime.timeSpec(), Qt::UTC);
        QCOMPARE(data.creatorUserName, m_Fixture->userName());
        QCOMPARE(data.creatorRegServer, CKernel::sRegServer()->getRegServerName());
        QCOMPARE(data.versionCount, 5u);
        QCOMPARE(data.trashExpiry, 30u);
        QCOMPARE(data.defaultJoinMode, CSpace::JM_Virtual);
        QCOMPARE(data.dataRetentionType, CSpace::DR_Legal);
        QCOMPARE(data.dataRetentionPeriod, 24u);
        // Offline-available by default, auto trash from the argument.
        QCOMPARE(data.spaceFlags, Flags(CSpace::SF_OfflineAvailable | CSpace::SF_DataRetentionAutoTrash));
        // Two new Spaces never share identity or key.
        const CreateSpaceData other = newSpace();
        QVERIFY(other.globalSpaceID != data.globalSpaceID);
        QVERIFY(other.spaceKey != data.spaceKey);
        QCOMPARE(other.dataRetentionType, CSpace::DR_None);
    }

    void newSpaceFromFolder()
    {
        const CPath folder = m_Fixture->homePath().append(CPath(QStringLiteral("Mine")));
        CreateSpaceData data;
        data.init(QStringLiteral("Mine"), folder, 0, true, false, 0, CSpace::WA_Default, CSpace::JM_None, 0, false,
            false, COptional<bool>(), COptional<bool>());
        QCOMPARE(data.kind, unsigned(CreateSpaceData::K_NewSpaceFromFolder));
        QCOMPARE(data.parentPath, folder);
    }

    void newSpaceFromFolderWithoutPath()
    {
        CLogCapture log;
        CreateSpaceData data;
        data.init(QStringLiteral("Mine"), CPath(), 0, true, false, 0, CSpace::WA_Default, CSpace::JM_None, 0, false,
            false, COptional<bool>(true), COptional<bool>());
        QCOMPARE(log.assertConditions(), QStringList({"!fromExistingFolder || !path.isEmpty()"}));
        QVERIFY(data.spaceName.isEmpty());
        QVERIFY(data.globalSpaceID.isEmpty());
        QCOMPARE(data.spaceFlags, Flags());
        QCOMPARE(data.kind, unsigned(CreateSpaceData::K_NewSpace));
    }

    void newSpaceRights_data()
    {
        QTest::addColumn<bool>("creatorIsMaster");
        QTest::addColumn<int>("rights");
        QTest::newRow("master user") << true << 4095;
        QTest::newRow("other user") << false << 2047;
    }

    void newSpaceRights()
    {
        QFETCH(bool, creatorIsMaster);
        QFETCH(int, rights);
        QVERIFY(settings()->setSetting(
            CSetting::MASTER_USER, creatorIsMaster ? m_Fixture->userName() : QStringLiteral("someone-else")));
        QCOMPARE(newSpace().rights, rights);
    }

    void newSpaceVersionCount()
    {
        QVERIFY(settings()->setSetting(CSetting::DEFAULT_SERVER_VERSION_COUNT, qint64(7)));
        QCOMPARE(newSpace(CPath(), 0).versionCount, 7u);
        QCOMPARE(newSpace(CPath(), 3).versionCount, 3u);
        settings()->removeSetting(CSetting::DEFAULT_SERVER_VERSION_COUNT);
        // The setting's default keeps every version.
        QCOMPARE(newSpace(CPath(), 0).versionCount, 0xFFFFFFFFu);
    }

    void newSpaceNeverVirtualWithoutMount()
    {
        QVERIFY(!settings()->canMountFileSystem());
        const CreateSpaceData data = newSpace(CPath(), 5, CSpace::WA_Default, COptional<bool>(), COptional<bool>(true));
        QVERIFY(!data.spaceFlags.testFlag(CSpace::SF_Virtual));
        QCOMPARE(data.parentPath, m_Fixture->spacesPath());
        QCOMPARE(int(CCreateNewSpace::getFlagsByDefaultJoinMode(CSpace::JM_Virtual) & CSpace::SF_Virtual), 0);
    }

    void newSpaceOfflineOption_data()
    {
        QTest::addColumn<int>("offline"); // -1 unset
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<bool>("expected");
        QTest::newRow("unset") << -1 << false << true;
        QTest::newRow("off") << 0 << false << false;
        QTest::newRow("on") << 1 << false << true;
        QTest::newRow("inbox on") << 1 << true << false;
        QTest::newRow("inbox unset") << -1 << true << false;
    }

    void newSpaceOfflineOption()
    {
        QFETCH(int, offline);
        QFETCH(bool, inbox);
        QFETCH(bool, expected);
        setInbox(inbox);
        const COptional<bool> option = offline < 0 ? COptional<bool>() : COptional<bool>(offline == 1);
        QCOMPARE(newSpace(CPath(), 5, CSpace::WA_Default, option).spaceFlags.testFlag(CSpace::SF_OfflineAvailable),
            expected);
    }

    void newSpaceWebAccess_data()
    {
        QTest::addColumn<int>("setting");
        QTest::addColumn<int>("webAccess");
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<int>("bits");
        const int on = CSpace::SF_WebAccessEnabled;
        const int off = CSpace::SF_WebAccessDisabled;
        QTest::newRow("false") << 0 << int(CSpace::WA_Enabled) << false << off;
        QTest::newRow("false portal") << 0 << int(CSpace::WA_Enabled) << true << off;
        QTest::newRow("true") << 1 << int(CSpace::WA_Disabled) << false << on;
        QTest::newRow("true portal") << 1 << int(CSpace::WA_Disabled) << true << on;
        QTest::newRow("user-default default") << 2 << int(CSpace::WA_Default) << false << 0;
        QTest::newRow("user-default enabled") << 2 << int(CSpace::WA_Enabled) << false << on;
        QTest::newRow("user-default disabled") << 2 << int(CSpace::WA_Disabled) << false << off;
        QTest::newRow("user-false disabled") << 3 << int(CSpace::WA_Disabled) << false << off;
        QTest::newRow("user-true enabled") << 4 << int(CSpace::WA_Enabled) << false << on;
        QTest::newRow("user-true default") << 4 << int(CSpace::WA_Default) << false << 0;
        QTest::newRow("user-default portal") << 2 << int(CSpace::WA_Disabled) << true << on;
        QTest::newRow("user-false portal") << 3 << int(CSpace::WA_Default) << true << on;
        QTest::newRow("user-true portal") << 4 << int(CSpace::WA_Disabled) << true << on;
    }

    void newSpaceWebAccess()
    {
        QFETCH(int, setting);
        QFETCH(int, webAccess);
        QFETCH(bool, webportal);
        QFETCH(int, bits);
        setAgent(webportal);
        QVERIFY(settings()->setSetting(CSetting::ENABLE_SPACE_WEBACCESS, qint64(setting)));
        const CreateSpaceData data = newSpace(CPath(), 5, CSpace::WebAccess(webAccess));
        QCOMPARE(int(data.spaceFlags & (CSpace::SF_WebAccessEnabled | CSpace::SF_WebAccessDisabled)), bits);
    }

    // ---- Invitation ------------------------------------------------------------

    void invitationFields()
    {
        QSharedPointer<CInvitation> inv = createDataInvitation();
        inv->setFlags(CInvitation::IF_WebAccessEnabled | CInvitation::IF_WebAccessDisabled);
        CreateSpaceData data;
        data.init(inv, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>());
        QCOMPARE(data.kind, unsigned(CreateSpaceData::K_Join));
        QCOMPARE(data.mode, CSpace::M_Normal);
        QCOMPARE(int(data.spaceURL.logicalProtocol()), 1);
        QCOMPARE(data.spaceURL.getUserName(), QStringLiteral("4711"));
        QCOMPARE(data.spaceKey, inv->getSpaceKeyText());
        QCOMPARE(data.rights, 1345);
        QCOMPARE(data.globalSpaceID, inv->getSpaceGlobalID());
        QCOMPARE(data.originalName, QStringLiteral("Original"));
        QCOMPARE(data.spaceName, QStringLiteral("Invited"));
        QCOMPARE(data.versionCount, 12u);
        QCOMPARE(data.globalServerID, QByteArray("INVSERVER"));
        QCOMPARE(data.logPageSize, 300);
        QCOMPARE(data.creationTime, inv->getCreationTime());
        QCOMPARE(data.creatorUserName, QStringLiteral("carol"));
        QCOMPARE(data.creatorRegServer, QStringLiteral("reg.example.org"));
        QCOMPARE(data.serverFlags, 3u);
        QCOMPARE(data.parentPath, m_Fixture->spacesPath());
        // Web access on wins over off; the default join mode (none) follows the setting.
        QCOMPARE(data.spaceFlags, Flags(CSpace::SF_OfflineAvailable | CSpace::SF_WebAccessEnabled));

        inv->setFlags(CInvitation::IF_WebAccessDisabled);
        inv->setDefaultJoinMode(CSpace::JM_NonOfflineAvailable);
        CreateSpaceData named;
        named.init(inv, QStringLiteral("Mine"), CPath(), CPath(), COptional<bool>(), COptional<bool>());
        QCOMPARE(named.spaceName, QStringLiteral("Mine"));
        QCOMPARE(named.spaceFlags, Flags(CSpace::SF_WebAccessDisabled));
    }

    void invitationWithPath_data()
    {
        QTest::addColumn<bool>("withPath");
        QTest::addColumn<bool>("withBackup");
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<int>("flags");
        QTest::newRow("path") << true << false << false << false << 0x1;
        QTest::newRow("backup") << false << true << false << false << 0x1;
        QTest::newRow("path portal") << true << false << true << false << 0;
        QTest::newRow("path inbox") << true << false << false << true << 0;
        QTest::newRow("neither, non-offline join mode") << false << false << false << false << 0;
    }

    void invitationWithPath()
    {
        QFETCH(bool, withPath);
        QFETCH(bool, withBackup);
        QFETCH(bool, webportal);
        QFETCH(bool, inbox);
        QFETCH(int, flags);
        setAgent(webportal);
        setInbox(inbox);
        QSharedPointer<CInvitation> inv = createDataInvitation();
        inv->setDefaultJoinMode(CSpace::JM_NonOfflineAvailable);
        const CPath path = m_Fixture->homePath().append(CPath(QStringLiteral("Chosen")));
        const CPath backup = m_Fixture->homePath().append(CPath(QStringLiteral("Backup")));
        CreateSpaceData data;
        data.init(inv, QString(), withPath ? path : CPath(), withBackup ? backup : CPath(), COptional<bool>(),
            COptional<bool>(true));
        QCOMPARE(int(data.spaceFlags), flags);
        QCOMPARE(data.parentPath, withPath ? path : m_Fixture->spacesPath());
        QCOMPARE(data.backupSpaceRoot, withBackup ? backup : CPath());
    }

    void invitationAutoAccept()
    {
        QVERIFY(settings()->setSetting(CSetting::AUTO_ACCEPT_INVITATION, true));
        QVERIFY(settings()->setSetting(CSetting::AUTO_ACCEPT_INVITATION_MODE, qint64(CSpace::AAIM_Archived)));
        CreateSpaceData data;
        data.init(createDataInvitation(), QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>());
        QCOMPARE(data.mode, CSpace::M_Archived);
        QCOMPARE(data.spaceFlags, Flags());
        // An explicit choice still counts.
        CreateSpaceData offline;
        offline.init(createDataInvitation(), QString(), CPath(), CPath(), COptional<bool>(true), COptional<bool>());
        QCOMPARE(offline.spaceFlags, Flags(CSpace::SF_OfflineAvailable));
    }

    void invitationNull()
    {
        CLogCapture log;
        CreateSpaceData data;
        data.init(QSharedPointer<CInvitation>(), QStringLiteral("x"), CPath(), CPath(), COptional<bool>(true),
            COptional<bool>());
        QCOMPARE(log.assertConditions(), QStringList({"!inv.isNull()"}));
        QCOMPARE(data.kind, unsigned(CreateSpaceData::K_NewSpace));
        QVERIFY(data.spaceName.isEmpty());
        QCOMPARE(data.spaceFlags, Flags());
    }

    // ---- Restore of a known Space ------------------------------------------

    void restore_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("spaceFlags");
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<int>("offline"); // -1 unset
        QTest::addColumn<bool>("exportSpace");
        QTest::addColumn<bool>("withBackup");
        QTest::addColumn<quint64>("pitID");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("parent"); // "root", "spaces"
        const int active = CSpace::P_ACTIVE;
        const int archived = CSpace::P_ARCHIVED;
        const int normal = CSpace::M_Normal;
        QTest::newRow("active keeps flags") << active << 0x5 << false << false << -1 << false << false << quint64(0)
                                            << 0x5 << normal << "root";
        QTest::newRow("active offline off") << active << 0x1 << false << false << 0 << false << false << quint64(0)
                                            << 0 << normal << "root";
        QTest::newRow("archived takes join mode") << archived << 0x2 << false << false << -1 << false << false
                                                  << quint64(0) << 0x1 << normal << "spaces";
        QTest::newRow("user left archive") << int(CSpace::P_USER_LEFT_ARCHIVE) << 0x0 << false << false << -1
                                           << false << false << quint64(0) << 0x1 << normal << "spaces";
        QTest::newRow("virtual without mount") << active << 0x100 << false << false << -1 << false << false
                                               << quint64(0) << 0x1 << normal << "spaces";
        QTest::newRow("virtual without mount portal") << active << 0x100 << true << false << -1 << false << false
                                                      << quint64(0) << 0 << normal << "spaces";
        QTest::newRow("virtual export") << active << 0x100 << false << false << -1 << true << false << quint64(0)
                                        << 0 << normal << "spaces";
        QTest::newRow("virtual with backup") << active << 0x101 << false << false << -1 << false << true
                                             << quint64(0) << 0x1 << normal << "spaces";
        QTest::newRow("point in time") << active << 0x1 << false << false << -1 << false << false << quint64(77)
                                       << 0x1 << int(CSpace::M_PointInTimeRecovery) << "root";
        QTest::newRow("inbox") << active << 0x1 << false << true << 1 << false << false << quint64(0) << 0 << normal
                               << "root";
        QTest::newRow("portal keeps web access on") << active << 0x4 << true << false << -1 << false << false
                                                    << quint64(0) << 0x4 << normal << "root";
        QTest::newRow("portal archived keeps web access off") << archived << 0x8 << true << false << -1 << false
                                                              << false << quint64(0) << 0x8 << normal << "spaces";
        QTest::newRow("client archived drops web access") << archived << 0x4 << false << false << -1 << false
                                                          << false << quint64(0) << 0x1 << normal << "spaces";
    }

    void restore()
    {
        QFETCH(int, phase);
        QFETCH(int, spaceFlags);
        QFETCH(bool, webportal);
        QFETCH(bool, inbox);
        QFETCH(int, offline);
        QFETCH(bool, exportSpace);
        QFETCH(bool, withBackup);
        QFETCH(quint64, pitID);
        QFETCH(int, flags);
        QFETCH(int, mode);
        QFETCH(QString, parent);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Known");
        options.phase = CSpace::Phase(phase);
        options.flags = Flags(spaceFlags);
        options.root = m_Fixture->homePath().append(CPath(QStringLiteral("Elsewhere/Known")));
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        setAgent(webportal);
        setInbox(inbox);
        const CPath backup = m_Fixture->homePath().append(CPath(QStringLiteral("Backup")));
        CreateSpaceData data;
        data.init(space, QString(), CPath(), withBackup ? backup : CPath(),
            offline < 0 ? COptional<bool>() : COptional<bool>(offline == 1), COptional<bool>(), false, pitID,
            exportSpace);
        QCOMPARE(data.kind, unsigned(CreateSpaceData::K_Restore));
        QCOMPARE(data.spaceID, space->getSpaceID());
        QCOMPARE(int(data.spaceFlags), flags);
        QCOMPARE(int(data.mode), mode);
        QCOMPARE(data.spaceName, QStringLiteral("Known"));
        QCOMPARE(data.parentPath,
            parent == QLatin1String("root") ? options.root.parent() : m_Fixture->spacesPath());
        QCOMPARE(data.pointInTimeRecoverySnapshotID, pitID);
        QCOMPARE(data.exportSpace, exportSpace);
        QCOMPARE(data.backupSpaceRoot, withBackup ? backup : CPath());
        QVERIFY(!data.discardLocalFolder);
        QVERIFY(!data.fullRestore);
        QVERIFY(!data.forceCreateSnapshot);
    }

    void restoreOptions()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Known"));
        QVERIFY(space);
        CSpaceTestAccess::data(*space).m_PointInTimeSnapshotID = 42;
        const CPath chosen = m_Fixture->homePath().append(CPath(QStringLiteral("Chosen")));

        QVERIFY(settings()->setSetting(CSetting::ENABLE_CREATE_SNAPSHOT, true));
        CreateSpaceData full;
        full.init(space, QStringLiteral("Renamed"), chosen, CPath(), COptional<bool>(), COptional<bool>(), true, 0,
            false);
        QVERIFY(full.discardLocalFolder);
        QVERIFY(full.fullRestore);
        QVERIFY(full.forceCreateSnapshot);
        QCOMPARE(full.spaceName, QStringLiteral("Renamed"));
        QCOMPARE(full.parentPath, chosen);

        QVERIFY(settings()->setSetting(CSetting::ENABLE_CREATE_SNAPSHOT, false));
        CreateSpaceData noSnapshot;
        noSnapshot.init(space, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>(), true, 0, false);
        QVERIFY(noSnapshot.fullRestore);
        QVERIFY(!noSnapshot.forceCreateSnapshot);
    }

    void restoreNull()
    {
        CLogCapture log;
        CreateSpaceData data;
        data.init(QSharedPointer<CSpace>(), QStringLiteral("x"), CPath(), CPath(), COptional<bool>(true),
            COptional<bool>(), true, 5, true);
        QCOMPARE(log.assertConditions(), QStringList({"!space.isNull()"}));
        QCOMPARE(data.kind, unsigned(CreateSpaceData::K_NewSpace));
        QVERIFY(!data.fullRestore);
        QCOMPARE(data.pointInTimeRecoverySnapshotID, quint64(0));
    }

    // ---- Database forms --------------------------------------------------------

    void encryptedUrlAndKey()
    {
        CreateSpaceData data = newSpace();
        data.spaceURL.setEncodedUrl("km2://4711:secret@127.0.0.1:8080/space?restore=3");
        QByteArray url;
        QByteArray key;
        QVERIFY(data.getEncryptedSpaceUrlAndKey(url, key));
        QVERIFY(!url.contains("secret"));
        QVERIFY(!key.contains(data.spaceKey.toLatin1()));
        QByteArray plainUrl;
        QByteArray plainKey;
        QVERIFY(CSpace::decryptDatabaseField(url, plainUrl));
        QVERIFY(CSpace::decryptDatabaseField(key, plainKey));
        QCOMPARE(QString::fromUtf8(plainUrl), QStringLiteral("km2://4711:secret@127.0.0.1:8080/space?restore=3"));
        QCOMPARE(QString::fromLatin1(plainKey), data.spaceKey);
    }

    void encryptedUrlAndKeyFailure()
    {
        CreateSpaceData data = newSpace();
        data.spaceURL.setEncodedUrl("km2://4711:secret@127.0.0.1:8080/space");
        // The local crypter gives up once the agent stops.
        CTask::setApplicationState(CTask::AppStateStopping);
        QByteArray url;
        QByteArray key;
        CLogCapture log;
        const bool ok = data.getEncryptedSpaceUrlAndKey(url, key);
        CTask::setApplicationState(CTask::AppStateRunning);
        QVERIFY(!ok);
        // The secrets never reach the log.
        for (const QString &text : log.texts()) {
            QVERIFY(!text.contains(QLatin1String("secret")));
            QVERIFY(!text.contains(data.spaceKey));
        }
    }
};

KM_TEST_MAIN(TestCreateSpaceData)
#include "tst_createspacedata.moc"
