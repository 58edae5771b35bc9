#include "RegServerCom/RegLookupPhrase.h"

#include <QList>
#include <QMutex>

#include "kernel/Phrase.h"

namespace {

QMutex g_RegLookupPhraseMutex;
// Guarded by g_RegLookupPhraseMutex:
CRegLookupPhrase::Script g_RegLookupPhraseScript;
QList<CRegLookupPhrase::Script> g_RegLookupPhraseQueue;
int g_RegLookupPhraseCount = 0;

} // namespace

int CRegLookupPhrase::lookupPhrase(bool byEmail, QString phrase, CInviteMemberList &members, CPhrase &message)
{
    Q_UNUSED(byEmail)
    Q_UNUSED(phrase)
    Q_UNUSED(message)
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    ++g_RegLookupPhraseCount;
    const Script script = g_RegLookupPhraseQueue.isEmpty() ? g_RegLookupPhraseScript : g_RegLookupPhraseQueue.takeFirst();
    members += script.candidates;
    return script.code;
}

void CRegLookupPhrase::setScriptForTesting(const Script &script)
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    g_RegLookupPhraseScript = script;
}

void CRegLookupPhrase::queueScriptForTesting(const Script &script)
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    g_RegLookupPhraseQueue.append(script);
}

void CRegLookupPhrase::resetForTesting()
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    g_RegLookupPhraseScript = Script();
    g_RegLookupPhraseQueue.clear();
    g_RegLookupPhraseCount = 0;
}

int CRegLookupPhrase::lookupCountForTesting()
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    return g_RegLookupPhraseCount;
}
