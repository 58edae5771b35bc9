/*
 * Swaps a recording callback in for the current message sink and restores that sink on
 * destruction, so nested recorders must end in reverse order.
 */
#include "support/RecordingMessageSink.h"

#include <QIODevice>

CRecordingMessageSink::CRecordingMessageSink()
{
    m_Previous = ATransferProtocol::setMessageSinkForTesting(
        [this](QIODevice *message, const QByteArray &messageId, const QString &logPosition, QSharedPointer<CSpace> &,
            CTransferTypes::Type, const QString &nextLogPosition) {
            // Reading the message here consumes the device.
            m_Calls.append({messageId, logPosition, nextLogPosition, message->readAll()});
            return m_Answer;
        });
}

CRecordingMessageSink::~CRecordingMessageSink() { ATransferProtocol::setMessageSinkForTesting(m_Previous); }
