// The @-names of setting values: @-constants (fixed folders of the machine),
// replaced when a value is set, and @-settings (names for other settings),
// replaced each time a value is read.

#include "kernel/Settings.h"

#include "kernel/Logging.h"

namespace {

// The @-settings in the order they are replaced.
const char *const kAtSettingNames[] = {
    "@data_path",
    "@kavrimond_home",
    "@spaces_path",
    "@default_spaces_path",
    "@default_virtual_spaces_path",
    "@enable-space-webaccess",
    "@default-fs-locking",
};

// One bit per @-setting name whose value this thread is computing right now.
// A value that leads back to a name being computed ("@data_path" inside
// data-path) leaves that name in the text instead of recursing for ever.
thread_local unsigned t_ResolvingNames = 0;

class CResolvingGuard
{
public:
    explicit CResolvingGuard(unsigned bit)
        : m_Bit(bit)
    {
        t_ResolvingNames |= m_Bit;
    }
    ~CResolvingGuard() { t_ResolvingNames &= ~m_Bit; }

private:
    const unsigned m_Bit;
};

// Values may come from the registration server, and a value naming another
// @-setting many times grows by that factor at every level. Real chains are
// two or three levels deep ("@spaces_path" -> home -> data folder) and far
// shorter than these limits.
constexpr int kAtSettingsMaxDepth = 4;       // deeper names stay as text
constexpr int kAtSettingsMaxSize = 64 * 1024; // characters of one result
// Characters one read may produce over all its levels; without it a read
// that stays under the size limit at every level can still take seconds.
constexpr qint64 kAtSettingsMaxWork = 1024 * 1024;

thread_local int t_AtSettingsDepth = 0;
thread_local qint64 t_AtSettingsWork = 0;
thread_local bool t_AtSettingsWarned = false;

class CAtSettingsLevel
{
public:
    CAtSettingsLevel() { ++t_AtSettingsDepth; }
    ~CAtSettingsLevel() { --t_AtSettingsDepth; }
};

// The unexpanded text, with one warning per read.
QString atSettingsRefused(const QString &unexpanded, const QString &name, qint64 size)
{
    if (!t_AtSettingsWarned) {
        t_AtSettingsWarned = true;
        KM_WARNING << "Refused to expand a setting value beyond its size limit. Name:"
                   << qUtf8Printable(name) << "Size:" << size;
    }
    return unexpanded;
}

QString folderText(const CPath &path)
{
    return path.absolutePathAndName(true);
}

} // namespace

QString CSettings::resolveAtConstants(QString text) const
{
    if (!text.contains(QLatin1Char('@')))
        return text;
    if (text.contains(QLatin1String("@executable_path")))
        replaceAts(text, QStringLiteral("@executable_path"), folderText(getExecutablePath()));
    if (text.contains(QLatin1String("@user_home"))) {
        const QString home = getUserHome().absolutePathAndName();
        if (home.isEmpty() || home == QLatin1String("/")) {
            KM_CRITICAL << "QDir::homePath() returns empty string";
        }
        replaceAts(text, QStringLiteral("@user_home"), folderText(getUserHome()));
    }
    if (text.contains(QLatin1String("@user_shared_path")))
        replaceAts(text, QStringLiteral("@user_shared_path"), folderText(getUserSharedPath()));
    if (text.contains(QLatin1String("@resource_data_path")))
        replaceAts(text, QStringLiteral("@resource_data_path"), folderText(getResourceDataPath()));
    if (text.contains(QLatin1String("@resource_path")))
        replaceAts(text, QStringLiteral("@resource_path"), folderText(getResourcePath()));
    if (text.contains(QLatin1String("@default_kavrimond_home")))
        replaceAts(
            text, QStringLiteral("@default_kavrimond_home"), folderText(getDefaultKavrimondHome()));
    return text;
}

QString CSettings::resolveAtSettings(QString text) const
{
    if (!text.contains(QLatin1Char('@')))
        return text;
    if (t_AtSettingsDepth == 0) {
        t_AtSettingsWork = 0;
        t_AtSettingsWarned = false;
    }
    if (t_AtSettingsDepth >= kAtSettingsMaxDepth)
        return text;
    const QString unexpanded = text;
    const int count = int(sizeof(kAtSettingNames) / sizeof(kAtSettingNames[0]));
    for (int index = 0; index < count; ++index) {
        const QString name = QLatin1String(kAtSettingNames[index]);
        const unsigned bit = 1u << index;
        if (!text.contains(name) || (t_ResolvingNames & bit))
            continue;
        if (t_AtSettingsWork > kAtSettingsMaxWork)
            return atSettingsRefused(unexpanded, name, t_AtSettingsWork);
        QString value;
        {
            CResolvingGuard guard(bit);
            CAtSettingsLevel level;
            value = atSettingValue(index);
        }
        // Measured before replacing, so that a refused result is never built.
        const qint64 grown = qint64(text.size()) + qint64(text.count(name)) * (value.size() + 1);
        if (grown > kAtSettingsMaxSize)
            return atSettingsRefused(unexpanded, name, grown);
        replaceAts(text, name, value);
        t_AtSettingsWork += text.size();
    }
    return text;
}

QString CSettings::atSettingValue(int nameIndex) const
{
    switch (nameIndex) {
    case 0:
        return folderText(getSettingAsCPath(CSetting::DATA_PATH));
    case 1:
        return folderText(getSettingAsCPath(CSetting::KAVRIMOND_HOME));
    case 2:
        return folderText(getSettingAsCPath(CSetting::SPACES_PATH));
    case 3:
        return folderText(getDefaultSpacesDirectory());
    case 4:
        return folderText(getDefaultVirtualSpacesDirectory());
    case 5: {
        const QString access = getSettingAsString(CSetting::ENABLE_SPACE_WEBACCESS);
        if (access == QLatin1String("user-false"))
            return QStringLiteral("false");
        if (access == QLatin1String("user-true"))
            return QStringLiteral("true");
        return QStringLiteral("default");
    }
    default:
        return getSettingAsString(CSetting::DEFAULT_FS_LOCKING);
    }
}

QString CSettings::resolveAtVariables(QString text) const
{
    return resolveAtSettings(resolveAtConstants(text));
}

void CSettings::replaceAts(QString &text, const QString &name, const QString &value) const
{
    const QString nameWithSlash = name + QLatin1Char('/');
    if (value.endsWith(QLatin1Char('/'))) {
        text.replace(nameWithSlash, value);
        text.replace(name, value.left(value.size() - 1));
    } else {
        text.replace(nameWithSlash, value + QLatin1Char('/'));
        text.replace(name, value);
    }
}
