#pragma once

#include <QObject>

class CSpace;

// The queue of a Space's events raised through the local API, applied by the
// synchronizer. One per Space, owned by the Space's private data and guarded
// by the Space's GUI event lock.
// PENDING(sync): the queued API events themselves; nothing is ever queued, so nothing is removed
class CGuiEventManager : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CGuiEventManager)

public:
    CGuiEventManager(CSpace *space, QObject *parent);
    ~CGuiEventManager() override;

    // Drops every queued event of the Space.
    void removeAll();

private:
    CSpace *m_Space;
};
