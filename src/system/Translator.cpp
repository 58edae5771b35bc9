/*
 * Translates a text through the loaded catalogue and then rewrites the product name and the words
 * "Space" and "Spaces" in the result. Known application-menu texts are answered first and skip the
 * rewriting. A text without a translation is normally returned empty, which lets Qt go on to its
 * other translators and finally to the source text; only texts that name the product or a
 * replaceable Space are filled in from the source here. The names and replacements are read once,
 * at construction.
 */
#include "system/Translator.h"

#include <QRegularExpression>

#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {

// Without a settings object the fallback is the word itself, so the later replacement changes
// nothing.
QString translatorSetting(CSetting::ID id, const char *fallback)
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSettingAsString(id) : QString::fromLatin1(fallback);
}

// The application-menu texts a platform menu asks for.
bool translatorIsMenuText(const char *sourceText)
{
    static const char *const menuTexts[] = {"Services", "Hide %1", "Hide Others", "Show All",
        "Preferences...", "Quit %1", "About %1"};
    // The whole text has to match, with "%1" still in it, because the source text arrives before
    // its arguments are filled in.
    for (const char *text : menuTexts) {
        if (qstrcmp(text, sourceText) == 0)
            return true;
    }
    return false;
}

bool translatorHasText(const char *text)
{
    return text && *text;
}

} // namespace

CTranslator::CTranslator(QObject *parent)
    : QTranslator(parent)
    , m_ProductName(QStringLiteral("Kavrimond"))
    , m_ProductNameWithVersion(QStringLiteral("Kavrimond 3"))
    , m_MakerName(QStringLiteral("Kavrimond Systems"))
    , m_Label0(QString::fromWCharArray(kmLabel(KmLabelExecutableName)))
    , m_Label1(QString::fromWCharArray(kmLabel(KmLabelApplicationName)))
    , m_SpaceWord(QStringLiteral("Space"))
    , m_SpaceReplacement(translatorSetting(CSetting::SPACE_REPLACEMENT, "Space"))
    , m_SpacesWord(QStringLiteral("Spaces"))
    , m_SpacesReplacement(translatorSetting(CSetting::SPACES_REPLACEMENT, "Spaces"))
{
}

CTranslator::~CTranslator() = default;

QString CTranslator::translate(
    const char *context, const char *sourceText, const char *disambiguation, int n) const
{
    // A non-empty result is final, so menu texts never pass through handleCustomization().
    const QString menuText = handleMacApplicationMenu(context, sourceText);
    if (!menuText.isEmpty())
        return menuText;
    const QString translation = QTranslator::translate(context, sourceText, disambiguation, n);
    return handleCustomization(translation, context, sourceText, disambiguation);
}

QString CTranslator::handleMacApplicationMenu(const char *context, const char *sourceText) const
{
    if (!context || !sourceText || qstrcmp(context, "MAC_APPLICATION_MENU") != 0
        || !translatorIsMenuText(sourceText))
        return QString();
    // Looked up in this catalogue only: asking the application would take
    // its translator lock a second time on this thread.
    const QString translated = QTranslator::translate("CTranslator", sourceText, nullptr, -1);
    // Falling back to the source text keeps an empty result free to mean "not a menu text", which
    // is what translate() tests for.
    return translated.isEmpty() ? QString::fromUtf8(sourceText) : translated;
}

// Works in two stages: first it decides whether an untranslated text may take its source text as
// the result, then it rewrites whatever result there is. A text still empty after the first stage
// passes through unchanged.
QString CTranslator::handleCustomization(const QString &translation, const char *context,
    const char *sourceText, const char *disambiguation) const
{
    QString result = translation;
    if (result.isEmpty() && sourceText) {
        const QString source = QString::fromUtf8(sourceText);
        if (source.isEmpty())
            return result;
        if (source.contains(m_ProductName, Qt::CaseInsensitive)) {
            result = source;
        } else if (source.contains(m_SpaceWord)) {
            const QString contextText = QString::fromUtf8(context ? context : "");
            // The disambiguation decides before the context does. "SPACEFOLDER" anywhere in it
            // takes the source text, while "OTHER" or an unknown one leaves the result empty.
            if (translatorHasText(disambiguation)) {
                const QString comment = QString::fromUtf8(disambiguation);
                if (comment.contains(QLatin1String("SPACEFOLDER"))) {
                    result = source;
                } else if (!comment.contains(QLatin1String("OTHER"))) {
                    KM_WARNING << "Space with unknown disambiguation" << source << contextText
                               << comment;
                }
            } else if (contextText == QLatin1String("QShortcut")) {
                // Key names such as "Space" stay as Qt has them.
            } else if (contextText == QLatin1String("frmKavrimondMain")) {
                result = source;
            } else {
                KM_WARNING << "'Space' without disambiguation" << source << contextText;
                result = source;
            }
        }
    }

    // A text that holds the maker's name is left whole, because the product name is part of
    // "Kavrimond Systems" and would be replaced inside it. A text that already holds the
    // executable's name is left alone as well.
    if (!result.isEmpty() && result.contains(m_ProductName, Qt::CaseInsensitive)
        && !result.contains(m_MakerName) && !result.contains(m_Label0)) {
        // The versioned name first, or "Kavrimond 3" would become "palvorine 3".
        result.replace(m_ProductNameWithVersion, m_Label1);
        result.replace(m_ProductName, m_Label0);
    }

    // The plain search comes first and spares most texts the regular expression. The word
    // boundaries then leave words such as "Spacebar" untouched.
    if (!result.isEmpty() && result.contains(m_SpaceWord)
        && QRegularExpression(QStringLiteral("\\bSpaces?\\b")).match(result).hasMatch()) {
        // The boundary after "Space" keeps this pattern from matching inside "Spaces", which has
        // its own replacement. With "Folder" and "Folders" configured, "Move Space to Spaces"
        // becomes "Move Folder to Folders".
        result.replace(QRegularExpression(QStringLiteral("\\bSpace\\b")), m_SpaceReplacement);
        result.replace(QRegularExpression(QStringLiteral("\\bSpaces\\b")), m_SpacesReplacement);
    }
    return result;
}
