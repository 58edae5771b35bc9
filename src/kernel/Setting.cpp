#include "kernel/Setting.h"

#include <mutex>
#include <shared_mutex>

#include <QVariant>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {

enum class WriteOutcome { Refused, Unchanged, Stored };

// What a warning shows of a value: the quoted text, never a credential.
QString shownValue(int id, const QString &text)
{
    if (CSetting::isSecret(id))
        return QStringLiteral("(hidden)");
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

bool CSetting::isSecret(int id)
{
    return id == PROXY_CREDENTIALS || id == SCREEN_LOCK_PIN || id == HTTP_API_PASSWORD
        || id == SUPER_PIN_HASH_SALT || id == LEGACY_PIN_HASH_SALT || id == PASSWORD_HASH_SALT
        || id == RECOVERY_KEY_CONSTANT || id == HVPG_APPLICATION_PASS_PHRASE
        || id == HVPG_KEY_PASS_PHRASE || isFixed(id);
}

bool CSetting::isFixed(int id)
{
    return id == MASTER_PASS_PHRASE || id == SUPER_PIN_DATA_PASSWORD;
}

void CSetting::init(CSettings *settings, int i)
{
    if (g_SettingData[i].ID != i)
        kmPrintAssert("(int) g_SettingData[i].ID == i", __FILE__, __LINE__, nullptr);
    const SettingData &row = g_SettingData[i];

    QStringList words;
    if (row.type == Enum && row.enumValues) {
        const QStringList parts = QString::fromLatin1(row.enumValues).split(QLatin1Char(','));
        for (const QString &part : parts)
            words.append(part.trimmed());
    } else if (row.type == Bool) {
        words << QStringLiteral("false") << QStringLiteral("true");
    }
    QString prepared;
    if (!row.defaultValue.isNull())
        prepared
            = settings->convertSetting(ID(row.ID), settings->resolveAtConstants(row.defaultValue));

    // The store and the ID never change after the first init; writing them
    // only then keeps unlocked readers of these two fields race-free.
    if (m_Settings != settings)
        m_Settings = settings;
    if (m_ID != row.ID)
        m_ID = row.ID;

    std::unique_lock<std::shared_mutex> locker(settings->m_ValuesLock);
    m_MinimumValue = std::numeric_limits<qint64>::min();
    m_MaximumValue = std::numeric_limits<qint64>::max();
    m_ReadOnly = false;
    m_EnumValues = words;
    m_Value = QString();
    if (!row.defaultValue.isNull())
        setValueLocked(true, prepared, false, false);
}

void CSetting::setMinimumValue(qint64 value)
{
    std::unique_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    m_MinimumValue = value;
}

void CSetting::setMaximumValue(qint64 value)
{
    std::unique_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    m_MaximumValue = value;
}

const char *CSetting::key() const
{
    return g_SettingData[m_ID].key;
}

bool CSetting::isReadOnly() const
{
    std::shared_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    return m_ReadOnly;
}

QString CSetting::rawValue() const
{
    std::shared_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    return m_Value;
}

qint64 CSetting::minimumValue() const
{
    std::shared_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    return m_MinimumValue;
}

qint64 CSetting::maximumValue() const
{
    std::shared_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    return m_MaximumValue;
}

QString CSetting::toString() const
{
    return m_Settings->resolveAtSettings(rawValue());
}

qint64 CSetting::toInt() const
{
    QString text;
    qint64 minimum;
    qint64 maximum;
    QStringList words;
    {
        std::shared_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
        text = m_Value;
        minimum = m_MinimumValue;
        maximum = m_MaximumValue;
        words = m_EnumValues;
    }
    text = m_Settings->resolveAtSettings(text);

    const SettingData &row = g_SettingData[m_ID];
    qint64 number = 0;
    switch (row.type) {
    case Int: {
        bool ok = false;
        number = text.toLongLong(&ok, 10);
        if (!ok) {
            KM_WARNING << "Parameter" << row.key << "invalid integer value"
                       << shownValue(m_ID, text);
            number = 0;
        }
        break;
    }
    case Enum:
    case Bool: {
        const int index = words.indexOf(text);
        if (index < 0) {
            KM_WARNING << "Parameter" << row.key << "unrecognized value" << shownValue(m_ID, text);
        } else {
            number = index;
        }
        break;
    }
    default:
        KM_WARNING << "Parameter" << row.key << "is a string value" << shownValue(m_ID, text);
        break;
    }
    if (number < minimum)
        number = minimum;
    if (number > maximum)
        number = maximum;
    return number;
}

bool CSetting::toBool() const
{
    return toInt() != 0;
}

double CSetting::toReal() const
{
    bool ok = false;
    const double number = toString().toDouble(&ok);
    return ok ? number : 0.0;
}

CPath CSetting::toCPath() const
{
    if (g_SettingData[m_ID].type != CSetting::Path)
        kmPrintAssert(
            "g_SettingData[(int) m_ID].type == CSetting::Path", __FILE__, __LINE__, nullptr);
    return CPath(toString());
}

bool CSetting::setValue(
    bool set, const QString &value, bool makeReadOnly, bool refuseIfReadOnly, bool save)
{
    // Everything that needs no record state is prepared before the lock:
    // it may log, and the encryption of a secret takes a moment.
    QString prepared;
    QVariant stored;
    if (set) {
        prepared = m_Settings->convertSetting(ID(m_ID), m_Settings->resolveAtConstants(value));
        if (save)
            stored = m_Settings->encodeSavedValue(ID(m_ID), prepared);
    }

    WriteOutcome outcome;
    {
        std::unique_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
        outcome = WriteOutcome(setValueLocked(set, prepared, makeReadOnly, refuseIfReadOnly));
        // Saved under the lock, so the file ends with the value memory ends with.
        if (outcome == WriteOutcome::Stored && save && stored.isValid())
            m_Settings->writeSavedValue(m_ID, stored);
    }
    if (outcome == WriteOutcome::Refused) {
        KM_WARNING << "Parameter" << key() << "is readonly";
        return false;
    }
    return true;
}

int CSetting::setValueLocked(
    bool set, const QString &value, bool makeReadOnly, bool refuseIfReadOnly)
{
    if (m_ReadOnly && refuseIfReadOnly)
        return int(WriteOutcome::Refused);
    if (makeReadOnly)
        m_ReadOnly = true;
    if (!set || value == m_Value)
        return int(WriteOutcome::Unchanged);
    m_Value = value;
    return int(WriteOutcome::Stored);
}

void CSetting::removeValue()
{
    const QString prepared = m_Settings->convertSetting(
        ID(m_ID), m_Settings->resolveAtConstants(g_SettingData[m_ID].defaultValue));
    std::unique_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    setValueLocked(true, prepared, false, false);
    m_Settings->removeSavedValue(m_ID);
}
