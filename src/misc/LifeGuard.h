#pragma once

// CLifeGuard: a QObject whose work may be given up (its client left) while
// code of it is still on the stack, waiting. Such an object is not freed
// under that code: whoever runs its code takes a Hold for as long as that
// code runs, and the owner frees it with deleteWhenReleased(), which waits
// for the last Hold. Work given up is marked gone (markGone(), the signal
// gone()); continuations guarded by the object (misc/Cont.h) treat a gone
// object like a deleted one and deliver nothing more, and code that comes
// back from a wait asks isGone(object) before it goes on.
//
// The HTTP server kit's request and response and the HTTP API's handlers
// are such objects. One thread (the owner's); the counts take no lock.

#include <QObject>
#include <QPointer>

class CLifeGuard : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CLifeGuard)

public:
    explicit CLifeGuard(QObject *parent = nullptr);
    ~CLifeGuard() override;

    bool isGone() const { return m_Gone; }
    // True for a null object and for a CLifeGuard marked gone; any other
    // object counts as there.
    static bool isGone(const QObject *object);

    // Marks the object gone (once; emits gone()).
    void markGone();
    // Frees the object (deleteLater) once no Hold is left: at once when none
    // is taken.
    void deleteWhenReleased();
    int holdCount() const { return m_Holds; }

    // Keeps `object` allocated while the Hold lives, if it is a CLifeGuard;
    // a no-op for any other object (and for null).
    class Hold
    {
    public:
        explicit Hold(QObject *object);
        ~Hold();
        Hold(const Hold &other);
        Hold &operator=(const Hold &) = delete;

    private:
        QPointer<CLifeGuard> m_Guard;
    };

signals:
    // The work was given up; the object itself stays until released.
    void gone();

private:
    void take();
    void release();

    int m_Holds = 0;
    bool m_Gone = false;
    bool m_DeleteWhenReleased = false;
};
