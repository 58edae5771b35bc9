#pragma once

#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

// The protocol a Space speaks with its server.
// PENDING(transfer): the transfer protocols themselves (requests, log reading, blob transfer); only the log position exists
class ATransferProtocol
{
public:
    // A position in a Space's change log: a page and the offset within it.
    // Every protocol fills both; a protocol may add members of its own.
    class CLogPos
    {
    public:
        CLogPos() = default;
        CLogPos(qint64 page, qint64 offset)
            : m_Page(page)
            , m_Offset(offset)
        {
        }
        virtual ~CLogPos() = default;

        qint64 getPage() const { return m_Page; }
        qint64 getOffset() const { return m_Offset; }
        // The text form in which Spaces store the position; each protocol
        // gives its own, this one is "<page>_<offset>".
        virtual QString toString() const
        {
            return QStringLiteral("%1_%2").arg(m_Page).arg(m_Offset);
        }

        // Ordered by page, then by offset within the page.
        bool operator<(const CLogPos &other) const
        {
            return m_Page < other.m_Page || (m_Page == other.m_Page && m_Offset < other.m_Offset);
        }
        bool operator==(const CLogPos &other) const
        {
            return m_Page == other.m_Page && m_Offset == other.m_Offset;
        }

    protected:
        qint64 m_Page = 0;
        qint64 m_Offset = 0;
    };
    using CLogPosPtr = QSharedPointer<CLogPos>;

    virtual ~ATransferProtocol() = default;
};
