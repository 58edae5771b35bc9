#pragma once

// CTranslations: the process-wide translations service. It knows where the
// catalogues are (search folders, by default the resources'
// ":/translations/Translations"), how their names are formed (prefix, locale
// name, suffix: "application_de.qm"), which Qt and which application
// catalogue are installed in the Qt application and for which locales. It
// installs a catalogue for a wanted locale with a fallback, switches to the
// first available of a list of languages, lists the locales that have
// catalogues, and names languages.
//
// The translators it installs are CTranslator objects, which add the
// product-name and Space-word customisation to every text; with no catalogue
// at all an empty one is installed so that the customisation still applies.
//
// Every operation takes the recursive mutex, so the language code can be
// read from task threads; installing replaces translators in the Qt
// application and belongs on the main thread. Created on first use through
// instance(); the holder deletes it, with both translators, at exit.

#include <QList>
#include <QLocale>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include "kernel/Kernel.h"
#include "misc/Path.h"

class CTranslator;

// The native name of a language, for the languages the program offers.
QString nativeLanguageName(QLocale::Language language);

class CTranslations : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CTranslations)

public:
    // The resource folder the program's catalogues are compiled into.
    static const QString s_ResourceSearchPath;

    static CTranslations *instance();
    static bool exists();
    static bool isDestroyed();

    void setQtPrefix(const QString &prefix);
    void setAppPrefix(const QString &prefix);
    void setSuffix(const QString &suffix);
    QString qtPrefix() const;
    QString appPrefix() const;
    QString suffix() const;

    // Appends the folder unless an equal path is listed already.
    void addSearchPath(const CPath &path);
    QList<CPath> searchPaths() const;

    QLocale currentQtLocale() const;
    QLocale currentAppLocale() const;
    QString currentQtLanguageCode() const;
    QString currentAppLanguageCode() const;

    // Loads the catalogue into `translator` when given (else into a
    // temporary one); Qt's loader also finds shortened names
    // ("application_de_DE" finds "application_de.qm").
    bool isQtTranslationAvailable(const QLocale &locale, CTranslator *translator = nullptr);
    bool isAppTranslationAvailable(const QLocale &locale, CTranslator *translator = nullptr);

    bool installQtTranslation(const QLocale &locale);
    bool installAppTranslation(const QLocale &locale);
    // The wanted locale, else the fallback, for both catalogues; with no
    // application catalogue at all an empty translator. Always true.
    bool installTranslation(const QLocale &wanted, const QLocale &fallback);
    // Switches to the first language of the list that has an application
    // catalogue, and stores it in the setting `language`.
    void updateTranslations(const QStringList &languages);

    QList<QLocale> availableQtTranslations();
    QList<QLocale> availableAppTranslations();
    // Locale names ordered by their languages' native names.
    Q_INVOKABLE QStringList availableAppTranslationCodes();
    Q_INVOKABLE QString nativeLanguageName(const QString &lang) const;

    static QString languageFromLocale(const QLocale &locale);
    static QString countryFromLocale(const QLocale &locale);
    static QString languageCodeFromLocale(const QLocale &locale);

protected:
    CTranslations();
    ~CTranslations() override;

    bool isTranslationAvailable(
        const QString &prefix, const QLocale &locale, CTranslator *translator);
    QList<QLocale> availableTranslations(const QString &prefix, const QString &suffix);
    bool installTranslator(bool qt, const QLocale &locale);
    // Main thread: takes `current` out of the application, deletes it and
    // installs `replacement` in its place.
    void refreshTranslator(CTranslator *&current, CTranslator *replacement);

private:
    mutable QRecursiveMutex m_Mutex;
    // Guarded by m_Mutex:
    QList<CPath> m_SearchPaths;
    QString m_QtPrefix;
    QString m_AppPrefix;
    QString m_Suffix;
    QLocale m_CurrentQtLocale;
    QLocale m_CurrentAppLocale;
    CTranslator *m_QtTranslator = nullptr;
    CTranslator *m_AppTranslator = nullptr;
};

// The type kept in the process-wide holder; adds nothing.
class CTranslationsSingleton : public CTranslations
{
public:
    CTranslationsSingleton() = default;
    ~CTranslationsSingleton() override = default;
};
