/*
 * Searches for people on the own registration server first, then on the servers its reply names,
 * and collects them as invitee candidates. lookupPhrase() works through a list of search texts
 * that starts with the phrase and grows by the addresses found in it when the first search yields
 * nothing. Every reply passes through addEndUsers() and addEndUser(), which keep the candidate
 * list sorted and refresh known address-book entries. A message set along the way ends the search.
 * The scripted answers for tests are process-wide state behind one mutex.
 */
#include "RegServerCom/RegLookupPhrase.h"

#include <algorithm>

#include <QDomElement>
#include <QList>
#include <QMutex>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

namespace {

// "Not authorized to contact Registration Server(s): %1."
const quint32 kRegLookupPhraseNotAuthorized = 2;
// "Access denied by Registration Server(s): %1."
const quint32 kRegLookupPhraseAccessDenied = 3;

// Characters an address may hold besides letters and digits.
const QString kRegLookupPhraseLocalChars = QStringLiteral("!#$%&*+-/=?^_{}|~.");
// Comma, space and angle brackets are missing on purpose: they end the domain part, which is how
// several addresses in one line come apart. Square brackets and the colon admit a bracketed
// address literal.
const QString kRegLookupPhraseDomainChars = QStringLiteral("-_.[]:");

// Held only to read or change the script state, never during a request to a server.
QMutex g_RegLookupPhraseMutex;
// Guarded by g_RegLookupPhraseMutex:
bool g_RegLookupPhraseScripted = false;
CRegLookupPhrase::Script g_RegLookupPhraseScript;
QList<CRegLookupPhrase::Script> g_RegLookupPhraseQueue;
int g_RegLookupPhraseCount = 0;

// ASCII letters and digits, and any letter or number above ASCII.
bool regLookupPhraseIsAlnum(QChar c)
{
    if (c.unicode() < 0x80)
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    // A QChar is one UTF-16 unit, so a letter stored as a surrogate pair does not count and ends
    // the run.
    return c.isLetterOrNumber();
}

bool regLookupPhraseContains(const QStringList &list, const QString &text)
{
    return list.contains(text, Qt::CaseInsensitive);
}

// The distributor code a search names: the registration's, only while the
// search is restricted to the provider's users.
QString regLookupPhraseDistributor(CRegServer *regServer)
{
    CSettings *settings = CKernel::sSettings();
    if (!regServer || !settings || !settings->getSettingAsBool(CSetting::ENABLE_PROVIDER_ONLY_SEARCH))
        return QString();
    // An empty result stands for a search without a distributor; it is also the answer when the
    // server or the settings are missing.
    return regServer->getDistributor();
}

// The text of the first child element of that name; empty when none.
QString regLookupPhraseChildText(const QDomElement &parent, const QString &name)
{
    return parent.firstChildElement(name).text();
}

} // namespace

// The phrase "Ann <ann@example.org>, bob@example.org" yields "ann@example.org"
// and "bob@example.org": around every "@" the longest run of address
// characters before it and after it. A derived text equal to the phrase
// (ignoring case) is left out, so a bare address is not searched twice.
QStringList CRegLookupPhrase::deriveEmailTexts(const QString &phrase)
{
    QStringList texts;
    if (!phrase.contains(QLatin1Char('@')))
        return texts;
    // The example above splits into "Ann <ann", "example.org>, bob" and "example.org". Each middle
    // part holds the domain of one address and the local part of the next.
    const QStringList parts = phrase.split(QLatin1Char('@'), Qt::KeepEmptyParts);
    QString before = parts.first();
    for (int i = 1; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        int start = before.size();
        while (start > 0
            && (regLookupPhraseIsAlnum(before.at(start - 1))
                || kRegLookupPhraseLocalChars.contains(before.at(start - 1))))
            --start;
        const QString local = before.mid(start);
        int end = 0;
        while (end < part.size()
            && (regLookupPhraseIsAlnum(part.at(end)) || kRegLookupPhraseDomainChars.contains(part.at(end))))
            ++end;
        const QString domain = part.left(end);
        const QString candidate = local + QLatin1Char('@') + domain;
        // Both sides must be present, so a lone "@" or "@example.org" yields nothing. Repeats that
        // differ only in case are dropped.
        if (!local.isEmpty() && !domain.isEmpty() && candidate.compare(phrase, Qt::CaseInsensitive) != 0
            && !regLookupPhraseContains(texts, candidate))
            texts.append(candidate);
        // Only what the domain did not use can serve as the next local part. "a@b@c" therefore
        // yields "a@b" alone: the "b" is used up, and the second round finds an empty local part.
        before = part.mid(end);
    }
    return texts;
}

int CRegLookupPhrase::lookupPhrase(bool byEmail, QString phrase, CInviteMemberList &members, CPhrase &message)
{
    {
        QMutexLocker locker(&g_RegLookupPhraseMutex);
        // Counted before the script is looked at, so real and scripted lookups both show up in
        // lookupCountForTesting().
        ++g_RegLookupPhraseCount;
        if (g_RegLookupPhraseScripted) {
            // Copied while the lock is held. Queued answers are used up first, then the standing
            // script answers without being consumed.
            const Script script
                = g_RegLookupPhraseQueue.isEmpty() ? g_RegLookupPhraseScript : g_RegLookupPhraseQueue.takeFirst();
            // Appended directly, without addEndUser(): scripted candidates are not sorted in and
            // do not touch the address book.
            members += script.candidates;
            return script.code;
        }
    }

    CRegServer *regServer = sRegServer();
    if (!regServer)
        return CRegResult::Failed;
    const QString ownServer = regServer->getRegServerName();
    CRegistration registration(ownServer);
    const QString distributor = regLookupPhraseDistributor(regServer);
    QStringList texts {phrase};
    message.clear();

    // The list grows while it is worked through.
    for (int i = 0; i < texts.size(); ++i) {
        // A copy, not a reference: appending to the list further down may move its elements.
        const QString text = texts.at(i);
        CXMLReader reply;
        const CRegResult::Code result = registration.searchByPhrase(byEmail, text, true, distributor, &reply);
        if (result != CRegResult::Success) {
            KM_WARNING << "Lookup failed. Server:" << ownServer << "Result:" << int(result);
            // The own server's answer applies to this device's registration.
            regServer->handleRegServerStatus(result, QString(), message, true, CRegServer::PT_Password);
            // Candidates gathered from earlier texts stay in the list even though the lookup
            // reports a failure.
            return int(result);
        }
        // Counts the entries of this reply. The size of members would not do, since it may include
        // candidates from earlier texts or from the caller.
        const int entries = addEndUsers(ownServer, reply, members);

        QStringList others;
        const QDomElement ask = reply.getNodeByTagName(QStringLiteral("askotherserver")).toElement();
        for (QDomElement e = ask.firstChildElement(QStringLiteral("regservername")); !e.isNull();
             e = e.nextSiblingElement(QStringLiteral("regservername")))
            others.append(e.text());

        // A reply that names other servers settles this text through them, even if they find
        // nobody. Derived addresses come into play only when the own server neither found a user
        // nor named a server.
        if (!others.isEmpty()) {
            askOtherServers(byEmail, others, ownServer, text, members, message);
        } else if (entries == 0) {
            if (i == 0) {
                // Derived only from the original phrase, in the first round, so the list cannot
                // keep growing.
                for (const QString &derived : deriveEmailTexts(phrase)) {
                    if (!regLookupPhraseContains(texts, derived))
                        texts.append(derived);
                }
            } else {
                CInviteMember byAddress;
                byAddress.memberEMail = text;
                byAddress.memberSendEmail = true;
                addEndUser(byAddress, members);
            }
        }
        // A message from the other servers stops the remaining texts, yet the lookup still returns
        // success; the caller has to look at the message as well.
        if (message.phraseID != KMPhraseIDNone)
            return CRegResult::Success;
    }
    return CRegResult::Success;
}

void CRegLookupPhrase::askOtherServers(bool byEmail, const QStringList &names, const QString &ownServer,
    const QString &text, CInviteMemberList &members, CPhrase &message)
{
    CRegServer *regServer = sRegServer();
    QStringList unlisted;
    QStringList denied;
    for (const QString &listed : names) {
        const QString name = listed.trimmed();
        bool fetchFailed = false;
        // Without a server object, every name counts as not authorized.
        if (!regServer || !regServer->isRegServerAccessAuthorized(name, &fetchFailed)) {
            unlisted.append(name);
            KM_WARNING << "Reg Server not in list. Server:" << name;
            continue;
        }
        // This server has already answered the same text in lookupPhrase().
        if (name == ownServer)
            continue;
        // On false the message is already set, so the rest is skipped. Candidates from the servers
        // asked before are kept.
        if (!addEndUsersFromServer(byEmail, name, text, message, members, denied))
            return;
    }
    // Refusals are reported only if there is nobody to show. The list may hold candidates from
    // earlier texts, and those silence the warning too.
    if (!members.isEmpty())
        return;
    // Unauthorized servers win over denied ones: with one of each, only the unauthorized one is
    // named.
    if (!unlisted.isEmpty()) {
        message = CPhrase(kRegLookupPhraseNotAuthorized, unlisted.join(QStringLiteral(", ")));
        message.count = unlisted.size();
    } else if (!denied.isEmpty()) {
        message = CPhrase(kRegLookupPhraseAccessDenied, denied.join(QStringLiteral(", ")));
        message.count = denied.size();
    }
}

bool CRegLookupPhrase::addEndUsersFromServer(bool byEmail, QString regServerName, QString phrase,
    CPhrase &message, CInviteMemberList &members, QStringList &deniedServers)
{
    CRegistration registration(regServerName);
    CXMLReader reply;
    const CRegResult::Code result
        = registration.searchByPhrase(byEmail, phrase, false, regLookupPhraseDistributor(sRegServer()), &reply);
    if (result == CRegResult::Success) {
        addEndUsers(regServerName, reply, members);
        return true;
    }
    KM_WARNING << "Lookup failed. Server:" << regServerName << "Result:" << int(result);
    if (result == CRegResult::AccessDenied) {
        deniedServers.append(regServerName);
        // True lets askOtherServers() go on to the next server; the refusal is only remembered for
        // a joint message at the end.
        return true;
    }
    // Another server's code says nothing about this device's registration:
    // it only becomes the message.
    message = CRegServer::translateServerStatus(result, QString(), CRegServer::PT_Password);
    return false;
}

int CRegLookupPhrase::addEndUsers(QString regServerName, CXMLReader &reply, CInviteMemberList &members)
{
    // A reply without this node gives a null element, so the loop does not run and the result is
    // 0.
    const QDomElement list = reply.getNodeByTagName(QStringLiteral("userlist")).toElement();
    int entries = 0;
    bool changed = false;
    for (QDomElement user = list.firstChildElement(); !user.isNull(); user = user.nextSiblingElement()) {
        ++entries;
        CInviteMember member;
        member.memberUserName = regLookupPhraseChildText(user, QStringLiteral("username"));
        member.memberEMail = regLookupPhraseChildText(user, QStringLiteral("email"));
        member.memberRegServerName = regServerName;
        member.memberSendEmail = true;
        if (addEndUser(member, members))
            changed = true;
    }
    // One backup after the whole reply rather than one for each changed user.
    if (changed) {
        if (CUserManager *users = sUserManager())
            users->backupUsers();
    }
    return entries;
}

bool CRegLookupPhrase::addEndUser(CInviteMember member, CInviteMemberList &members)
{
    // Added before any check, so false says nothing about the candidate, only that the address
    // book did not change. Duplicates are not filtered out.
    members.append(member);
    // Stable, so candidates that compare equal keep the order in which they arrived.
    std::stable_sort(members.begin(), members.end());
    if (member.memberUserName.isEmpty())
        return false;
    CUserManager *users = sUserManager();
    if (!users)
        return false;
    const CUserAddress entry = users->getAddress(member.memberUserName);
    // ID 0 marks a user name without an entry. Leaving here keeps strangers from a search reply
    // out of the address book.
    if (entry.getAddressID() == 0)
        return false;
    // Nothing to write if both values match. The comparison is exact, so an address that differs
    // only in case counts as a change.
    if (entry.getRegEmail() == member.memberEMail && entry.getRegServerName() == member.memberRegServerName)
        return false;
    const CUserAddress::VisibilityChangePolicy policy = (member.memberFlags & CUserAddress::A_Invisible)
        ? CUserAddress::VP_MakeInvisible
        : CUserAddress::VP_MakeVisible;
    quint32 addressID = 0;
    bool changed = false;
    if (!users->updateAddressBook(member.memberUserName, member.memberRegServerName, member.memberEMail, QString(),
            policy, addressID, changed, false, false, QString())) {
        KM_CRITICAL << "Failed to update address book. User:" << member.memberUserName;
        return false;
    }
    // As reported by updateAddressBook(); addEndUsers() uses it to decide on the backup.
    return changed;
}

void CRegLookupPhrase::setScriptForTesting(const Script &script)
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    g_RegLookupPhraseScripted = true;
    // Leaves the queue alone, so answers already waiting there still come first.
    g_RegLookupPhraseScript = script;
}

void CRegLookupPhrase::queueScriptForTesting(const Script &script)
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    g_RegLookupPhraseScripted = true;
    // Once the queue is empty, lookups fall back to the standing script, which has code -2000 and
    // no candidates unless one was set.
    g_RegLookupPhraseQueue.append(script);
}

void CRegLookupPhrase::resetForTesting()
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    // Stays true, so a reset does not lead back to the real servers.
    g_RegLookupPhraseScripted = true;
    g_RegLookupPhraseScript = Script();
    g_RegLookupPhraseQueue.clear();
    g_RegLookupPhraseCount = 0;
}

int CRegLookupPhrase::lookupCountForTesting()
{
    QMutexLocker locker(&g_RegLookupPhraseMutex);
    return g_RegLookupPhraseCount;
}
