#pragma once

#include <QList>
#include <QSharedPointer>
#include <QString>

#include <memory>

#include "core/Space.h"
#include "transfer/TransferManager.h"

class CDBFixture;
class CSpaceFixture;
class CTransferManagerFixtureManager;

// A Space fixture with a transfer manager of the test's own: the manager is
// made and installed as the process-wide one when the test first asks for
// it, so it loads the queue rows written until then. One per test function
// (make it in init(), drop it in cleanup()); its destructor puts the
// process-wide manager back, forgets what the item cache holds of its
// Spaces (the next fixture numbers its rows alike) and the users.
class CTransferManagerFixture
{
    Q_DISABLE_COPY(CTransferManagerFixture)

public:
    CTransferManagerFixture();
    ~CTransferManagerFixture();

    bool isValid() const;
    CSpaceFixture &spaces() const { return *m_Spaces; }
    CDBFixture &db() const;
    // An active Space with transfers switched on.
    QSharedPointer<CSpace> addSpace(const QString &name, QFlags<CSpace::SpaceFlag> flags = {});
    CTransferManager &manager();

private:
    std::unique_ptr<CSpaceFixture> m_Spaces;
    std::unique_ptr<CTransferManagerFixtureManager> m_Manager;
    std::unique_ptr<CTransferManager::CScopedInstanceForTesting> m_Installed;
    QList<quint32> m_SpaceIDs;
};
