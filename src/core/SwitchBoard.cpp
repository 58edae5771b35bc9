#include "core/SwitchBoard.h"

#include "kernel/FoundationHooks.h"

namespace {
// Makes every program that links the engine create the full hub. It sits in
// this file so that any program using CSwitchBoard also links the factory.
const bool switchBoardFactoryRegistered = [] {
    CFoundationHooks::get().makeSignalHub = [] { return static_cast<CSignalHub *>(new CSwitchBoard); };
    return true;
}();
} // namespace

CSwitchBoard *CSwitchBoard::instance()
{
    // The factory above runs at library load, before anything asks for the
    // hub, so the one hub object is always a CSwitchBoard.
    Q_UNUSED(switchBoardFactoryRegistered);
    return static_cast<CSwitchBoard *>(CSignalHub::instance());
}

bool CSwitchBoard::exists()
{
    return CSignalHub::exists();
}

bool CSwitchBoard::isDestroyed()
{
    return CSignalHub::isDestroyed();
}

CSwitchBoard::CSwitchBoard()
{
    registerEngineTypes();
}

CSwitchBoard::~CSwitchBoard() = default;

bool CSwitchBoard::initialize()
{
    const bool registered = CSignalHub::initialize();
    registerEngineTypes();
    return registered;
}

void CSwitchBoard::registerEngineTypes()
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
    qRegisterMetaType<JulianDayRange>("JulianDayRange");
    qRegisterMetaType<CSoftLock>("CSoftLock");
}
