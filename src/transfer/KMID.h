#pragma once

#include <QtGlobal>

// The target of a KMPv3 request: what kind of object the request is about
// and that object's ID. A Space is kind 1 with its local Space ID; an
// invitation is kind 8 with its invitation ID. ID 0 designates nothing.
// A plain value.
struct KMID
{
    enum Kind {
        None = 0,
        Space = 1,
        Invitation = 8,
    };

    KMID() = default;
    KMID(Kind kind, quint64 id)
        : m_Kind(kind)
        , m_ID(id)
    {
    }

    Kind m_Kind = None;
    quint64 m_ID = 0;
};
