#pragma once

#include <QVariant>

#include "core/KMPv3SpaceMeta.h"

// How far a Space-wide task has got, for the other members: the task's name
// and a position in the Space's log (the text form of a log position),
// stored on a KMPv3 host as a space meta record of kind TaskSynchronizations.
// Its document is that of a space setting. A plain value like its base.
class CKMPv3TaskSynchronization : public CKMPv3SpaceMeta
{
public:
    enum Task {
        UnknownTask = 0,
        SpaceTrash = 1,
    };

    // The only task that records know.
    static const QString SpaceTrashTask;

    CKMPv3TaskSynchronization() = default;
    // An unknown task name or an empty position is reported as an assertion;
    // the record still carries what it was given.
    CKMPv3TaskSynchronization(const QString &id, const QString &logPos);
    CKMPv3TaskSynchronization(const CKMPv3TaskSynchronization &other) = default;
    CKMPv3TaskSynchronization &operator=(const CKMPv3TaskSynchronization &other) = default;
    ~CKMPv3TaskSynchronization() override;

    static Task task(const QString &name);
    Task task() const { return task(m_ID); }
    // Empty for anything but SpaceTrash.
    static QString taskToString(Task task);
    // Case-sensitive.
    static bool isKnownTask(const QString &name);

    // The log position as text (a map only if a document held "values").
    QVariant getValue() const { return m_Value; }
    void setValue(const QVariant &value) { m_Value = value; }

    QByteArray toXML() const override;
    // Accepts any task name; callers test it with isKnownTask().
    bool fromXML(const QByteArray &xml) override;

private:
    QVariant m_Value;
};
