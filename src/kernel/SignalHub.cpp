#include "kernel/SignalHub.h"

#include <QGlobalStatic>

#include "kernel/FoundationHooks.h"
#include "kernel/MainThread.h"

namespace {
// Owns the one hub; the object comes from the factory the engine installs.
struct CSignalHubHolder
{
    CSignalHubHolder()
    {
        const CFoundationHooks &hooks = CFoundationHooks::get();
        m_Hub = hooks.makeSignalHub ? hooks.makeSignalHub() : new CSignalHub;
    }
    ~CSignalHubHolder() { delete m_Hub; }
    Q_DISABLE_COPY(CSignalHubHolder)

    CSignalHub *m_Hub = nullptr;
};
} // namespace

Q_GLOBAL_STATIC(CSignalHubHolder, kmSignalHub)

CSignalHub *CSignalHub::instance()
{
    CSignalHubHolder *holder = kmSignalHub();
    return holder ? holder->m_Hub : nullptr;
}

bool CSignalHub::exists()
{
    return kmSignalHub.exists() && !kmSignalHub.isDestroyed();
}

bool CSignalHub::isDestroyed()
{
    return kmSignalHub.isDestroyed();
}

CSignalHub::CSignalHub() : QObject(nullptr)
{
    // The relays must re-emit in the main event loop. Start-up creates the
    // hub on the main thread; should a task thread get here first, the hub
    // still belongs to the main thread and not to one that may end.
    kmMoveToMainThread(this);
    CSignalHub::initialize();
}

CSignalHub::~CSignalHub()
{
    CSignalHub::finalize();
}

bool CSignalHub::initialize()
{
    qRegisterMetaType<QNetworkProxy>("QNetworkProxy");
    qRegisterMetaType<CPhrase>("CPhrase");
    qRegisterMetaType<Qt::CursorShape>("Qt::CursorShape");
    qRegisterMetaType<CPath>("CPath");
    qRegisterMetaType<CVersionIDList>("CVersionIDList");
    return true;
}

void CSignalHub::finalize()
{
}
