#include "RegServerCom/RegLookupPhrase.h"

#include <QMutex>

#include "kernel/Phrase.h"

namespace {

QMutex g_RegLookupPhraseMutex;
// Guarded by g_RegLookupPhraseMutex:
CRegLookupPhrase::Script g_RegLookupPhraseScript;
int g_RegLookupPhraseCount = 0;

} // namespace

int CRegLookupPhrase::lookupPhrase(bool byEmail, QString phrase, CInviteMemberList &members, CPhrase &message)
{
    Q_UNUSED(byEmail)
    Q_UNUSED(phrase)
    Q_UNUSED(message)
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    ++g_RegLookupPhraseCount;
    members += g_RegLookupPhraseScript.candidates;
    return g_RegLookupPhraseScript.code;
}

void CRegLookupPhrase::setScriptForTesting(const Script &script)
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    g_RegLookupPhraseScript = script;
}

void CRegLookupPhrase::resetForTesting()
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    g_RegLookupPhraseScript = Script();
    g_RegLookupPhraseCount = 0;
}

int CRegLookupPhrase::lookupCountForTesting()
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    return g_RegLookupPhraseCount;
}
