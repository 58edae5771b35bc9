#pragma once

// Holds the phrase table and turns phrases into text in the user's language.
// Each row is looked up in the installed translation catalogues under its
// context ("CKernelPhrase", "ATransfer" or "CSetting"), its disambiguation
// and, for the rows with plural forms, the phrase's count; where no catalogue
// has it, the row's source text is shown. Reads only constant data and the
// catalogues, so any thread may translate. The rest of the program goes
// through CPhrase::toString(), which uses one shared instance.

#include <QObject>
#include <QString>

#include "kernel/Phrase.h"

class CKernelPhrase : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CKernelPhrase)

public:
    explicit CKernelPhrase(QObject *parent = nullptr);
    ~CKernelPhrase() override;

    // The row's text with its argument filled in, nothing else changed. An ID
    // without a row gives a null string, ID 0 an empty one.
    QString translate(KMPhraseID id, QString argument, int count) const;
    // As above, then the full-stop rule of the phrase.
    QString translate(const CPhrase &phrase) const;
    QString translate(const KMPhrase &phrase) const;
};
