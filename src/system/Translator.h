#pragma once

// CTranslator: the translator the translations service installs in the Qt
// application. Besides looking texts up in its loaded catalogue it customises
// every text Qt translates: the product name becomes the executable's name,
// and the words "Space"/"Spaces" become the configured replacements. Texts
// without a translation are customised too when they name the product or a
// Space, so an installed but empty translator still customises.
//
// A text whose "Space" may be replaced carries the disambiguation
// "SPACEFOLDER"; one that must stay carries "OTHER".
//
// Qt calls translate() on whichever thread translates a text; the fields are
// fixed at construction, so nothing here locks. Owned by CTranslations.

#include <QString>
#include <QTranslator>

#include "kernel/Kernel.h"

class CTranslator : public QTranslator, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CTranslator)

public:
    // Reads the replacement settings now; later changes need a new translator.
    explicit CTranslator(QObject *parent = nullptr);
    ~CTranslator() override;

    // n is -1 for a text without plural; otherwise Qt's plural handling gets it.
    QString translate(const char *context, const char *sourceText,
        const char *disambiguation = nullptr, int n = -1) const override;

    // The application-menu texts of the menu context, translated in this
    // class's own context; a null text for everything else.
    QString handleMacApplicationMenu(const char *context, const char *sourceText) const;
    // The product-name and Space-word customisation of a looked-up text.
    QString handleCustomization(const QString &translation, const char *context,
        const char *sourceText, const char *disambiguation) const;

private:
    const QString m_ProductName;
    const QString m_ProductNameWithVersion;
    const QString m_MakerName;
    const QString m_Label0;
    const QString m_Label1;
    const QString m_SpaceWord;
    const QString m_SpaceReplacement;
    const QString m_SpacesWord;
    const QString m_SpacesReplacement;
};
