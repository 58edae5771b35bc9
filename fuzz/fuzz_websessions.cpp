// Cookie headers from any client of the local API: the cookie tokenizer and
// the session lookup behind it. No crash, no endless loop, every tokenizer
// step takes input, no parsed name is empty or holds a separator, and no
// session is ever found for a cookie that was not issued: only the login
// cookie "AAAAAAAAAAA" and the stored cookie "persisted" (kept by its digest
// only) name sessions, and a presented digest never does.
//
// Input: the text of one "Cookie" header.

#include <cstddef>
#include <cstdint>

#include <QCryptographicHash>

#include "FuzzSupport.h"
#include "api/HttpResponse.h"
#include "api/WebSessions.h"

namespace {

const QByteArray kFuzzWebSessionsIssued = QByteArrayLiteral("AAAAAAAAAAA");
const QByteArray kFuzzWebSessionsStored = QByteArrayLiteral("persisted");

QByteArray fuzzWebSessionsStoredKey()
{
    return '#' + QCryptographicHash::hash(kFuzzWebSessionsStored, QCryptographicHash::Sha256).toHex();
}

// A store with the two known sessions; each input gets a fresh one, since a
// lookup may end sessions.
void fuzzWebSessionsFill(CWebSessions &store)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    CWebSessions::CWebSession login;
    login.m_CookieValue = kFuzzWebSessionsIssued;
    login.m_CookieName = QByteArrayLiteral("SessionID");
    login.m_CreationTime = now;
    login.m_LastActivity = now;
    login.m_RealmHash = CWebSessions::realmHash(QStringLiteral("api"));
    store.insert(login.m_CookieValue, login);
    CWebSessions::CWebSession stored = login;
    stored.m_CookieValue = fuzzWebSessionsStoredKey();
    stored.m_CookieName.clear();
    stored.m_CookieType = CWebSessions::PersistentCookie;
    stored.m_Stored = true;
    stored.m_CreationTime = now.addSecs(-10);
    store.insert(stored.m_CookieValue, stored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));

    QByteArray rest = text;
    while (!rest.isEmpty()) {
        const int before = rest.size();
        const QPair<QByteArray, QByteArray> pair = parseCookieNameValue(rest);
        kmFuzzCheck(rest.size() < before, "a tokenizer step took nothing", QString::fromLatin1(rest.toHex()));
        for (char separator : {';', '=', ','})
            kmFuzzCheck(!pair.first.contains(separator), "a name holds a separator",
                        QString::fromLatin1(pair.first.toHex()));
    }
    const QMap<QByteArray, QByteArray> cookies = CWebSessions::parseCookieString(text);
    kmFuzzCheck(!cookies.contains(QByteArray()), "an empty cookie name was kept");

    CWebSessionsSingleton store;
    fuzzWebSessionsFill(store);
    const QString cookieText = QString::fromUtf8(text);
    const CWebSessions::CWebSession found = store.currentSession(cookieText);
    if (!found.isNull()) {
        const bool issued = found.m_CookieValue == kFuzzWebSessionsIssued;
        const bool stored = found.m_CookieValue == fuzzWebSessionsStoredKey();
        kmFuzzCheck(issued || stored, "a session for a cookie never issued",
                    QString::fromLatin1(found.m_CookieValue.toHex()));
        const QByteArray presented = cookieText.toUtf8();
        kmFuzzCheck(presented.contains(issued ? kFuzzWebSessionsIssued : kFuzzWebSessionsStored),
                    "a session found without its cookie", QString::fromLatin1(text.toHex()));
    }
    const bool valid = store.validateSession(cookieText, QStringLiteral("api"), true, true).first;
    kmFuzzCheck(!valid || !found.isNull(), "a validation without a session", QString::fromLatin1(text.toHex()));
    return 0;
}
