#include "kernel/Phrase.h"

#include <QGlobalStatic>

#include "kernel/KernelPhrase.h"

// Serves every CPhrase::toString(); created on first use from any thread.
Q_GLOBAL_STATIC(CKernelPhrase, kernelPhrase)

QString CPhrase::toString() const
{
    if (const CKernelPhrase *shared = kernelPhrase())
        return shared->translate(*this);
    // Only reached while static objects are torn down at exit; the table
    // needs no state, so a short-lived translator gives the same text.
    const CKernelPhrase local;
    return local.translate(*this);
}

KMPhrase CPhrase::toPhrase(QByteArray &buffer) const
{
    buffer = argument.toUtf8();
    return KMPhrase{phraseID, buffer.data(), count, noFullStop};
}

void CPhrase::clear()
{
    phraseID = KMPhraseIDNone;
    argument = QString();
    count = 0;
    noFullStop = false;
}
