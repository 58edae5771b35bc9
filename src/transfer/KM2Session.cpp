/*
 * Keeps the state that ties a request to the reply before it: a reply stores the session ID and
 * next code, and the following request is signed with a key code mixed from that code and the
 * access key. The manager finds the session by folder and replaces one that has gone, carrying
 * over whether a failure ended it. A reply must be processed before the next request is signed,
 * since both work on the same stored code.
 */
#include "transfer/KM2Session.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include "cryptography/HashMd5.h"
#include "kernel/Logging.h"

namespace {

// A next code older than this is not accepted by the server any more.
const qint64 kKM2SessionMaxAgeMs = 20 * 1000;

const QByteArray &km2SessionHeader()
{
    static const QByteArray name("P1Session");
    return name;
}

const QByteArray &km2SessionNextCodeHeader()
{
    static const QByteArray name("P1NextCode");
    return name;
}

const QByteArray &km2SessionKeyCodeHeader()
{
    static const QByteArray name("P1KeyCode");
    return name;
}

// The folder a URL addresses: a file's URL stands for its folder.
CTransferUrl km2SessionFolderOf(const CTransferUrl &url)
{
    CTransferUrl folder(url);
    const CTransferPath path = url.getPath();
    if (!path.endsWithSlash())
        folder.setPath(path.parent());
    return folder;
}

} // namespace

CKM2Session::CKM2Session(const CTransferUrl &url)
    : m_Url(url)
{
}

void CKM2Session::invalidate()
{
    m_SessionID.clear();
    m_NextCode.clear();
    m_Time.invalidate();
}

void CKM2Session::process(QNetworkReply *reply, const QString &method)
{
    if (!reply)
        return;
    // An ID already held is kept whatever the reply carries; a new one is taken only after
    // invalidate() has cleared it.
    if (m_SessionID.isEmpty()) {
        m_SessionID = reply->rawHeader(km2SessionHeader());
        if (!m_SessionID.isEmpty())
            m_EndedByFailure = false;
    }
    const QByteArray nextCode = reply->rawHeader(km2SessionNextCodeHeader());
    if (!nextCode.isEmpty()) {
        m_NextCode = QByteArray::fromHex(nextCode);
        m_Time.start();
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (method.toUpper() != QLatin1String("GET") && (status < 200 || status > 299)) {
        if (!nextCode.isEmpty())
            KM_WARNING << "unexpected nextcode";
        // Comes after the headers were read, so an ID or next code sent along with the failure is
        // dropped too. A reply without an HTTP status reads as 0 and counts as failed.
        invalidate();
        m_EndedByFailure = true;
    }
}

void CKM2Session::process(QNetworkRequest &request) const
{
    if (m_SessionID.isEmpty() && m_EndedByFailure)
        KM_CRITICAL << "no session";
    request.setRawHeader(km2SessionHeader(), m_SessionID);
    request.setRawHeader(km2SessionKeyCodeHeader(), generateKeyCode());
}

bool CKM2Session::isGone() const
{
    if (m_SessionID.isEmpty())
        return true;
    // A session that never got a next code counts as 0 seconds old. The
    // count is monotonic: the time of day would make a stale session look
    // fresh across midnight.
    const qint64 ageMs = m_Time.isValid() ? m_Time.elapsed() : 0;
    // At exactly 20000 ms the session is still live; at 20001 it is gone.
    return ageMs > kKM2SessionMaxAgeMs;
}

QByteArray CKM2Session::generateKeyCode() const
{
    const QString password = m_Url.getPassword();
    if (password.isEmpty())
        KM_CRITICAL << "no password";
    const QByteArray key = QByteArray::fromHex(password.toUtf8());
    QByteArray mixed(key.size(), '\0');
    for (int i = 0; i < key.size(); ++i) {
        const char k = key.at(i);
        // Past the end of the next code the key is mixed with 0, so the result always has the
        // key's length. Key byte 5A with code byte 0F gives 55; 5A with 5A gives 01.
        const char c = i < m_NextCode.size() ? m_NextCode.at(i) : '\0';
        // Equal bytes would give 0; the server expects no zero byte.
        mixed[i] = k == c ? char(1) : char(k ^ c);
    }
    return CHashMd5::hash(mixed).toHex().toUpper();
}

bool CKM2Session::is(const CTransferUrl &url) const
{
    const CTransferUrl::UrlComponents components = CTransferUrl::UserName | CTransferUrl::Password
        | CTransferUrl::Host | CTransferUrl::Port | CTransferUrl::Scheme | CTransferUrl::Path;
    return km2SessionFolderOf(m_Url).equals(km2SessionFolderOf(url), components);
}

CKM2Session &CKM2SessionManager::get(const CTransferUrl &url)
{
    bool endedByFailure = false;
    // Going backwards lets removeAt(i) leave the indexes still to be visited unchanged. The walk
    // ends at the first live match, so gone sessions before it stay in the list for a later call.
    for (int i = m_Sessions.size() - 1; i >= 0; --i) {
        if (m_Sessions.at(i).isGone()) {
            if (m_Sessions.at(i).m_EndedByFailure && m_Sessions.at(i).is(url))
                endedByFailure = true;
            m_Sessions.removeAt(i);
            continue;
        }
        if (m_Sessions.at(i).is(url))
            return m_Sessions[i];
    }
    m_Sessions.append(CKM2Session(url));
    // Without this, a PUT that failed and ended the session would be forgotten here, and the next
    // request without an ID would pass for a normal first one.
    m_Sessions.last().m_EndedByFailure = endedByFailure;
    return m_Sessions.last();
}

CKM2Session CKM2SessionManager::const_get(const CTransferUrl &url) const
{
    for (int i = m_Sessions.size() - 1; i >= 0; --i) {
        if (m_Sessions.at(i).is(url))
            return m_Sessions.at(i);
    }
    return CKM2Session(url);
}
