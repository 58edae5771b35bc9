/*
 * Finds, loads and installs the two translation catalogues of the running application, one for
 * Qt's own texts and one for the program's. A lookup joins prefix and locale name, tries the
 * search folders in order and loads the first match into a translator. Installing swaps that
 * translator for the current one through refreshTranslator() and records the locale asked for. The
 * prefixes, suffix, folders, locales and both translators share one mutex, which has to be
 * recursive because the public methods call each other while holding it. Search folders must be
 * added before any catalogue can be found.
 */
#include "system/Translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QGlobalStatic>
#include <QMap>
#include <QMutexLocker>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "system/Translator.h"

// Q_INIT_RESOURCE must be used outside any namespace. The catalogues live in
// this static library, whose resource object is linked only when referenced.
static bool translationsRegisterResources()
{
    Q_INIT_RESOURCE(kavrimond_translations);
    return true;
}

// The holder builds the object on the first call of instance(), even when several threads race for
// it. It needs the derived type because the constructor of CTranslations is protected. Once the
// holder is destroyed at exit, instance() returns null, so late callers have to ask isDestroyed()
// or exists() first.
Q_GLOBAL_STATIC(CTranslationsSingleton, kmTranslations)

const QString CTranslations::s_ResourceSearchPath = QStringLiteral(":/translations/Translations");

// A language added to the catalogues needs a case here as well: availableAppTranslationCodes()
// passes the language of each locale it lists, and one without a case trips the assertion before
// Qt's own name is used.
QString nativeLanguageName(QLocale::Language language)
{
    switch (language) {
    case QLocale::Dutch:
        return QStringLiteral("Nederlands");
    case QLocale::English:
        return QStringLiteral("English");
    case QLocale::Finnish:
        return QStringLiteral("Suomi");
    case QLocale::French:
        return QStringLiteral("Fran\u00e7ais");
    case QLocale::German:
        return QStringLiteral("Deutsch");
    case QLocale::Italian:
        return QStringLiteral("Italiano");
    case QLocale::NorwegianBokmal:
        return QStringLiteral("Norsk");
    case QLocale::Portuguese:
        return QStringLiteral("Portugu\u00eas");
    case QLocale::Spanish:
        return QStringLiteral("Espa\u00f1ol");
    default:
        KM_ASSERT(false);
        return QLocale(language, QLocale::AnyCountry).nativeLanguageName();
    }
}

CTranslations *CTranslations::instance()
{
    return kmTranslations();
}

// Asks the holder without creating the object, which instance() would do. It is false both before
// the first use and after destruction.
bool CTranslations::exists()
{
    return kmTranslations.exists() && !kmTranslations.isDestroyed();
}

// Also false while the object has not been created yet, so a false result does not mean that there
// is one.
bool CTranslations::isDestroyed()
{
    return kmTranslations.isDestroyed();
}

// Both translators start out empty and are not installed in the application. They only give
// refreshTranslator() something to replace. The search list starts empty too, so
// s_ResourceSearchPath has to come in through addSearchPath().
CTranslations::CTranslations()
    : m_QtPrefix(QStringLiteral("qt_"))
    , m_AppPrefix(QStringLiteral("application_"))
    , m_Suffix(QStringLiteral(".qm"))
    , m_QtTranslator(new CTranslator(nullptr))
    , m_AppTranslator(new CTranslator(nullptr))
{
    // The static makes the registration run once per process. It has to happen before the first
    // lookup, or the ":/translations" folder would not be there to search.
    static const bool registered = translationsRegisterResources();
    Q_UNUSED(registered);
}

// A QTranslator takes itself out of the application when it is destroyed, so no removeTranslator()
// call is needed before the deletes.
CTranslations::~CTranslations()
{
    delete m_QtTranslator;
    delete m_AppTranslator;
}

// Affects later lookups only: a catalogue that is already installed stays until the next install
// call. The same holds for the other two setters.
void CTranslations::setQtPrefix(const QString &prefix)
{
    QMutexLocker locker(&m_Mutex);
    m_QtPrefix = prefix;
}

void CTranslations::setAppPrefix(const QString &prefix)
{
    QMutexLocker locker(&m_Mutex);
    m_AppPrefix = prefix;
}

void CTranslations::setSuffix(const QString &suffix)
{
    QMutexLocker locker(&m_Mutex);
    m_Suffix = suffix;
}

QString CTranslations::qtPrefix() const
{
    QMutexLocker locker(&m_Mutex);
    return m_QtPrefix;
}

QString CTranslations::appPrefix() const
{
    QMutexLocker locker(&m_Mutex);
    return m_AppPrefix;
}

QString CTranslations::suffix() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Suffix;
}

// The order of the calls matters, because isTranslationAvailable() stops at the first folder that
// has a match.
void CTranslations::addSearchPath(const CPath &path)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_SearchPaths.contains(path))
        m_SearchPaths.append(path);
}

// Returns a copy, so the caller can walk the list without holding the mutex.
QList<CPath> CTranslations::searchPaths() const
{
    QMutexLocker locker(&m_Mutex);
    return m_SearchPaths;
}

// Until a Qt catalogue has been installed this is the default locale the field was constructed
// with, not a sign that something is loaded.
QLocale CTranslations::currentQtLocale() const
{
    QMutexLocker locker(&m_Mutex);
    return m_CurrentQtLocale;
}

QLocale CTranslations::currentAppLocale() const
{
    QMutexLocker locker(&m_Mutex);
    return m_CurrentAppLocale;
}

// Takes the mutex only inside currentQtLocale(). The code is then worked out from the copy.
QString CTranslations::currentQtLanguageCode() const
{
    return languageCodeFromLocale(currentQtLocale());
}

QString CTranslations::currentAppLanguageCode() const
{
    return languageCodeFromLocale(currentAppLocale());
}

bool CTranslations::isQtTranslationAvailable(const QLocale &locale, CTranslator *translator)
{
    QMutexLocker locker(&m_Mutex);
    return isTranslationAvailable(m_QtPrefix, locale, translator);
}

bool CTranslations::isAppTranslationAvailable(const QLocale &locale, CTranslator *translator)
{
    QMutexLocker locker(&m_Mutex);
    return isTranslationAvailable(m_AppPrefix, locale, translator);
}

// A true result also means that the caller's translator now holds the catalogue, which
// installTranslator() relies on. Without a translator the catalogue is loaded into a temporary one
// and dropped on return.
bool CTranslations::isTranslationAvailable(
    const QString &prefix, const QLocale &locale, CTranslator *translator)
{
    QMutexLocker locker(&m_Mutex);
    CTranslator temporary;
    CTranslator *target = translator ? translator : &temporary;
    const QString fileName = prefix + locale.name();
    // Each folder is tried with every shortened name before the next folder is looked at. For
    // de_DE, "application_de.qm" in the first folder therefore wins over "application_de_DE.qm" in
    // the second.
    for (const CPath &path : qAsConst(m_SearchPaths)) {
        // Qt's loader tries the name with and without the suffix, then cuts
        // it back at the last "_" step by step.
        if (target->load(fileName, path.absolutePathAndName(), QStringLiteral("_"), m_Suffix))
            return true;
    }
    return false;
}

bool CTranslations::installQtTranslation(const QLocale &locale)
{
    return installTranslator(true, locale);
}

bool CTranslations::installAppTranslation(const QLocale &locale)
{
    return installTranslator(false, locale);
}

// Loads into a new translator before touching the installed one, so a missing catalogue leaves the
// current language working and returns false. The new translator also reads the Space replacement
// settings afresh, as CTranslator does so only when constructed.
bool CTranslations::installTranslator(bool qt, const QLocale &locale)
{
    QMutexLocker locker(&m_Mutex);
    CTranslator *translator = new CTranslator(nullptr);
    // This check is also the load: on success the new translator is filled and ready to install.
    if (!isTranslationAvailable(qt ? m_QtPrefix : m_AppPrefix, locale, translator)) {
        // English is the language the texts are written in: without a
        // catalogue for it (or for the C locale) nothing is missing.
        if (locale.language() == QLocale::English || locale.language() == QLocale::C)
            KM_LOG << QStringLiteral("no %1 translation needed for locale: %2")
                          .arg(qt ? QStringLiteral("qt") : QStringLiteral("app"), locale.name());
        else if (qt)
            KM_WARNING << QStringLiteral("failed to install qt translation for locale: %1").arg(locale.name());
        else
            KM_WARNING << QStringLiteral("failed to install app translation for locale: %1").arg(locale.name());
        delete translator;
        return false;
    }
    if (qt) {
        KM_LOG << QStringLiteral("installing qt translation for locale: %1").arg(locale.name());
        // From here the member owns the new translator. The locale stored next is the one asked
        // for, even when a shorter name matched: de_DE served by "application_de.qm" is kept as
        // de_DE.
        refreshTranslator(m_QtTranslator, translator);
        m_CurrentQtLocale = locale;
    } else {
        KM_LOG << QStringLiteral("installing app translation for locale: %1").arg(locale.name());
        refreshTranslator(m_AppTranslator, translator);
        m_CurrentAppLocale = locale;
    }
    return true;
}

// The first parameter is a reference to m_QtTranslator or m_AppTranslator, so the assignment
// updates the member itself. The old translator leaves the application before it is deleted, and
// the member never keeps a pointer to a deleted one.
void CTranslations::refreshTranslator(CTranslator *&current, CTranslator *replacement)
{
    KM_ASSERT(kmCheckMainThread());
    if (current) {
        QCoreApplication::removeTranslator(current);
        delete current;
    }
    current = replacement;
    // Qt sends a language-change event to the application.
    QCoreApplication::installTranslator(replacement);
}

bool CTranslations::installTranslation(const QLocale &wanted, const QLocale &fallback)
{
    QMutexLocker locker(&m_Mutex);
    // Qt's catalogue goes first because the application asks the most recently installed
    // translator first, which puts the program's own catalogue ahead. A missing Qt catalogue does
    // not change the result.
    if (!installQtTranslation(wanted))
        installQtTranslation(fallback);
    // The fallback is tried only when the wanted locale has no catalogue. With fr wanted and
    // English as fallback, a found "application_fr.qm" ends the method here.
    if (installAppTranslation(wanted) || installAppTranslation(fallback))
        return true;
    // No catalogue at all: an empty translator still customises every text.
    refreshTranslator(m_AppTranslator, new CTranslator(nullptr));
    return true;
}

// The list is in order of preference, and the first entry with an application catalogue decides.
// With {"xx", "de"} and only a German catalogue, "xx" is passed over and "de" is installed. If no
// entry has a catalogue, language and setting stay as they are.
void CTranslations::updateTranslations(const QStringList &languages)
{
    QMutexLocker locker(&m_Mutex);
    const QString currentCode = currentAppLanguageCode();
    for (const QString &name : languages) {
        if (!isAppTranslationAvailable(QLocale(name)))
            continue;
        // The current code is a bare language code in lower case, so an entry such as "de" that
        // equals it ends the search without reinstalling or storing anything.
        if (name == currentCode)
            return;
        if (installTranslation(QLocale(name), QLocale(QLocale::English, QLocale::AnyCountry))) {
            // Without a settings object the language is still switched, just not remembered.
            if (CSettings *settings = CKernel::sSettings())
                settings->setSetting(CSetting::LANGUAGE, name);
            return;
        }
    }
}

// Works backwards from file names: "application_de.qm" with the prefix "application_" and the
// suffix ".qm" leaves "de", which becomes a locale. Both parts must be non-empty, otherwise the
// method asserts and returns an empty list. The same file name in two folders is handled twice.
QList<QLocale> CTranslations::availableTranslations(const QString &prefix, const QString &suffix)
{
    QList<QLocale> locales;
    if (prefix.isEmpty() || suffix.isEmpty()) {
        kmPrintAssert("!prefix.isEmpty() && !suffix.isEmpty()", __FILE__, __LINE__, nullptr);
        return locales;
    }
    QMutexLocker locker(&m_Mutex);
    QStringList names;
    const QStringList filter {QStringLiteral("%1*%2").arg(prefix, suffix)};
    for (const CPath &path : qAsConst(m_SearchPaths))
        names += QDir(path.absolutePathAndName()).entryList(filter, QDir::Files | QDir::NoDotAndDotDot);

    const QLocale system = QLocale::system();
    for (const QString &fileName : qAsConst(names)) {
        QString rest = fileName;
        if (rest.endsWith(suffix))
            rest.chop(suffix.size());
        if (rest.startsWith(prefix))
            rest.remove(0, prefix.size());
        // QLocale turns a name it cannot read into the C locale, which is how the next test
        // recognises a file name without a usable locale.
        const QLocale locale(rest);
        if (locale == QLocale::c()) {
            KM_CRITICAL << QStringLiteral("invalid locale format: %1").arg(fileName);
        } else if (locale.name() == system.name()) {
            // Compared by name: Qt's system locale never equals a locale
            // made from a name.
            KM_CRITICAL << QStringLiteral(
                "unknown language and country: %1 ,defaulting to system locale: %2")
                               .arg(fileName, system.name());
        } else {
            locales.append(locale);
        }
    }
    return locales;
}

QList<QLocale> CTranslations::availableQtTranslations()
{
    QMutexLocker locker(&m_Mutex);
    return availableTranslations(m_QtPrefix, m_Suffix);
}

QList<QLocale> CTranslations::availableAppTranslations()
{
    QMutexLocker locker(&m_Mutex);
    return availableTranslations(m_AppPrefix, m_Suffix);
}

// The list is never empty, because English stands in when no catalogue is listed. With German and
// Finnish catalogues the German name comes first, since "Deutsch" sorts before "Suomi".
QStringList CTranslations::availableAppTranslationCodes()
{
    QMutexLocker locker(&m_Mutex);
    // Keyed by native name, so the list comes out in that order and a later
    // locale of the same language replaces an earlier one.
    QMap<QString, QString> byNativeName;
    const QList<QLocale> locales = availableAppTranslations();
    for (const QLocale &locale : locales)
        byNativeName.insert(::nativeLanguageName(locale.language()), locale.name());
    if (byNativeName.isEmpty()) {
        const QLocale english(QLocale::English, QLocale::AnyCountry);
        byNativeName.insert(::nativeLanguageName(english.language()), english.name());
    }
    return byNativeName.values();
}

QString CTranslations::nativeLanguageName(const QString &lang) const
{
    // The leading "::" picks the free function; the bare name would find this member. A text that
    // QLocale cannot read yields the C language, which ends in the asserting default branch.
    return ::nativeLanguageName(QLocale(lang).language());
}

// The names go through tr(), so they come out in the installed application language. Each is a
// literal because Qt's extraction tool collects only literal texts. A language without a case gets
// Qt's English name, untranslated.
QString CTranslations::languageFromLocale(const QLocale &locale)
{
    switch (locale.language()) {
    case QLocale::Chinese:
        // Taiwan is told apart by its country: zh_TW gives "Chinese (Taiwan)", where the part in
        // brackets is Qt's English country name.
        if (locale.country() == QLocale::Taiwan)
            return QStringLiteral("%1 (%2)").arg(tr("Chinese"), countryFromLocale(locale));
        return tr("Chinese");
    case QLocale::Czech:
        return tr("Czech");
    case QLocale::English:
        return tr("English");
    case QLocale::Finnish:
        return tr("Finnish");
    case QLocale::French:
        return tr("French");
    case QLocale::German:
        return tr("German");
    case QLocale::Hungarian:
        return tr("Hungarian");
    case QLocale::Italian:
        return tr("Italian");
    case QLocale::Japanese:
        return tr("Japanese");
    case QLocale::NorwegianBokmal:
        return tr("Norwegian");
    case QLocale::Polish:
        return tr("Polish");
    case QLocale::Portuguese:
        return tr("Portuguese");
    case QLocale::Russian:
        return tr("Russian");
    case QLocale::Slovak:
        return tr("Slovak");
    case QLocale::Slovenian:
        return tr("Slovenian");
    case QLocale::Spanish:
        return tr("Spanish");
    case QLocale::Swedish:
        return tr("Swedish");
    case QLocale::Ukrainian:
        return tr("Ukrainian");
    default:
        return QLocale::languageToString(locale.language());
    }
}

QString CTranslations::countryFromLocale(const QLocale &locale)
{
    return QLocale::countryToString(locale.country());
}

// Keeps the part before the first "_": "de_DE" gives "de", and the C locale, whose name is "C",
// gives "c".
QString CTranslations::languageCodeFromLocale(const QLocale &locale)
{
    const QStringList localeSplit = locale.name().split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (localeSplit.isEmpty()) {
        kmPrintAssert("!localeSplit.isEmpty()", __FILE__, __LINE__, nullptr);
        return QString();
    }
    return localeSplit.first().toLower();
}
