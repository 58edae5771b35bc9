#include <time.h>

#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "cryptography/SAES.h"
#include "support/InvitationTestUtil.h"
#include "support/TestMain.h"

namespace {

using InvitationElements = InvitationTestUtil::Elements;

const char kInvitationUrl[] = "km2://5001:pw@127.0.0.1:8080/space";
const char kInvitationKey[] = "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=";

InvitationElements invitationFull(const QString &command, const QString &url, const QString &key,
    const QString &rights)
{
    return {{QStringLiteral("Command"), command}, {QStringLiteral("UserName"), QStringLiteral("carol")},
        {QStringLiteral("UserDisplayName"), QStringLiteral("Carol C.")},
        {QStringLiteral("RegServerName"), QStringLiteral("reg.example.org")},
        {QStringLiteral("GlobalSpaceID"), QStringLiteral("SPACEGID0001")},
        {QStringLiteral("SpaceName"), QStringLiteral("Plans & <Notes>")},
        {QStringLiteral("OriginalName"), QStringLiteral("Plans")}, {QStringLiteral("Comment"), QStringLiteral("hi")},
        {QStringLiteral("FileCount"), QStringLiteral("3")}, {QStringLiteral("FileSystemSize"), QStringLiteral("30")},
        {QStringLiteral("TotalFileCount"), QStringLiteral("5")}, {QStringLiteral("TotalSize"), QStringLiteral("50")},
        {QStringLiteral("InviteTime"), QStringLiteral("1600000000000")}, {QStringLiteral("SpaceURL"), url},
        {QStringLiteral("SpaceKey"), key}, {QStringLiteral("SpaceRights"), rights},
        {QStringLiteral("VersionCount"), QStringLiteral("12")},
        {QStringLiteral("OwnerRegUserName"), QStringLiteral("olga")},
        {QStringLiteral("OwnerRegServerName"), QStringLiteral("reg2.example.org")},
        {QStringLiteral("LogPageSize"), QStringLiteral("300")},
        {QStringLiteral("CreationTime"), QStringLiteral("1500000000000")},
        {QStringLiteral("GlobalServerID"), QStringLiteral("SERVERGID")},
        {QStringLiteral("CreatorUserName"), QStringLiteral("cesar")},
        {QStringLiteral("CreatorRegServer"), QStringLiteral("reg3.example.org")},
        {QStringLiteral("ServerFlags"), QStringLiteral("6")}};
}

InvitationElements invitationWithout(const InvitationElements &elements, const QString &tag)
{
    InvitationElements result;
    for (const auto &element : elements) {
        if (element.first != tag)
            result << element;
    }
    return result;
}

QString invitationPlainDocument()
{
    return InvitationTestUtil::document(invitationFull(QStringLiteral("100"), QLatin1String(kInvitationUrl),
        QLatin1String(kInvitationKey), QStringLiteral("1345")));
}

} // namespace

class TestInvitation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Local time three hours ahead of UTC, all year, so that the two
        // time getters differ.
        qputenv("TZ", "XYZ-3");
        tzset();
        CSAES::aes_sead_openssl(0);
    }

    void newInvitation()
    {
        const CInvitation invitation;
        QCOMPARE(invitation.getID(), 0u);
        QCOMPARE(invitation.getServerMessageID(), 0u);
        QCOMPARE(invitation.getType(), 0);
        QCOMPARE(invitation.getFlags(), CInvitation::InvitationFlags());
        QCOMPARE(invitation.getDefaultJoinMode(), -1);
        QCOMPARE(invitation.getDataRetentionType(), 0);
        QCOMPARE(invitation.getDataRetentionPeriod(), 0u);
        QVERIFY(invitation.getInvitationText().isEmpty());
        QVERIFY(invitation.getSpaceUrlText().isNull());
        QCOMPARE(invitation.getLogPageSize(), 2000);
        QCOMPARE(invitation.getVersionCount(), 0xFFFFFFFFu);
        QVERIFY(!invitation.isSettingsChecked());
    }

    void readsEveryValue()
    {
        CInvitation invitation;
        QVERIFY(invitation.setInvitationDetails(invitationPlainDocument()));
        QCOMPARE(invitation.getInvitationText(), invitationPlainDocument());
        QCOMPARE(invitation.getType(), int(CInvitation::INV_TYPE_INVITE));
        QCOMPARE(invitation.getSpaceUrlText(), QLatin1String(kInvitationUrl));
        QCOMPARE(invitation.getSpaceKeyText(), QLatin1String(kInvitationKey));
        QCOMPARE(invitation.getRightsText(), QStringLiteral("1345"));
        QCOMPARE(invitation.getInvitor(), QStringLiteral("carol"));
        QCOMPARE(invitation.getInvitorDisplayName(), QStringLiteral("Carol C."));
        QCOMPARE(invitation.getRegServerName(), QStringLiteral("reg.example.org"));
        QCOMPARE(invitation.getSpaceGlobalID(), QByteArray("SPACEGID0001"));
        QCOMPARE(invitation.getSpaceName(), QStringLiteral("Plans & <Notes>"));
        QCOMPARE(invitation.getSpaceOrigName(), QStringLiteral("Plans"));
        QCOMPARE(invitation.getComment(), QStringLiteral("hi"));
        QCOMPARE(invitation.getFileCount(), quint64(5));
        QCOMPARE(invitation.getSize(), quint64(50));
        QCOMPARE(invitation.getOwnerName(), QStringLiteral("olga"));
        QCOMPARE(invitation.getVersionCount(), 12u);
        QCOMPARE(invitation.getLogPageSize(), 300);
        QCOMPARE(invitation.getServerFlags(), 6u);
        QCOMPARE(invitation.getGlobalServerID(), QByteArray("SERVERGID"));
        QCOMPARE(invitation.getCreatorUserName(), QStringLiteral("cesar"));
        QCOMPARE(invitation.getCreatorRegServer(), QStringLiteral("reg3.example.org"));

        const QDateTime invited = invitation.getInvitationTime();
        QCOMPARE(invited.timeSpec(), Qt::LocalTime);
        QCOMPARE(invited.toMSecsSinceEpoch(), qint64(1600000000000));
        const QDateTime created = invitation.getCreationTime();
        QCOMPARE(created.timeSpec(), Qt::UTC);
        QCOMPARE(created.toMSecsSinceEpoch(), qint64(1500000000000));
        QCOMPARE(created.time().hour(), 2);
        QCOMPARE(invited.toUTC().time().hour(), 12);
        QCOMPARE(invited.time().hour(), 15);
    }

    void refusalsKeepThePreviousInvitation_data()
    {
        QTest::addColumn<QString>("document");

        const InvitationElements other = invitationFull(QStringLiteral("100"), QStringLiteral("km2://9:x@127.0.0.1/o"),
            QStringLiteral("b3RoZXI="), QStringLiteral("1"));
        QTest::newRow("not XML") << QStringLiteral("<document><Command>100</Command>");
        QTest::newRow("plain text") << QStringLiteral("Command 100");
        for (const char *tag : {"Command", "SpaceURL", "SpaceKey", "SpaceRights"}) {
            QTest::newRow(qPrintable(QStringLiteral("no %1").arg(QLatin1String(tag))))
                << InvitationTestUtil::document(invitationWithout(other, QLatin1String(tag)));
        }
    }

    void refusalsKeepThePreviousInvitation()
    {
        QFETCH(QString, document);

        CInvitation invitation;
        QVERIFY(invitation.setInvitationDetails(invitationPlainDocument()));
        QVERIFY(!invitation.setInvitationDetails(document));
        QCOMPARE(invitation.getInvitationText(), invitationPlainDocument());
        QCOMPARE(invitation.getType(), int(CInvitation::INV_TYPE_INVITE));
        QCOMPARE(invitation.getSpaceUrlText(), QLatin1String(kInvitationUrl));
        QCOMPARE(invitation.getSpaceKeyText(), QLatin1String(kInvitationKey));
        QCOMPARE(invitation.getRightsText(), QStringLiteral("1345"));
        QCOMPARE(invitation.getSpaceName(), QStringLiteral("Plans & <Notes>"));
        QCOMPARE(invitation.getInvitor(), QStringLiteral("carol"));
    }

    void emptyCommandAndTexts()
    {
        CInvitation invitation;
        QVERIFY(invitation.setInvitationDetails(InvitationTestUtil::document({{QStringLiteral("Command"), QString()},
            {QStringLiteral("SpaceURL"), QString()}, {QStringLiteral("SpaceKey"), QString()},
            {QStringLiteral("SpaceRights"), QStringLiteral("x")}})));
        QCOMPARE(invitation.getType(), 0);
        QVERIFY(invitation.getSpaceUrlText().isEmpty());
        QCOMPARE(invitation.getRightsText(), QStringLiteral("x"));
    }

    void plainInvitationOpensWithAnyPassword()
    {
        CInvitation invitation;
        QVERIFY(invitation.setInvitationDetails(invitationPlainDocument()));
        QVERIFY(invitation.decryptMessage(QStringLiteral("whatever")));
        QVERIFY(invitation.decryptMessage(QString()));
        QCOMPARE(invitation.getType(), int(CInvitation::INV_TYPE_INVITE));
        QCOMPARE(invitation.getSpaceUrlText(), QLatin1String(kInvitationUrl));
        QCOMPARE(invitation.getSpaceKeyText(), QLatin1String(kInvitationKey));
    }

    void protectedInvitation_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("opens");

        QTest::newRow("right password") << "Open Sesame" << true;
        QTest::newRow("other case") << "open sesame" << false;
        QTest::newRow("empty") << "" << false;
    }

    void protectedInvitation()
    {
        QFETCH(QString, password);
        QFETCH(bool, opens);

        const QString url = InvitationTestUtil::encryptHex(QStringLiteral("Open Sesame"), QLatin1String(kInvitationUrl));
        const QString key = InvitationTestUtil::encryptHex(QStringLiteral("Open Sesame"), QLatin1String(kInvitationKey));
        const QString rights = InvitationTestUtil::encryptHex(QStringLiteral("Open Sesame"), QStringLiteral("1345"));
        QVERIFY(!url.isEmpty() && !key.isEmpty() && !rights.isEmpty());
        const QString document = InvitationTestUtil::document(invitationFull(QStringLiteral("101"), url, key, rights));

        CInvitation invitation;
        QVERIFY(invitation.setInvitationDetails(document));
        QCOMPARE(invitation.getType(), int(CInvitation::INV_TYPE_PASSWORD));
        QCOMPARE(invitation.getSpaceUrlText(), url);

        QCOMPARE(invitation.decryptMessage(password), opens);
        if (opens) {
            QCOMPARE(invitation.getType(), int(CInvitation::INV_TYPE_INVITE));
            QCOMPARE(invitation.getSpaceUrlText(), QLatin1String(kInvitationUrl));
            QCOMPARE(invitation.getSpaceKeyText(), QLatin1String(kInvitationKey));
            QCOMPARE(invitation.getRightsText(), QStringLiteral("1345"));
            // Opened once: a second call has nothing to do.
            QVERIFY(invitation.decryptMessage(QStringLiteral("wrong")));
        } else {
            QCOMPARE(invitation.getType(), int(CInvitation::INV_TYPE_PASSWORD));
            QCOMPARE(invitation.getSpaceUrlText(), url);
            QCOMPARE(invitation.getSpaceKeyText(), key);
            QCOMPARE(invitation.getRightsText(), rights);
        }
        // The document keeps its encrypted elements either way.
        QCOMPARE(invitation.getInvitationText(), document);
        QVERIFY(invitation.getInvitationText().contains(url));
        QCOMPARE(invitation.getSpaceName(), QStringLiteral("Plans & <Notes>"));
    }

    void onlyAllThreeOpen()
    {
        // The rights were encrypted under another password: nothing changes.
        const QString url = InvitationTestUtil::encryptHex(QStringLiteral("pw"), QLatin1String(kInvitationUrl));
        const QString key = InvitationTestUtil::encryptHex(QStringLiteral("pw"), QLatin1String(kInvitationKey));
        const QString rights = InvitationTestUtil::encryptHex(QStringLiteral("other"), QStringLiteral("1345"));
        CInvitation invitation;
        QVERIFY(invitation.setInvitationDetails(
            InvitationTestUtil::document(invitationFull(QStringLiteral("101"), url, key, rights))));
        QVERIFY(!invitation.decryptMessage(QStringLiteral("pw")));
        QCOMPARE(invitation.getType(), int(CInvitation::INV_TYPE_PASSWORD));
        QCOMPARE(invitation.getSpaceUrlText(), url);
        QCOMPARE(invitation.getSpaceKeyText(), key);
        QCOMPARE(invitation.getRightsText(), rights);
    }

    void defaults_data()
    {
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QStringList>("changed"); // tag=text pairs

        QTest::newRow("no optional element") << QStringList{QStringLiteral("UserDisplayName"),
            QStringLiteral("FileCount"), QStringLiteral("FileSystemSize"), QStringLiteral("TotalFileCount"),
            QStringLiteral("TotalSize"), QStringLiteral("InviteTime"), QStringLiteral("CreationTime"),
            QStringLiteral("LogPageSize"), QStringLiteral("VersionCount"), QStringLiteral("ServerFlags")}
                                             << QStringList();
        QTest::newRow("older counts only")
            << QStringList{QStringLiteral("TotalFileCount"), QStringLiteral("TotalSize")} << QStringList();
        QTest::newRow("zero times, text counts") << QStringList()
                                                 << QStringList{QStringLiteral("InviteTime=0"),
                                                        QStringLiteral("CreationTime=0"),
                                                        QStringLiteral("TotalFileCount=many"),
                                                        QStringLiteral("LogPageSize=big")};
    }

    void defaults()
    {
        QFETCH(QStringList, removed);
        QFETCH(QStringList, changed);

        InvitationElements elements = invitationFull(QStringLiteral("100"), QLatin1String(kInvitationUrl),
            QLatin1String(kInvitationKey), QStringLiteral("1345"));
        for (const QString &tag : removed)
            elements = invitationWithout(elements, tag);
        for (const QString &pair : changed) {
            const QString tag = pair.section(QLatin1Char('='), 0, 0);
            for (auto &element : elements) {
                if (element.first == tag)
                    element.second = pair.section(QLatin1Char('='), 1);
            }
        }
        CInvitation invitation;
        QVERIFY(invitation.setInvitationDetails(InvitationTestUtil::document(elements)));
        const QString tag = QTest::currentDataTag();
        if (tag == QLatin1String("no optional element")) {
            QCOMPARE(invitation.getInvitorDisplayName(), QStringLiteral("carol"));
            QCOMPARE(invitation.getFileCount(), quint64(0));
            QCOMPARE(invitation.getSize(), quint64(0));
            QVERIFY(!invitation.getInvitationTime().isValid());
            QVERIFY(!invitation.getCreationTime().isValid());
            QCOMPARE(invitation.getLogPageSize(), 2000);
            QCOMPARE(invitation.getVersionCount(), 0xFFFFFFFFu);
            QCOMPARE(qint32(invitation.getVersionCount()), -1);
            QCOMPARE(invitation.getServerFlags(), 0u);
        } else if (tag == QLatin1String("older counts only")) {
            QCOMPARE(invitation.getFileCount(), quint64(3));
            QCOMPARE(invitation.getSize(), quint64(30));
        } else {
            QVERIFY(!invitation.getInvitationTime().isValid());
            QVERIFY(!invitation.getCreationTime().isValid());
            // A present element that is no number reads as 0, without falling back.
            QCOMPARE(invitation.getFileCount(), quint64(0));
            QCOMPARE(invitation.getLogPageSize(), 0);
        }
    }

    void copiesReadTheirOwnDocument()
    {
        CInvitation invitation;
        QVERIFY(invitation.setInvitationDetails(invitationPlainDocument()));
        invitation.setID(4);
        invitation.setFlags(CInvitation::IF_Read);
        const CInvitation copy(invitation);
        QVERIFY(invitation.setInvitationDetails(InvitationTestUtil::document(invitationFull(QStringLiteral("100"),
            QStringLiteral("km2://1:y@127.0.0.1/z"), QStringLiteral("eQ=="), QStringLiteral("2")))));
        QCOMPARE(copy.getID(), 4u);
        QCOMPARE(copy.getFlags(), CInvitation::InvitationFlags(CInvitation::IF_Read));
        QCOMPARE(copy.getSpaceUrlText(), QLatin1String(kInvitationUrl));
        QCOMPARE(copy.getInvitationText(), invitationPlainDocument());
        QCOMPARE(copy.getSpaceName(), QStringLiteral("Plans & <Notes>"));
        QCOMPARE(invitation.getSpaceUrlText(), QStringLiteral("km2://1:y@127.0.0.1/z"));
    }
};

KM_TEST_MAIN(TestInvitation)
#include "tst_invitation.moc"
