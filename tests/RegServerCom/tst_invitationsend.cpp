/*
 * Drives the agent's invitation code from document to delivery and compares the outcome with what
 * a registration server double has received. One double runs for the whole run; before each test
 * it is reset and given the agent's device again, and a new fixture supplies user, database and
 * Spaces. Tests build a document with prepareInvitationMessages, send at once with sendInvitation,
 * or go through the queue: addInvitationJob writes a row to tbl_regservermessage,
 * getCurrentInvitationJob reads it back, send delivers it and invitationJobDone closes it. Results
 * are read from the double's journal and device queues and from the tables. The free functions
 * take documents apart without the agent's reader, so an error shared by writer and reader still
 * shows.
 */
#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFile.h"
#include "RegServerCom/ChangeServerMessage.h"
#include "RegServerCom/Invitation.h"
#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "RegServerCom/RejectMessage.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "db/DBLogType.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/RegServerDouble.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// The same name serves as section of the server list, as part of the key IDs and as the invitee's
// server in invitation(). The look-ups meet only while all of these agree.
const char *const s_InvitationSendServer = "reg.example";
// Given both to the agent and to device 42 at the double, so the two sides agree on it.
const char *const s_InvitationSendAuthCode = "auth-invitationsend-42";

// The elements of an invitation document's body, in order, read without
// the agent's own parser: the lines split at the written-out line breaks,
// the body line turned from hex into XML.
QList<QPair<QString, QString>> invitationSendElements(const QString &document)
{
    // Stays empty when the frame or the XML is not as expected. inviteUserWithTwoDevices relies on
    // this: text decrypted with the wrong key has to come out as no elements at all.
    QList<QPair<QString, QString>> elements;
    // The separator is four written characters, a backslash with r and a backslash with n, not a
    // carriage return and line feed. Five lines each end with it, so the split gives six parts,
    // the last one empty.
    const QStringList lines = document.split(QStringLiteral("\\r\\n"));
    if (lines.size() != 6 || lines.at(0) != QLatin1String("-----BEGIN INVITATION DOCUMENT-----")
        || lines.at(1) != QLatin1String("Version: 1.0") || !lines.at(2).isEmpty()
        || lines.at(4) != QLatin1String("-----END INVITATION DOCUMENT-----") || !lines.at(5).isEmpty())
        return elements;
    // The fourth part holds the whole body as hex of its UTF-8 bytes; "3c436f" at its start, for
    // example, is "<Co".
    const QByteArray body = QByteArray::fromHex(lines.at(3).toLatin1());
    // The body is a row of sibling elements, and XML allows a single root, so a throwaway <r> is
    // put around it before parsing.
    QDomDocument dom;
    if (!dom.setContent(QByteArray("<r>") + body + "</r>"))
        return elements;
    // text() gives the value with its entities resolved, so tests compare with the original
    // wording, such as "Hello & welcome".
    for (QDomElement e = dom.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        elements.append(qMakePair(e.tagName(), e.text()));
    return elements;
}

// The body of a document as the receiving side reads it, in one root.
QString invitationSendBody(const QString &document)
{
    // Checks less than invitationSendElements: it needs the body line to exist and leaves judging
    // the content to CInvitation::setInvitationDetails.
    const QStringList lines = document.split(QStringLiteral("\\r\\n"));
    if (lines.size() < 4)
        return QString();
    // setInvitationDetails gets this text with <Invitation> as root, where the other helper uses a
    // root of its own.
    return QStringLiteral("<Invitation>") + QString::fromUtf8(QByteArray::fromHex(lines.at(3).toLatin1()))
        + QStringLiteral("</Invitation>");
}

// Returns the first element of that name. An absent element gives "<missing>" and an empty one
// gives an empty string, so a test can tell the two apart.
QString invitationSendValue(const QList<QPair<QString, QString>> &elements, const QString &name)
{
    for (const auto &element : elements) {
        if (element.first == name)
            return element.second;
    }
    return QStringLiteral("<missing>");
}

// Reverses the protection of a single value: hex to bytes, then decryption with the invitation's
// password. A failure comes back as a text that no expected value equals, so the comparison in the
// test fails and prints it.
QString invitationSendDecrypt(const QString &hex, const QString &password)
{
    CStaticPasswordCrypter crypter(password);
    QByteArray plain;
    if (!crypter.decrypt([] { return true; }, QByteArray::fromHex(hex.toLatin1()), plain))
        return QStringLiteral("<undecryptable>");
    return QString::fromUtf8(plain);
}

// Handed as callback to the key import and decryption calls. It answers true each time, so no test
// stops such a call half way.
bool invitationSendGoOn()
{
    return true;
}

// Counts the whole queue table. Refusals lie in the same table as invitations and are counted too.
int invitationSendRows()
{
    return CDBFixture::count(QStringLiteral("tbl_regservermessage"));
}

} // namespace

// Tests share the kernel's objects and the double, so what one of them changes has to be put back
// in init() or cleanup(). The slots with the ending _data supply the rows for the test of the same
// name.
class TestInvitationSend : public QObject
{
    Q_OBJECT

private:
    // Becomes HOME for the process in initTestCase. As a member it lasts as long as the test
    // object and removes the folder at its end.
    QTemporaryDir m_Home;
    // Held by pointer so that init() can build a new one for each test and killedWhileQueueing can
    // give it up early.
    std::unique_ptr<CSpaceFixture> m_Fix;
    // Started once in initTestCase and reset before each test, which spares a start per test.
    CRegServerDouble m_Reg;

    CRegServer *regServer() const { return CKernel::sRegServer(); }

    // The double as "reg.example" in the server list, its key installed,
    // and this device known there as device 42 of the own server.
    void setUpRegServer()
    {
        // The reset comes before the keys are read and the device is added, so both belong to the
        // state the test then works with. A failing QVERIFY in a helper leaves just the helper;
        // the test is marked as failed, but its caller runs on.
        QVERIFY2(m_Reg.reset(), qPrintable(m_Reg.lastError()));
        const QString server = QLatin1String(s_InvitationSendServer);
        // Builds the server list in memory: one section named after the server, holding the
        // address at which the double listens.
        CIniFile list(("[" + server + "]\nreg-server-url=" + m_Reg.baseUrl() + "\n").toUtf8(),
            CPath(QStringLiteral("[Reg Server List]")), true, false);
        QVERIFY(regServer()->loadRegServerListFromIniFile(list, server, true));
        regServer()->setSentPublicKey(server, true);
        regServer()->setAuthenticationCode(QLatin1String(s_InvitationSendAuthCode));
        HVPG hvpg;
        // Both public keys of the double go in under the one ID "regserver::reg.example".
        const QString serverKeyID = QStringLiteral("regserver::") + server;
        QVERIFY(hvpg.importKey(&invitationSendGoOn, serverKeyID, m_Reg.publicKey().toUtf8()));
        QVERIFY(hvpg.importKey(&invitationSendGoOn, serverKeyID, m_Reg.publicKey2().toUtf8()));
        QString publicKey;
        QString publicKey2;
        // Makes the agent's own key pairs as "42::<own server>". The number has to equal the
        // device ID set in initTestCase and the id given to the double below.
        QVERIFY(CRegRequestFixture::makeKey(
            QStringLiteral("42::") + regServer()->getRegServerName(), publicKey, publicKey2));
        // The home server is the agent's own and not reg.example, so the double sees the caller as
        // a device of another server.
        QVERIFY2(m_Reg.addDevice({{"id", 42}, {"home", regServer()->getRegServerName()},
                     {"authcode", QLatin1String(s_InvitationSendAuthCode)}, {"publickey", publicKey},
                     {"publickey2", publicKey2}}),
            qPrintable(m_Reg.lastError()));
        // Drops the calls made while setting up, so commands() lists what the test itself causes.
        QVERIFY(m_Reg.clearJournal());
    }

    // A user of the double with devices whose key pairs the agent's store
    // holds under "<id>::reg.example".
    void addRemoteUser(const QString &name, const QList<quint64> &devices, const QString &rver = QString())
    {
        QVERIFY(m_Reg.addUser({{"name", name}, {"rver", rver}, {"email", name + "@example.org"}}));
        for (quint64 id : devices) {
            QString key;
            QString key2;
            // makeKey leaves the pair in the agent's store and returns the public halves, which go
            // to the double. The test can therefore decrypt what was sent to a device, under an ID
            // such as "501::reg.example".
            QVERIFY(CRegRequestFixture::makeKey(
                QStringLiteral("%1::%2").arg(id).arg(QLatin1String(s_InvitationSendServer)), key, key2));
            QVERIFY(m_Reg.addDevice(id, name, key, key2));
        }
        QVERIFY(m_Reg.clearJournal());
    }

    // Commands in journal order, limited to calls of service.htm. Tests compare the whole list, so
    // an extra, absent or swapped call fails them.
    QStringList commands()
    {
        QStringList found;
        for (const QVariant &entry : m_Reg.journal()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("page")).toString() == QLatin1String("service.htm"))
                found.append(map.value(QStringLiteral("command")).toString());
        }
        return found;
    }

    // Reads the messages the double keeps for a device. A device without a queue gives an empty
    // list, because each step of the look-up yields an empty value for a missing key.
    QVariantList queueOf(quint64 device)
    {
        return m_Reg.state().value(QStringLiteral("queues")).toMap().value(QString::number(device)).toList();
    }

    // Sets the markup the double replies with to the given command. ok starts as false, so a
    // control call that does not report success fails the test.
    void script(const QString &command, const QString &markup)
    {
        bool ok = false;
        m_Reg.control(
            QStringLiteral("reply"), {{QStringLiteral("command"), command}, {QStringLiteral("markup"), markup}}, &ok);
        QVERIFY(ok);
    }

    // Builds a message that is neither queued nor sent. Tests change single fields afterwards,
    // such as password, own invitation or new Space, so a test names just what matters to it.
    QSharedPointer<CInvitationMessage> invitation(quint32 spaceID, const QString &userName, const QString &email)
    {
        QSharedPointer<CInvitationMessage> message(new CInvitationMessage(spaceID, 0));
        message->invUserName = userName;
        message->invUserEMail = email;
        // An invitee known by e-mail address alone has no server; a user name brings the server
        // with it. emailInviteeWithPasswordIsForwardedProtected sets the server by hand for this
        // reason.
        message->invRegServerName = userName.isEmpty() ? QString() : QLatin1String(s_InvitationSendServer);
        // 0x541 is 1345 in decimal, the form in which the rights appear in the document.
        message->invUserRights = CRightMap::ERightFlags(0x541);
        message->invRegisteredDevices = true;
        message->invMessage = QStringLiteral("Join us");
        message->invInviteTime = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        return message;
    }

    QSharedPointer<CSpace> addSpace(const QString &name = QStringLiteral("Docs"))
    {
        const QSharedPointer<CSpace> space = m_Fix->addSpace(name);
        return space;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Set ahead of the kernel calls below, so code that asks for the home folder from then on
        // gets the temporary one.
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        // Has to equal the device that setUpRegServer registers at the double.
        CKernel::sRegServer()->setRegServerDeviceID(42);
        CSAES::aes_sead_openssl(0);
        CTask::setApplicationState(CTask::AppStateRunning);
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        QVERIFY2(m_Reg.start(QLatin1String(s_InvitationSendServer)), qPrintable(m_Reg.lastError()));
    }

    void cleanupTestCase() { m_Reg.stop(); }

    void init()
    {
        // The fixture comes before setUpRegServer, which imports and makes keys and needs the
        // agent's environment to be in place. isValid() stops the test early if building it
        // failed.
        m_Fix.reset(new CSpaceFixture);
        QVERIFY(m_Fix->isValid());
        setUpRegServer();
        // Set before each test because forwardingOffGivesNoDevice switches it off.
        CKernel::sSettings()->setSetting(CSetting::ALLOW_STORE_FORWARD_INVITATIONS, true);
        // The result is dropped on purpose: calls noted up to here must not turn up when
        // rejectQueuesRefusal takes the list.
        regServer()->takeCallsForTesting();
    }

    // Runs after a failed test as well. Without the first line, a failure in
    // failedEncryptionSendsNothing would leave encryption switched to failing for the tests after
    // it. The fixture may already be gone here, and resetting an empty pointer does nothing.
    void cleanup()
    {
        CRegServer::setInvitationEncryptionFailsForTesting(false);
        m_Fix.reset();
    }

    // ---- The document -------------------------------------------------------

    void goldenDocument()
    {
        // Starts with text in the output, so the comparison also shows that the function replaces
        // the content and does not append to it.
        QString document = QStringLiteral("left over");
        regServer()->createInvitationDocument(QStringLiteral("<Command>103</Command>"), document);
        QCOMPARE(document,
            QStringLiteral("-----BEGIN INVITATION DOCUMENT-----\\r\\nVersion: 1.0\\r\\n\\r\\n"
                           "3c436f6d6d616e643e3130333c2f436f6d6d616e643e\\r\\n"
                           "-----END INVITATION DOCUMENT-----\\r\\n"));
        // Real line breaks must not occur anywhere in the document; they are written out as
        // characters. A switch to real ones would still look right in many viewers, hence these
        // two checks.
        QVERIFY(!document.contains(QLatin1Char('\r')));
        QVERIFY(!document.contains(QLatin1Char('\n')));
    }

    // The last row holds a letter that takes two bytes in UTF-8 and one in Latin-1, so a hash over
    // the wrong encoding would differ.
    void spaceHash_data()
    {
        QTest::addColumn<QString>("globalID");
        QTest::addColumn<QString>("name");
        QTest::newRow("A and b") << "A"
                                 << "b";
        QTest::newRow("e-mail") << "GLOBAL-1"
                                << "ann@example.org";
        QTest::newRow("non-ASCII") << "G"
                                   << QString::fromUtf8("J\xc3\xb6rg");
    }

    void spaceHash()
    {
        QFETCH(QString, globalID);
        QFETCH(QString, name);
        QString hash;
        // The hash is the MD5, in lower case hex, of global ID, underscore and name as UTF-8; the
        // first row hashes "A_b". Sender and double have to arrive at the same text, since
        // inviteUserWithTwoDevices compares it with the stored spacehash.
        CRegServer::getSpaceHash(globalID, name, hash);
        QCOMPARE(hash,
            QString::fromLatin1(
                QCryptographicHash::hash((globalID + "_" + name).toUtf8(), QCryptographicHash::Md5).toHex()));
        // A fixed result next to the computed one: it would still catch a change made to both the
        // function and the formula above.
        if (globalID == QLatin1String("A"))
            QCOMPARE(hash, QStringLiteral("fc16397554f321349e9aa21e28976137"));
    }

    // An empty password selects the plain form, any other text the protected one.
    void plainAndPasswordForms_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("plain") << QString();
        QTest::newRow("password") << QStringLiteral("Secret-Invite-7");
    }

    void plainAndPasswordForms()
    {
        QFETCH(QString, password);
        const QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QString document;
        // The time ends in 123 milliseconds, so a document that rounds to whole seconds would fail
        // the InviteTime check below.
        QVERIFY(regServer()->prepareInvitationMessages(space->getSpaceID(),
            QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC), password, QStringLiteral("Hello & welcome"),
            CRightMap::ERightFlags(0x541), false, document));
        const auto elements = invitationSendElements(document);
        QStringList names;
        for (const auto &element : elements)
            names << element.first;
        // Names and order are the same for both forms; a password changes values and the command
        // number, not the structure.
        QCOMPARE(names,
            (QStringList {"Command", "UserName", "UserDisplayName", "RegServerName", "GlobalSpaceID", "SpaceName",
                "OriginalName", "Comment", "FileCount", "FileSystemSize", "TotalFileCount", "TotalSize", "InviteTime",
                "SpaceURL", "SpaceKey", "SpaceRights", "VersionCount", "OwnerRegUserName", "OwnerRegServerName",
                "LogPageSize", "CreationTime", "GlobalServerID", "CreatorUserName", "CreatorRegServer",
                "ServerFlags"}));
        QCOMPARE(invitationSendValue(elements, "UserName"), m_Fix->userName());
        QCOMPARE(invitationSendValue(elements, "GlobalSpaceID"), QString::fromLatin1(space->getGlobalSpaceID()));
        // The ampersand has to be escaped in the XML. Left as it is, the body would not parse and
        // elements would be empty.
        QCOMPARE(invitationSendValue(elements, "Comment"), QStringLiteral("Hello & welcome"));
        QCOMPARE(invitationSendValue(elements, "InviteTime"), QStringLiteral("1700000000123"));
        QCOMPARE(invitationSendValue(elements, "OwnerRegUserName"), m_Fix->userName());
        QCOMPARE(invitationSendValue(elements, "CreatorUserName"), m_Fix->userName());
        const QString url = invitationSendValue(elements, "SpaceURL");
        const QString key = invitationSendValue(elements, "SpaceKey");
        const QString rights = invitationSendValue(elements, "SpaceRights");
        // The same document also goes through the agent's own reader, so writer and reader are
        // checked against each other besides the independent reading above.
        CInvitation received;
        QVERIFY(received.setInvitationDetails(invitationSendBody(document)));
        // Command 100 marks the plain form and 101 the protected one. In the plain form address,
        // key and rights stand in clear text, the rights in decimal: 0x541 is written as 1345.
        if (password.isEmpty()) {
            QCOMPARE(invitationSendValue(elements, "Command"), QStringLiteral("100"));
            QCOMPARE(url, space->getCompleteLogicalURL());
            QCOMPARE(key, space->getSpaceKeyAscii());
            QCOMPARE(rights, QStringLiteral("1345"));
            QCOMPARE(received.getType(), 100);
        } else {
            QCOMPARE(invitationSendValue(elements, "Command"), QStringLiteral("101"));
            // With a password, these three values turn into hex of encrypted bytes, while the
            // others, such as the comment, stay readable.
            for (const QString &value : {url, key, rights})
                QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]+$")).match(value).hasMatch(), qPrintable(value));
            QVERIFY(!key.contains(space->getSpaceKeyAscii()));
            QCOMPARE(invitationSendDecrypt(key, password), space->getSpaceKeyAscii());
            QCOMPARE(invitationSendDecrypt(url, password), space->getCompleteLogicalURL());
            QCOMPARE(invitationSendDecrypt(rights, password), QStringLiteral("1345"));
            QCOMPARE(received.getType(), 101);
            // The received invitation has to be decrypted before its texts can be compared; until
            // then it holds the encrypted values.
            QVERIFY(received.decryptMessage(password));
            QCOMPARE(received.getSpaceKeyText(), space->getSpaceKeyAscii());
            QCOMPARE(received.getSpaceUrlText(), space->getCompleteLogicalURL());
            QCOMPARE(received.getRightsText(), QStringLiteral("1345"));
        }
    }

    // Two files with one version each, of 100 and 23 bytes, have to give a count of 2 and a size
    // of 123, both in the plain and in the total fields.
    void totalsEqualFileCounts()
    {
        const QSharedPointer<CSpace> space = addSpace();
        const quint32 spaceID = space->getSpaceID();
        const unsigned int a = m_Fix->db().addFile(spaceID, QStringLiteral("/"), QStringLiteral("a.txt"));
        const unsigned int b = m_Fix->db().addFile(spaceID, QStringLiteral("/"), QStringLiteral("b.txt"));
        QVERIFY(a && b);
        QVERIFY(m_Fix->db().addVersion(spaceID, a, 1, {{"Size", 100}}));
        QVERIFY(m_Fix->db().addVersion(spaceID, b, 1, {{"Size", 23}}));
        QString document;
        QVERIFY(regServer()->prepareInvitationMessages(
            spaceID, QDateTime(), QString(), QString(), CRightMap::ERightFlags(1), false, document));
        auto elements = invitationSendElements(document);
        QCOMPARE(invitationSendValue(elements, "FileCount"), QStringLiteral("2"));
        QCOMPARE(invitationSendValue(elements, "TotalFileCount"), QStringLiteral("2"));
        QCOMPARE(invitationSendValue(elements, "FileSystemSize"), QStringLiteral("123"));
        QCOMPARE(invitationSendValue(elements, "TotalSize"), QStringLiteral("123"));
        // An invalid QDateTime is written as "0" and not as an empty element.
        QCOMPARE(invitationSendValue(elements, "InviteTime"), QStringLiteral("0"));

        // The counts cannot be read: all four are 0.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("ALTER TABLE tbl_version RENAME TO tbl_version_hidden")));
        // The result is kept and checked only after the table has its old name back. QVERIFY
        // leaves the function on failure, so a check at this point could leave the table renamed.
        const bool built = regServer()->prepareInvitationMessages(
            spaceID, QDateTime(), QString(), QString(), CRightMap::ERightFlags(1), false, document);
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("ALTER TABLE tbl_version_hidden RENAME TO tbl_version")));
        // Counts that cannot be read do not stop the invitation; the document is built all the
        // same.
        QVERIFY(built);
        elements = invitationSendElements(document);
        for (const char *name : {"FileCount", "TotalFileCount", "FileSystemSize", "TotalSize"})
            QCOMPARE(invitationSendValue(elements, QLatin1String(name)), QStringLiteral("0"));
    }

    void hiddenLocalName()
    {
        CSpaceFixture::SpaceOptions options;
        // The Space is called "Original" while its folder is "Renamed here". The local name
        // follows the folder, which gives the two names the test tells apart.
        options.name = QStringLiteral("Original");
        options.root = m_Fix->spacesPath();
        options.root.append(CPath(QStringLiteral("Renamed here")));
        const QSharedPointer<CSpace> space = m_Fix->addSpace(options);
        QVERIFY(space);
        QCOMPARE(space->getLocalName(), QStringLiteral("Renamed here"));
        // With hiding on, SpaceName carries the original name, so the invitee does not learn the
        // local one. OriginalName is the same in both passes.
        for (bool hide : {false, true}) {
            QString document;
            QVERIFY(regServer()->prepareInvitationMessages(
                space->getSpaceID(), QDateTime(), QString(), QString(), CRightMap::ERightFlags(1), hide, document));
            const auto elements = invitationSendElements(document);
            QCOMPARE(invitationSendValue(elements, "SpaceName"),
                hide ? QStringLiteral("Original") : QStringLiteral("Renamed here"));
            QCOMPARE(invitationSendValue(elements, "OriginalName"), QStringLiteral("Original"));
        }
    }

    void ownerWhoIsNoMember()
    {
        CSpaceFixture::SpaceOptions options;
        // Makes a Space whose owner is not the local user and is not found among its members.
        options.localOwner = false;
        const QSharedPointer<CSpace> space = m_Fix->addSpace(options);
        QVERIFY(space);
        QString document;
        QVERIFY(regServer()->prepareInvitationMessages(
            space->getSpaceID(), QDateTime(), QString(), QString(), CRightMap::ERightFlags(1), false, document));
        const auto elements = invitationSendElements(document);
        // With no owner to be found, the document names the inviting user and server as owner.
        QCOMPARE(invitationSendValue(elements, "OwnerRegUserName"), regServer()->getRegUserName());
        QCOMPARE(invitationSendValue(elements, "OwnerRegServerName"), regServer()->getRegServerName());
        // The creator is not replaced in this way: its elements are there but empty. An absent
        // element would read "<missing>" and fail the comparison.
        QCOMPARE(invitationSendValue(elements, "CreatorUserName"), QString());
        QCOMPARE(invitationSendValue(elements, "CreatorRegServer"), QString());
    }

    void missingSpace()
    {
        // No Space was added in this test, so the ID finds none and the call has to return false.
        QString document;
        QVERIFY(!regServer()->prepareInvitationMessages(
            4711, QDateTime(), QString(), QString(), CRightMap::ERightFlags(1), false, document));
    }

    // ---- Sending ------------------------------------------------------------------

    // Acceptance: two devices, one look-up and one message per device, each
    // readable only with its own key; the queue empty afterwards.
    void inviteUserWithTwoDevices()
    {
        // Both key pairs end up in the agent's store, so below a decryption with the other
        // device's key fails because of the key and not because the key is absent.
        addRemoteUser(QStringLiteral("bob"), {501, 502});
        const QSharedPointer<CSpace> space = addSpace();
        QSharedPointer<CInvitationMessage> message = invitation(space->getSpaceID(), QStringLiteral("bob"), QString());
        message->invUserEMail = QStringLiteral("bob@example.org");
        QVERIFY(regServer()->addInvitationJob(message, true));
        QCOMPARE(invitationSendRows(), 1);
        // The invitee is entered as a member of the Space while the job is being queued, before
        // anything is sent, and the message remembers the new user's ID.
        QVERIFY(message->invCreatedUserID != 0);
        QVERIFY(space->getUserByUserName(QStringLiteral("bob")));

        // Asks for the first job with an ID above 0, which is the head of the queue. Sending and
        // closing are two separate calls, and the row is expected to be gone after both.
        const QSharedPointer<CRegServerMessage> job = regServer()->getCurrentInvitationJob(0);
        QVERIFY(job);
        QVERIFY(job->send());
        regServer()->invitationJobDone(job->getMessageID());
        QCOMPARE(invitationSendRows(), 0);

        // One look-up returns both devices, each gets a message of its own, and the mail goes out
        // once per invitee, after the messages.
        QCOMPARE(commands(), (QStringList {"getdeviceid", "send", "send", "sendEmail"}));
        for (quint64 device : {501, 502}) {
            const QVariantList queue = queueOf(device);
            QCOMPARE(queue.size(), 1);
            const QVariantMap stored = queue.first().toMap();
            QCOMPARE(stored.value(QStringLiteral("mtype")).toString(), QStringLiteral("invite-user"));
            QString hash;
            // The hash is formed with the invitee's name, not the sender's.
            CRegServer::getSpaceHash(QString::fromLatin1(space->getGlobalSpaceID()), QStringLiteral("bob"), hash);
            QCOMPARE(stored.value(QStringLiteral("spacehash")).toString(), hash);
            const QString armour = stored.value(QStringLiteral("message")).toString();
            // Tries both keys on each stored message. The matching key yields a document with
            // command 100; the other yields nothing that passes as a document.
            for (quint64 key : {501, 502}) {
                HVPG hvpg;
                const QByteArray plain = hvpg.decrypt(&invitationSendGoOn, armour.toUtf8(),
                    QStringLiteral("%1::%2").arg(key).arg(QLatin1String(s_InvitationSendServer)),
                    HVPG::defaultKeyPassPhrase());
                const auto elements = invitationSendElements(QString::fromUtf8(plain));
                if (key == device)
                    QCOMPARE(invitationSendValue(elements, "Command"), QStringLiteral("100"));
                else
                    QVERIFY(elements.isEmpty());
            }
        }
        // The log gets one entry for the invitee and not one for each device.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("Type = %1").arg(int(CDBLogType::LT_InvitationSent))),
            1);
    }

    // Forwarding starts with 3.6.5. 3.7.0 and 4.0.0 have a smaller last or middle part than that,
    // so they fail if the parts are compared one by one without regard to rank. An empty version
    // counts as too old.
    void storeAndForwardByServerVersion_data()
    {
        QTest::addColumn<QString>("rver");
        QTest::addColumn<bool>("forwarded");
        QTest::newRow("3.6.4") << "3.6.4" << false;
        QTest::newRow("3.6.5") << "3.6.5" << true;
        QTest::newRow("3.7.0") << "3.7.0" << true;
        QTest::newRow("4.0.0") << "4.0.0" << true;
        QTest::newRow("empty") << "" << false;
    }

    void storeAndForwardByServerVersion()
    {
        QFETCH(QString, rver);
        QFETCH(bool, forwarded);
        addRemoteUser(QStringLiteral("dora"), {});
        const QSharedPointer<CSpace> space = addSpace();
        // The double answers the look-up with -12 and the version under test. An old server leaves
        // -12 as the final result; a newer one makes the agent store the invitation with sendsf
        // and report success.
        script(QStringLiteral("getdeviceid"), QStringLiteral("<id>-12</id><rver>%1</rver>").arg(rver));
        QSharedPointer<CInvitationMessage> message = invitation(space->getSpaceID(), QStringLiteral("dora"), QString());
        // An invitation without password is not forwarded to an e-mail invitee, so one is set here
        // to let the version alone decide.
        message->invPassword = QStringLiteral("pw-dora");
        message->invSendEmail = false;
        CRegResult::Code code = CRegResult::Success;
        bool entered = false;
        QCOMPARE(regServer()->sendInvitation(message.data(), code, entered), forwarded);
        QCOMPARE(int(code), forwarded ? 0 : -12);
        QCOMPARE(entered, forwarded);
        QCOMPARE(commands().contains(QStringLiteral("sendsf")), forwarded);
    }

    void ownInvitations_data()
    {
        QTest::addColumn<bool>("newSpace");
        QTest::addColumn<QString>("mtype");
        QTest::newRow("existing Space") << false << "invite-self";
        QTest::newRow("new Space") << true << "auto-invite-self";
    }

    void ownInvitations()
    {
        QFETCH(bool, newSpace);
        QFETCH(QString, mtype);
        // The invitee is the agent's own user, with another device, 601, on the double.
        addRemoteUser(m_Fix->userName(), {601});
        const QSharedPointer<CSpace> space = addSpace();
        QSharedPointer<CInvitationMessage> message = invitation(space->getSpaceID(), m_Fix->userName(), QString());
        message->invOwnInvitation = true;
        message->invIsNewSpace = newSpace;
        // Both outputs start with the opposite of what is expected, so the checks hold only if
        // sendInvitation really writes them.
        CRegResult::Code code = CRegResult::Failed;
        bool entered = true;
        QVERIFY(regServer()->sendInvitation(message.data(), code, entered));
        QCOMPARE(int(code), 0);
        QVERIFY(!entered);
        QCOMPARE(commands(), (QStringList {"getdeviceid", "send"}));
        // The message type is what sets the two cases apart: an own invitation to a new Space is
        // announced as automatic.
        QCOMPARE(queueOf(601).first().toMap().value(QStringLiteral("mtype")).toString(), mtype);
    }

    void emailFailureDoesNotFailRegisteredInvitee()
    {
        addRemoteUser(QStringLiteral("erin"), {701});
        const QSharedPointer<CSpace> space = addSpace();
        // The next sendEmail is made to fail. The message to the device has already been delivered
        // by then, so the invitation as a whole still counts as sent.
        QVERIFY(m_Reg.failNext(QStringLiteral("sendEmail"), -30000) >= 0);
        QSharedPointer<CInvitationMessage> message = invitation(space->getSpaceID(), QStringLiteral("erin"), QString());
        message->invUserEMail = QStringLiteral("erin@example.org");
        CRegResult::Code code = CRegResult::Success;
        bool entered = false;
        QVERIFY(regServer()->sendInvitation(message.data(), code, entered));
        QVERIFY(entered);
        // Shows that the mail was tried; otherwise the test would pass without meeting the
        // failure.
        QCOMPARE(commands(), (QStringList {"getdeviceid", "send", "sendEmail"}));
    }

    void inactiveSpace()
    {
        CSpaceFixture::SpaceOptions options;
        // A Space still in the joining phase cannot be shared. The refusal, code -2001, comes
        // before any call to the server, as the empty command list shows.
        options.phase = CSpace::P_INIT_JOIN;
        const QSharedPointer<CSpace> space = m_Fix->addSpace(options);
        QSharedPointer<CInvitationMessage> message = invitation(space->getSpaceID(), QStringLiteral("bob"), QString());
        CRegResult::Code code = CRegResult::Success;
        bool entered = false;
        QVERIFY(!regServer()->sendInvitation(message.data(), code, entered));
        QCOMPARE(int(code), -2001);
        QVERIFY(commands().isEmpty());
    }

    // ---- Sound forms ------------------------------------------------------------

    void failedEncryptionSendsNothing()
    {
        // The invitee and device 801 exist, so nothing but the encryption stands in the way of
        // delivery.
        addRemoteUser(QStringLiteral("fay"), {801});
        const QSharedPointer<CSpace> space = addSpace();
        QSharedPointer<CInvitationMessage> message = invitation(space->getSpaceID(), QStringLiteral("fay"), QString());
        message->invPassword = QStringLiteral("pw-fay");
        CRegServer::setInvitationEncryptionFailsForTesting(true);
        CRegResult::Code code = CRegResult::Success;
        bool entered = false;
        QVERIFY(!regServer()->sendInvitation(message.data(), code, entered));
        // A failed encryption ends in an error of its own. The agent must not fall back to the
        // plain form, which would carry the key of a Space whose inviter asked for a password.
        QCOMPARE(int(code), -2002);
        QVERIFY(!entered);
        // Other commands may occur, such as the look-up; what must not occur is a send. The queue
        // below confirms it from the double's side.
        QVERIFY(!commands().contains(QStringLiteral("send")));
        QVERIFY(queueOf(801).isEmpty());
        QCOMPARE(CInvitationMessage::failureText(int(code), 1, QStringLiteral("fay")), QStringLiteral("Internal error."));
    }

    void emailInviteeWithoutPasswordIsNotForwarded()
    {
        const QSharedPointer<CSpace> space = addSpace();
        QSharedPointer<CInvitationMessage> message
            = invitation(space->getSpaceID(), QString(), QStringLiteral("gina@example.org"));
        CRegResult::Code code = CRegResult::Success;
        bool entered = false;
        QVERIFY(!regServer()->sendInvitation(message.data(), code, entered));
        // Without a password the key would lie readable on the server, so the invitation is not
        // stored there. The caller gets -10, the same code as with forwarding switched off.
        QCOMPARE(int(code), -10);
        QVERIFY(!commands().contains(QStringLiteral("sendsf")));
        QVERIFY(m_Reg.state().value(QStringLiteral("sfMessages")).toList().isEmpty());
    }

    void emailInviteeWithPasswordIsForwardedProtected()
    {
        const QSharedPointer<CSpace> space = addSpace();
        QSharedPointer<CInvitationMessage> message
            = invitation(space->getSpaceID(), QString(), QStringLiteral("hana@example.org"));
        // As prepared for an invitee of that server.
        message->invRegServerName = QLatin1String(s_InvitationSendServer);
        message->invPassword = QStringLiteral("pw-Hana-9");
        CRegResult::Code code = CRegResult::Failed;
        bool entered = false;
        QVERIFY(regServer()->sendInvitation(message.data(), code, entered));
        QCOMPARE(int(code), 0);
        QVERIFY(entered);
        // With no user name there is nobody to look up, so getdeviceid is missing. The document is
        // stored first and the mail follows.
        QCOMPARE(commands(), (QStringList {"sendsf", "sendEmail"}));
        const QVariantList stored = m_Reg.state().value(QStringLiteral("sfMessages")).toList();
        QCOMPARE(stored.size(), 1);
        const QVariantMap seen = stored.first().toMap();
        QCOMPARE(seen.value(QStringLiteral("email")).toString(), QStringLiteral("hana@example.org"));
        const QString document = seen.value(QStringLiteral("message")).toString();
        // What the server could read: the key only as hex under the password.
        QVERIFY(!document.contains(space->getSpaceKeyAscii()));
        const auto elements = invitationSendElements(document);
        QCOMPARE(invitationSendValue(elements, "Command"), QStringLiteral("101"));
        const QString key = invitationSendValue(elements, "SpaceKey");
        QVERIFY(key != space->getSpaceKeyAscii());
        QCOMPARE(invitationSendDecrypt(key, QStringLiteral("pw-Hana-9")), space->getSpaceKeyAscii());
    }

    void forwardingOffGivesNoDevice()
    {
        CKernel::sSettings()->setSetting(CSetting::ALLOW_STORE_FORWARD_INVITATIONS, false);
        const QSharedPointer<CSpace> space = addSpace();
        QSharedPointer<CInvitationMessage> message
            = invitation(space->getSpaceID(), QString(), QStringLiteral("ivy@example.org"));
        // A password is given, so the setting is the one thing that keeps this invitation from
        // being forwarded.
        message->invPassword = QStringLiteral("pw");
        CRegResult::Code code = CRegResult::Success;
        bool entered = false;
        QVERIFY(!regServer()->sendInvitation(message.data(), code, entered));
        QCOMPARE(int(code), -10);
        QVERIFY(commands().isEmpty());
    }

    // ---- The queue ------------------------------------------------------------------

    void failingPrepareLeavesNothing()
    {
        const QSharedPointer<CSpace> space = addSpace();
        // The trigger makes the insert of the queue row fail after the invitee may already have
        // been entered. Both have to be undone together, or the Space would keep a member who is
        // never invited. A TEMP trigger belongs to the connection and does not enter the stored
        // schema.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TEMP TRIGGER invitation_send_refuse BEFORE INSERT ON "
                                                     "tbl_regservermessage BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        QSharedPointer<CInvitationMessage> message = invitation(space->getSpaceID(), QStringLiteral("jo"), QString());
        // Kept in a variable so the trigger is dropped before a failing check can leave the test.
        const bool queued = regServer()->addInvitationJob(message, false);
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER invitation_send_refuse")));
        QVERIFY(!queued);
        QCOMPARE(invitationSendRows(), 0);
        // Comparing through hex() works on the bytes, so the name matches whether the column holds
        // it as text or as a blob; SQLite does not treat those two as equal.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"),
                     QStringLiteral("UserSpaceID = %1 AND AddressID IN (SELECT ID FROM tbl_addressbook WHERE "
                                    "hex(UserRegName) = hex('jo'))")
                         .arg(space->getSpaceID())),
            0);

        // An own invitation without user name is refused by its preparation.
        QSharedPointer<CInvitationMessage> own
            = invitation(space->getSpaceID(), QString(), QStringLiteral("own@example.org"));
        own->invOwnInvitation = true;
        QVERIFY(!regServer()->addInvitationJob(own, false));
        QCOMPARE(invitationSendRows(), 0);
    }

    void queueWalkedInOrder()
    {
        QList<unsigned int> ids;
        for (const char *name : {"one", "two", "three"}) {
            // Refusals serve here because they need neither a Space nor an invitee, and their name
            // tells them apart after reading.
            QSharedPointer<CRejectMessage> reject(new CRejectMessage);
            reject->rejectUserName = QLatin1String(name);
            QVERIFY(regServer()->addInvitationJob(reject, false));
        }
        QStringList names;
        unsigned int last = 0;
        // Each call returns the job with the next higher ID after last, and null past the end. The
        // check that IDs rise also guarantees that the loop ends.
        while (const QSharedPointer<CRegServerMessage> job = regServer()->getCurrentInvitationJob(last)) {
            QVERIFY(job->getMessageID() > last);
            last = job->getMessageID();
            ids << last;
            // The cast succeeds only if the row was read back as the class it was queued as.
            names << dynamic_cast<CRejectMessage *>(job.data())->rejectUserName;
        }
        QCOMPARE(names, (QStringList {"one", "two", "three"}));

        // An unreadable row gives null and stays; re-encryption keeps it and
        // rewrites the others, which still read back.
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("UPDATE tbl_regservermessage SET MessageText = X'00112233' WHERE ID = %1").arg(ids.at(1))));
        // Asking after the first ID meets the broken second row. The answer is null and not the
        // third job, so null can mean an unreadable job as well as the end of the queue.
        QVERIFY(!regServer()->getCurrentInvitationJob(ids.at(0)));
        const QByteArray before = CDBFixture::count(QStringLiteral("tbl_regservermessage"),
                                      QStringLiteral("ID = %1 AND MessageText = X'00112233'").arg(ids.at(1)))
                == 1
            ? QByteArray("kept")
            : QByteArray();
        QCOMPARE(before, QByteArray("kept"));
        // Keeps the stored texts from before, to be compared with those after re-encryption.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TEMP TABLE invitation_send_before AS SELECT ID, MessageText FROM tbl_regservermessage")));
        QVERIFY(regServer()->reencryptInvitations());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_regservermessage"),
                     QStringLiteral("ID = %1 AND MessageText = X'00112233'").arg(ids.at(1))),
            1);
        // Of three rows just the unreadable one still has its old text; the other two have been
        // written anew.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_regservermessage"),
                     QStringLiteral("MessageText IN (SELECT MessageText FROM invitation_send_before)")),
            1);
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TABLE invitation_send_before")));
        const QSharedPointer<CRegServerMessage> first = regServer()->getCurrentInvitationJob(0);
        QVERIFY(first);
        QCOMPARE(dynamic_cast<CRejectMessage *>(first.data())->rejectUserName, QStringLiteral("one"));
        // Asking after the ID of the broken row steps over it and reaches the third job.
        const QSharedPointer<CRegServerMessage> third = regServer()->getCurrentInvitationJob(ids.at(1));
        QVERIFY(third);
        QCOMPARE(dynamic_cast<CRejectMessage *>(third.data())->rejectUserName, QStringLiteral("three"));
    }

    void rejectQueuesRefusal()
    {
        const QSharedPointer<CSpace> space = addSpace();
        QString document;
        QVERIFY(regServer()->prepareInvitationMessages(
            space->getSpaceID(), QDateTime(), QString(), QString(), CRightMap::ERightFlags(1), false, document));
        QSharedPointer<CInvitation> received(new CInvitation);
        QVERIFY(received->setInvitationDetails(invitationSendBody(document)));
        // 31 is the ID by which the agent finds the invitation in its list, 77 the ID of the
        // message on the server.
        received->setID(31);
        received->setServerMessageID(77);
        regServer()->setInvitationsForTesting({received});
        QVERIFY(regServer()->rejectInvitation(31));
        // The refused invitation is also taken off the list; the noted call names its ID.
        QVERIFY(regServer()->takeCallsForTesting().contains(QStringLiteral("removeInvitation 31 0")));
        const QSharedPointer<CRegServerMessage> job = regServer()->getCurrentInvitationJob(0);
        QVERIFY(job);
        const auto *reject = dynamic_cast<CRejectMessage *>(job.data());
        QVERIFY(reject);
        // The refusal is addressed to the inviter. That is the agent's own user here, because the
        // document was made by the same agent.
        QCOMPARE(reject->rejectUserName, m_Fix->userName());
        QCOMPARE(reject->rejectGlobalSpaceID, space->getGlobalSpaceID());
        // An ID not in the list is refused with false.
        QVERIFY(!regServer()->rejectInvitation(99));
    }

    // ---- Crash safety -------------------------------------------------------------

    // Killed inside the queue's transaction after the invitee was entered:
    // neither the row nor the member survive. Killed after the commit: the
    // row is there and reads back.
    void killedWhileQueueing_data()
    {
        // The row count stands for both traces at once: the queue row and the new member have to
        // be there together or be missing together.
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("rows");
        QTest::newRow("after prepare") << "prepared" << 0;
        QTest::newRow("after commit") << "committed" << 1;
    }

    void killedWhileQueueing()
    {
        QFETCH(QString, stage);
        QFETCH(int, rows);
        // The child makes its own home; this test's fixture steps aside.
        m_Fix.reset();
        // Holds the child's home, which is opened again further down; the folder is removed when
        // the test ends.
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString folder = tmp.filePath(QStringLiteral("home"));
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // The probe queues an invitation for "ivan" in the given folder, blocks at the stage and
        // is killed there. Before that it reports facts, among them the ID of its Space.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("invitationqueueprobe"), {folder, stage}, tmp.path(), facts, &error),
            qPrintable(error));
        // A missing or unreadable value becomes 0, which the next check turns into a failure.
        const quint32 spaceID = facts.value("SPACE").toUInt();
        QVERIFY(spaceID);

        // Opens the folder the killed process left behind. isReopened() rules out that a new,
        // empty home was made, in which the case with 0 rows would pass for no reason.
        CSpaceFixture reopened(folder);
        QVERIFY(reopened.isValid());
        QVERIFY(reopened.isReopened());
        QCOMPARE(invitationSendRows(), rows);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"),
                     QStringLiteral("UserSpaceID = %1 AND AddressID IN (SELECT ID FROM tbl_addressbook WHERE "
                                    "hex(UserRegName) = hex('ivan'))")
                         .arg(spaceID)),
            rows);
        const QSharedPointer<CRegServerMessage> job = regServer()->getCurrentInvitationJob(0);
        QCOMPARE(!job.isNull(), rows == 1);
        if (job) {
            // The row has to give back the complete message, including the ID of the member
            // entered and the time of the invitation.
            const auto *read = dynamic_cast<CInvitationMessage *>(job.data());
            QVERIFY(read);
            QCOMPARE(read->getSpaceID(), spaceID);
            QCOMPARE(read->invUserName, QStringLiteral("ivan"));
            QVERIFY(read->invCreatedUserID != 0);
            QVERIFY(read->invInviteTime.isValid());
        }
    }

    // ---- Looking up users -----------------------------------------------------------

    void searchValueRetry()
    {
        // Values are worked on in the order they were added. getSearchValue reads the head and
        // leaves it there; searchValueComplete removes it.
        regServer()->addSearchValue(QStringLiteral("first"));
        regServer()->addSearchValue(QStringLiteral("second"));
        QString value;
        QVERIFY(regServer()->getSearchValue(value));
        QCOMPARE(value, QStringLiteral("first"));
        // A fresh head moves to the retry list.
        QVERIFY(regServer()->searchValueRetry());
        // "first" now waits in the retry list, so "second" has moved up to the head.
        QVERIFY(regServer()->getSearchValue(value));
        QCOMPARE(value, QStringLiteral("second"));
        regServer()->searchValueComplete();
        // The queue counts as empty although "first" still waits for its retry.
        QVERIFY(!regServer()->getSearchValue(value));
        // Moves the waiting values back into the queue. The second call finds none left and
        // returns false.
        QVERIFY(regServer()->searchValueScheduleRetries());
        QVERIFY(!regServer()->searchValueScheduleRetries());
        // Second failure: retried once more; third: kept at the head.
        QVERIFY(regServer()->searchValueRetry());
        QVERIFY(regServer()->searchValueScheduleRetries());
        // False means the value was not set aside again. It stays at the head, and the caller has
        // to remove it with searchValueComplete, as happens below.
        QVERIFY(!regServer()->searchValueRetry());
        QVERIFY(regServer()->getSearchValue(value));
        QCOMPARE(value, QStringLiteral("first"));
        regServer()->searchValueComplete();
        QVERIFY(!regServer()->getSearchValue(value));
        // With an empty queue there is nothing to retry, so the answer is false.
        QVERIFY(!regServer()->searchValueRetry());
    }

    // A text counts as an address when it has an at sign with a point somewhere after it. The
    // first row has points but no at sign, the second an at sign but no point.
    void getUserListNeedsAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("no at sign") << "ann.example.org";
        QTest::newRow("no point after it") << "ann@example";
        QTest::newRow("plain name") << "ann";
    }

    void getUserListNeedsAddress()
    {
        QFETCH(QString, text);
        // Prepares one answer. The refused text must not use it up, since the valid address
        // further down still has to receive "ann".
        regServer()->queueUserListForTesting({QStringLiteral("ann")});
        QStringList names {QStringLiteral("kept")};
        CPhrase phrase;
        // For a text that is no address, the code passed in comes back unchanged and the list is
        // left alone.
        QCOMPARE(int(regServer()->getUserList(CRegResult::Code(-77), text, phrase, &names)), -77);
        QCOMPARE(names, QStringList {QStringLiteral("kept")});
        // A valid address, here in mixed case, gets the prepared answer and the code 0 in place of
        // -77.
        QCOMPARE(int(regServer()->getUserList(CRegResult::Code(-77), QStringLiteral("Ann@Example.org"), phrase, &names)),
            0);
        // Found names are appended; what the caller had in the list stays in front.
        QCOMPARE(names, (QStringList {"kept", "ann"}));
        regServer()->clearStandInsForTesting();
    }
};

KM_TEST_MAIN(TestInvitationSend)
#include "tst_invitationsend.moc"
