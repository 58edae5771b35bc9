#pragma once

#include <atomic>
#include <functional>

#include <QByteArray>
#include <QList>
#include <QMutex>

#include "misc/Path.h"
#include "sync/ArchiveManager.h"

// A version archive for file-operation tests, installed in place of the
// process-wide one for its lifetime. Storing a version's content answers as
// the test sets it:
//   Store   - the real archive stores the content (the default);
//   Hash    - the content is read and hashed but not stored, so that large
//             (sparse) files cost no disk space;
//   Refuse  - the copy fails;
//   Block   - prints "BLOCKED" on stdout and waits to be killed (crash
//             tests in child programs).
// Every call is counted with the source it was given.
class CArchiveStandIn : public CArchiveManager
{
    Q_DISABLE_COPY(CArchiveStandIn)

public:
    enum Mode {
        Store = 0,
        Hash = 1,
        Refuse = 2,
        Block = 3,
    };

    CArchiveStandIn();
    ~CArchiveStandIn() override;

    void setMode(Mode mode) { m_Mode.store(int(mode)); }
    int calls() const { return m_Calls.load(); }
    QList<CPath> sources() const;
    // Called on the copying thread when a copy begins (before it blocks,
    // fails or reads), for tests that look at the database at that moment.
    std::function<void()> onCopy;

    bool copyToArchive(std::function<bool()> continuation, quint32 spaceID, const CPath &source,
        const QByteArray &versionGlobalID, QByteArray &resourceID, QByteArray &md5, bool flag) override;

private:
    std::atomic<int> m_Mode {Store};
    std::atomic<int> m_Calls {0};
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    QList<CPath> m_Sources;
    CArchiveManager *m_Previous = nullptr;
};
