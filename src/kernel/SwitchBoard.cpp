#include "kernel/SwitchBoard.h"

#include <QGlobalStatic>

#include "kernel/MainThread.h"
#include "kernel/Phrase.h"
#include "misc/Path.h"

Q_GLOBAL_STATIC(CSwitchBoardSingleton, kmSwitchBoard)

CSwitchBoard *CSwitchBoard::instance()
{
    return kmSwitchBoard();
}

bool CSwitchBoard::exists()
{
    return kmSwitchBoard.exists() && !kmSwitchBoard.isDestroyed();
}

bool CSwitchBoard::isDestroyed()
{
    return kmSwitchBoard.isDestroyed();
}

CSwitchBoard::CSwitchBoard() : QObject(nullptr)
{
    // The relays must re-emit in the main event loop. Start-up creates the
    // hub on the main thread; should a task thread get here first, the hub
    // still belongs to the main thread and not to one that may end.
    kmMoveToMainThread(this);
    initialize();
}

CSwitchBoard::~CSwitchBoard()
{
    finalize();
}

bool CSwitchBoard::initialize()
{
    qRegisterMetaType<CDBFile>("CDBFile");
    qRegisterMetaType<CDBVersion>("CDBVersion");
    qRegisterMetaType<CDBInbox>("CDBInbox");
    qRegisterMetaType<CDBPublishedVersion>("CDBPublishedVersion");
    // The relays' signatures spell the type in full; "FileDelayType" is the
    // short name listeners may use.
    qRegisterMetaType<CDelayedEventManager::FileDelayType>("CDelayedEventManager::FileDelayType");
    qRegisterMetaType<CDelayedEventManager::FileDelayType>("FileDelayType");
    qRegisterMetaType<CInviteMemberList>("CInviteMemberList");
    qRegisterMetaType<QNetworkProxy>("QNetworkProxy");
    qRegisterMetaType<CPhrase>("CPhrase");
    qRegisterMetaType<Qt::CursorShape>("Qt::CursorShape");
    qRegisterMetaType<CPath>("CPath");
    qRegisterMetaType<JulianDayRange>("JulianDayRange");
    qRegisterMetaType<CSoftLock>("CSoftLock");
    qRegisterMetaType<CVersionIDList>("CVersionIDList");
    return true;
}

void CSwitchBoard::finalize()
{
}
