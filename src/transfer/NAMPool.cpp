#include "transfer/NAMPool.h"

#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QThread>

#include "core/Task.h"
#include "transfer/ProxyCredentials.h"

CNAMPool::~CNAMPool()
{
    deleteAllNow();
}

QNetworkAccessManager *CNAMPool::aquire()
{
    if (!CTask::isApplicationRunning())
        return nullptr;
    QMutexLocker locker(&m_Mutex);
    if (m_Released)
        return nullptr;
    QThread *thread = QThread::currentThread();
    const auto found = m_Managers.constFind(thread);
    if (found != m_Managers.constEnd())
        return found.value();
    auto *manager = new QNetworkAccessManager;
    // The handler is the manager's child and answers its proxy challenges.
    new CProxyCredentials(manager);
    m_Managers.insert(thread, manager);
    // A thread that ends takes its manager along: a later thread may get the
    // same address, and a manager works only on the thread that made it.
    QObject::connect(
        thread, &QThread::finished, manager,
        [this, thread, manager] {
            {
                QMutexLocker finishedLocker(&m_Mutex);
                if (m_Managers.value(thread) != manager)
                    return;
                m_Managers.remove(thread);
            }
            manager->deleteLater();
        },
        Qt::DirectConnection);
    return manager;
}

void CNAMPool::release()
{
    QNetworkAccessManager *manager = nullptr;
    {
        QMutexLocker locker(&m_Mutex);
        manager = m_Managers.take(QThread::currentThread());
    }
    if (manager)
        manager->deleteLater();
}

void CNAMPool::releaseAll()
{
    QMutexLocker locker(&m_Mutex);
    m_Released = true;
    for (QNetworkAccessManager *manager : qAsConst(m_Managers))
        manager->deleteLater();
    m_Managers.clear();
}

bool CNAMPool::isReleased() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Released;
}

void CNAMPool::deleteAllNow()
{
    QMutexLocker locker(&m_Mutex);
    m_Released = true;
    qDeleteAll(m_Managers);
    m_Managers.clear();
}
