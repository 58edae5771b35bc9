#pragma once

// User-facing messages travel as phrases, not as finished text: a row of the
// one phrase table, an optional argument for "%1" and a plural count. The
// text in the user's language is made only when the phrase is shown
// (toString()), so a phrase can be created on any thread, queued through the
// signal hub and stored before anyone knows which catalogue will show it.
//
// The table and the translation live in CKernelPhrase (KernelPhrase.h).

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

// A row of the phrase table; the IDs are used by their numbers. 0 is "no
// phrase"; not every number up to the last has a row.
enum KMPhraseID : quint32 {
    KMPhraseIDNone = 0,
    KMPhraseIDLast = 257,
};

// The phrase with its argument as a NUL-terminated UTF-8 byte string, for
// callers that keep no QString. Owns nothing: the bytes belong to whoever
// made it (see CPhrase::toPhrase()).
struct KMPhrase
{
    KMPhraseID phraseID;
    const char *argument; // null for no argument
    int count;
    bool noFullStop;
};

class CPhrase
{
public:
    // No phrase: shows as the empty text.
    CPhrase() = default;
    explicit CPhrase(quint32 id) : phraseID(static_cast<KMPhraseID>(id)) {}
    CPhrase(quint32 id, const QString &arg) : phraseID(static_cast<KMPhraseID>(id)), argument(arg) {}

    CPhrase(const CPhrase &other) = default;
    CPhrase &operator=(const CPhrase &other) = default;

    // The text in the user's language, after the full-stop rule.
    QString toString() const;
    // The plain form; its argument points into `buffer`, so it stays valid
    // only while `buffer` lives unchanged.
    KMPhrase toPhrase(QByteArray &buffer) const;
    // Back to "no phrase". Unlike default construction this leaves
    // noFullStop false; the phrase shows as the empty text either way.
    void clear();

    KMPhraseID phraseID = KMPhraseIDNone;
    // Put in place of "%1" by rows that take an argument; null when none.
    QString argument;
    // The plural number for the rows that have plural forms; ignored by the rest.
    int count = 0;
    // Set: a final "." of the text is removed. Not set: a "." is appended
    // to a text of a real phrase that lacks one.
    bool noFullStop = true;
};

Q_DECLARE_METATYPE(CPhrase)
