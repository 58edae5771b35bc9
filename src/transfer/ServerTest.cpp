/*
 * Tests one server URL and leaves the verdict in the public status, phrase and text fields.
 * startTest() picks the way by the URL's logical protocol: a WebDAV compatibility manager that
 * reports by signals, or an encrypted ping whose reply onKMPSTestFinished() sorts out. Both ways
 * end in testFinishedWith(), which sets the status and then emits testFinished(). A failure fills
 * the phrase fields and the text before that, so a receiver finds them complete. The manager and
 * the ping protocol have no parent; this object owns them through its two pointers.
 */
#include "transfer/ServerTest.h"

#include <QDateTime>
#include <QList>
#include <QUrl>

#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/SAESWrapper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "transfer/HttpProtocol.h"
#include "transfer/Transfer.h"
#include "transfer/WebDAVCompatibilityTestManager.h"

namespace {

// Phrases of the outcome.
const int kServerTestPhraseUnreachable = 208;
const int kServerTestPhraseEmptyAnswer = 209;
const int kServerTestPhraseDecryptionFailed = 210;
const int kServerTestPhraseEncryptionFailed = 211;

} // namespace

CServerTest::CServerTest(QObject *parent)
    : QObject(parent)
{
}

CServerTest::~CServerTest() { cancelPing(); }

void CServerTest::startTest(const CTransferUrl &url, bool acceptDecryptionFailure)
{
    // Only the ping reads this. Calling setKMPSServer() directly keeps the value of the last
    // startTest(), or false.
    m_AcceptDecryptionFailure = acceptDecryptionFailure;
    switch (url.logicalProtocol()) {
    case CTransferUrl::eDAV:
        setWebDavServer(url);
        break;
    case CTransferUrl::eKMP:
        setKMPSServer(url);
        break;
    case CTransferUrl::eKM2:
        KM_WARNING << "wrong type for kmps test:" << url;
        setKMPSServer(url);
        break;
    default:
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        break;
    }
}

void CServerTest::setWebDavServer(CTransferUrl url)
{
    if (m_Status == Running)
        kmPrintAssert("m_Status != Running", __FILE__, __LINE__, nullptr);
    m_Url = url;
    CWebDAVCompatibilityTestManager *previous = m_WebDAVTest;
    // The member is cleared before the delete, so that it does not point to an object being
    // destroyed.
    m_WebDAVTest = nullptr;
    delete previous;
    m_WebDAVTest
        = new CWebDAVCompatibilityTestManager(QList<QUrl> {url.getUrl()}, CRegServer::getDeviceName(), nullptr);
    bool connectResult = bool(connect(m_WebDAVTest, &CWebDAVCompatibilityTestManager::doTestFinished, this,
        &CServerTest::onWebDAVTestFinished));
    connectResult &= bool(connect(
        m_WebDAVTest, &CWebDAVCompatibilityTestManager::doTestFailed, this, &CServerTest::onWebDAVTestFailed));
    connectResult &= bool(
        connect(m_WebDAVTest, &CWebDAVCompatibilityTestManager::progress, this, &CServerTest::onProgress));
    if (!connectResult)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    m_WebDAVTest->onStartTests();
    m_Status = Running;
}

void CServerTest::onWebDAVTestFailed(QString host)
{
    KM_LOG << host;
    failWithPhrase(kServerTestPhraseUnreachable);
}

void CServerTest::onWebDAVTestFinished()
{
    if (m_WebDAVTest) {
        CWebDAVCompatibilityTestManager *test = m_WebDAVTest;
        m_WebDAVTest = nullptr;
        test->onAbort();
        delete test;
    }
    // The manager's finish signal carries no verdict: still Running means that no failure was
    // reported, so the test passed. After onWebDAVTestFailed() the status is Failed and stays so.
    if (m_Status == Running)
        testFinishedWith(Succeeded);
}

void CServerTest::onProgress(int cnt, QString msg)
{
    Q_UNUSED(cnt)
    Q_UNUSED(msg)
}

void CServerTest::setKMPSServer(CTransferUrl url)
{
    if (m_Status == Running)
        kmPrintAssert("m_Status != Running", __FILE__, __LINE__, nullptr);
    m_Url = url;
    CHttpProtocol *previous = m_PingProtocol;
    m_PingProtocol = nullptr;
    delete previous;
    m_PingProtocol = new CHttpProtocol();
    if (!connect(m_PingProtocol, &CHttpProtocol::requestFinished, this, &CServerTest::onKMPSTestFinished))
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);

    const QByteArray command
        = QByteArrayLiteral("<?xml version='1.0' encoding='utf-8'?><kavrimond><version>1000</version>"
                            "<command>ping</command><requesttime>")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toUtf8()
        + QByteArrayLiteral("</requesttime></kavrimond>");
    QByteArray body;
    // Without an encrypted body there is nothing to send, so the test fails here. testFinished()
    // is then emitted before startTest() returns, and a receiver has to be connected by then.
    if (!CSAESWrapper::encryptForKMPS(&CTask::isApplicationRunning, command, m_Url.getPassword(), &body)) {
        m_PhraseID = kServerTestPhraseEncryptionFailed;
        m_PhraseText.clear();
        applyResultText();
        KM_LOG << m_ResultText;
        testFinishedWith(Failed);
        return;
    }
    // Changes only this object's copy of the URL, whose password is needed again to decrypt the
    // answer.
    m_Url.setHVID(QString());
    m_PingProtocol->post(body, m_Url, 0);
    m_Status = Running;
}

void CServerTest::onKMPSTestFinished(bool error)
{
    // A reply counts only while a test runs and its protocol object is still held, so one that
    // comes after the verdict cannot change it.
    if (m_Status != Running || !m_PingProtocol)
        return;
    const QByteArray content = m_PingProtocol->getLastContent();
    const ATransfer result
        = ATransfer::parseHostServerReply(content, m_PingProtocol->getLastStatus(), QString(), false);
    // A status that is present but equals the default one counts as no flags, so the error code
    // gets its turn below.
    const bool flagsSet = result.hasStatusFlags() && result.getStatusFlags() != ATransfer::HostServerStatus();

    // Two questions are kept apart: whether the server answered acceptably, and whether its answer
    // must also decrypt with our password.
    bool answered = false;
    bool decrypt = true;
    if (result.getErrorCode() == ATransfer::eHostServerErrorAESDecryptionFailed && !flagsSet) {
        // The server could not decrypt the ping: it answered, but with the
        // wrong password for it.
        if (!error && (!result.hasError() || m_AcceptDecryptionFailure)) {
            // With decryption failures accepted and no request error, answered becomes true and
            // decrypt false, so a non-empty body passes. If they are not accepted and the result
            // has an error, answered stays false and the server's error code supplies the text.
            answered = true;
            decrypt = !m_AcceptDecryptionFailure;
        }
    } else if (!error && !result.hasError()) {
        answered = true;
    }

    if (answered) {
        // Applies also when decryption is skipped: an empty body fails with phrase 209 even if
        // decryption failures are accepted.
        if (content.isEmpty()) {
            failWithPhrase(kServerTestPhraseEmptyAnswer);
            return;
        }
        QByteArray plain;
        // The plain text itself is not looked at; that the answer decrypts with the URL's password
        // is the proof wanted.
        if (decrypt && !CSAESWrapper::decryptFromKMPS(&CTask::isApplicationRunning, content, m_Url.getPassword(), &plain)) {
            failWithPhrase(kServerTestPhraseDecryptionFailed);
            return;
        }
        testFinishedWith(Succeeded);
        return;
    }

    KM_LOG << result;
    // Only the first cause found is shown: status flags, then the error code, then the network
    // error, and phrase 208 when none of them says anything.
    if (flagsSet) {
        const ATransfer::PhraseIDAndText phrase = ATransfer::hostServerStatusToPhraseID(result.getStatusFlags());
        m_PhraseID = phrase.first;
        m_PhraseText = phrase.second;
        applyResultText();
    } else if (result.getErrorCode() != ATransfer::eHostServerErrorNoError) {
        const ATransfer::PhraseIDAndText phrase = ATransfer::hostServerErrorCodeToPhraseID(result.getErrorCode());
        m_PhraseID = phrase.first;
        m_PhraseText = phrase.second;
        applyResultText();
    } else if (!result.getStatus().errorString().isEmpty()) {
        m_PhraseID = result.getStatus().getPhraseID();
        m_PhraseText = result.getStatus().getPhraseText();
        // Here the text is the network's own error string and not derived from the phrase, so
        // applyResultText() must not run after it.
        m_ResultText = result.getStatus().errorString();
    } else {
        m_PhraseID = kServerTestPhraseUnreachable;
        m_PhraseText.clear();
        applyResultText();
    }
    testFinishedWith(Failed);
}

// Leaves m_Status as it is and emits nothing, so a cancelled test still reads Running and its
// owner must not wait for testFinished().
void CServerTest::cancelPing()
{
    // Later: a receiver of testFinished() may delete this object while the
    // manager or the ping is still inside the call that reported.
    if (m_WebDAVTest) {
        CWebDAVCompatibilityTestManager *test = m_WebDAVTest;
        m_WebDAVTest = nullptr;
        // Disconnected before onAbort(), so that nothing the manager reports while stopping is
        // taken for a result or reaches this object during its destruction.
        disconnect(test, nullptr, this, nullptr);
        test->onAbort();
        test->deleteLater();
    }
    if (m_PingProtocol) {
        CHttpProtocol *ping = m_PingProtocol;
        m_PingProtocol = nullptr;
        disconnect(ping, nullptr, this, nullptr);
        ping->deleteLater();
    }
}

void CServerTest::testFinishedWith(ServerTestResult result)
{
    // The status has to be set first, since receivers read it inside the signal. A receiver may
    // also delete this object, so callers must not touch a member after this method returns.
    m_Status = result;
    emit testFinished();
}

void CServerTest::applyResultText()
{
    // A phrase text from the server's reply wins over the phrase number. After failWithPhrase(209)
    // the text is empty, so the result text comes from phrase 209.
    m_ResultText = !m_PhraseText.isEmpty() ? m_PhraseText : CPhrase(quint32(m_PhraseID)).toString();
}

void CServerTest::failWithPhrase(int phraseID)
{
    m_PhraseID = phraseID;
    // Must happen before applyResultText(), or a text left by an earlier test would hide the new
    // phrase.
    m_PhraseText.clear();
    applyResultText();
    testFinishedWith(Failed);
}
