#pragma once

#include <QtGlobal>

// The target of a KMPv3 request: what kind of object the request is about
// and that object's ID. A Space is kind 1 with its space ID. A plain value.
// PENDING(transfer): the other request targets of the KMPv3 protocol
struct KMID
{
    enum Kind {
        None = 0,
        Space = 1,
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
