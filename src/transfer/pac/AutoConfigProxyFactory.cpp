/*
 * Answers proxy queries by running the held script and translating its text, entry by entry, into
 * proxy objects. The methods share the script under one mutex, which a query holds for the whole
 * script run, so a change of script waits for it.
 */
#include "AutoConfigProxyFactory.h"

#include <QStringList>
#include <QUrl>

#include "kernel/Logging.h"
#include "platform/tsan/TsanAnnotations.h"
#include "transfer/pac/Script.h"

CAutoConfigProxyFactory::CAutoConfigProxyFactory() = default;

CAutoConfigProxyFactory::~CAutoConfigProxyFactory() = default;

void CAutoConfigProxyFactory::setScript(const QString &text)
{
    // Built before locking, because the constructor runs the text and waits for it. Declared
    // before the locker, so the old script, swapped in here, is destroyed only after the mutex is
    // free.
    std::unique_ptr<Script> script(new Script(text));
    QMutexLocker locker(&m_Mutex);
    m_Script.swap(script);
}

bool CAutoConfigProxyFactory::hasScriptError() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Script && m_Script->hasError();
}

QList<QNetworkProxy> CAutoConfigProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    // Qt may ask from its network thread, whose own accesses the thread
    // sanitizer leaves out: ours are checked.
    const CTsanOwnCodeScope watched;
    QList<QNetworkProxy> proxies;
    QMutexLocker locker(&m_Mutex);
    if (m_Script)
    {
        const QString answer = m_Script->evaluate(query.url());
        const QStringList parts = answer.split(QLatin1Char(';'), Qt::KeepEmptyParts);
        for (const QString &raw : parts)
        {
            const QString part = raw.simplified();
            if (part.startsWith(QLatin1String("DIRECT")))
            {
                proxies << QNetworkProxy(QNetworkProxy::NoProxy);
            }
            else if (part.startsWith(QLatin1String("PROXY")))
            {
                const QUrl url(QLatin1String("http://") + part.mid(5).simplified(), QUrl::TolerantMode);
                // Without a port the URL says -1, which as a port number is 65535.
                proxies << QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(url.port()),
                    url.userName(), url.password());
            }
            else
            {
                KM_WARNING.noquote() << "unsupported proxy";
            }
        }
    }
    // A failed script run ends here too: its null answer splits into one empty, unsupported part.
    if (proxies.isEmpty())
        proxies << QNetworkProxy(QNetworkProxy::NoProxy);
    return proxies;
}
