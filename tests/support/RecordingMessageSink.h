#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "transfer/TransferProtocol.h"

// Takes the place of the message crypter as the protocols' message sink while
// it lives: records every message handed to it, in order, and answers
// m_Answer (true: stored, so the Space's log position moves on). Puts the
// previous sink back when it goes. The protocols call it on the thread that
// runs them; read the calls on that thread once the operation has ended.
//
//     CRecordingMessageSink sink;
//     ... protocol.getLog(...) ...
//     QCOMPARE(sink.m_Calls.at(0).nextLogPosition, QStringLiteral("39"));
class CRecordingMessageSink
{
    Q_DISABLE_COPY(CRecordingMessageSink)

public:
    struct Call
    {
        QByteArray messageId;
        QString logPosition;
        QString nextLogPosition;
        QByteArray data;
    };

    CRecordingMessageSink();
    ~CRecordingMessageSink();

    QList<Call> m_Calls;
    bool m_Answer = true;

private:
    ATransferProtocol::MessageSink m_Previous;
};
