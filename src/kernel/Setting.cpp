/*
 * Implements the record behind each setting: text is prepared, stored under the store's value lock
 * and turned into a type when read. Writes from init(), setValue() and removeValue() all meet in
 * setValueLocked(), which also publishes the value as a number. toInt() and toBool() use that
 * number without locking and fall back to the text when none is published; toString(), toReal()
 * and toCPath() work from the text. init() has to run before anything else, since the other
 * members reach the lock and the table row through what it sets.
 */
#include "kernel/Setting.h"

#include <mutex>
#include <shared_mutex>

#include <QVariant>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {

// Travels as int through setValueLocked(), whose declaration in the header does not know this
// type.
enum class WriteOutcome { Refused, Unchanged, Stored };

// How a value's text reads as a number.
enum class SettingNumberReading { Read, BadInteger, UnknownWord, NotNumeric };

// Int: the decimal number; Enum and Bool: the position of the word; String
// and Path: none. Unbounded.
SettingNumberReading settingNumberOf(
    int type, const QStringList &words, const QString &text, qint64 *number)
{
    *number = 0;
    switch (type) {
    case CSetting::Int: {
        bool ok = false;
        // The whole text has to be a number: "12x" and the empty text both end as BadInteger.
        const qint64 value = text.toLongLong(&ok, 10);
        if (!ok)
            return SettingNumberReading::BadInteger;
        *number = value;
        return SettingNumberReading::Read;
    }
    case CSetting::Enum:
    case CSetting::Bool: {
        // The match is exact, including case. With the words "a,b,c" the text "b" gives 1; for
        // Bool the list is "false", "true", hence 0 and 1.
        const int index = words.indexOf(text);
        if (index < 0)
            return SettingNumberReading::UnknownWord;
        *number = index;
        return SettingNumberReading::Read;
    }
    default:
        return SettingNumberReading::NotNumeric;
    }
}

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
    // Ends with isFixed(), so an ID added there is hidden from the log as well.
    return id == PROXY_CREDENTIALS || id == SCREEN_LOCK_PIN || id == HTTP_API_PASSWORD
        || id == SUPER_PIN_HASH_SALT || id == LEGACY_PIN_HASH_SALT || id == PASSWORD_HASH_SALT
        || id == RECOVERY_KEY_CONSTANT || id == HVPG_APPLICATION_PASS_PHRASE
        || id == HVPG_KEY_PASS_PHRASE || id == REGSERVER_CLIENT_CODE || id == PUBLIC_USER_DATA_PASS_PHRASE
        || id == USER_BLOB_PASS_PHRASE || id == KEY_REPOSITORY_PIN_GID_SALT
        || id == KEY_REPOSITORY_SECRET_GID_SALT || isFixed(id);
}

bool CSetting::isTransportSecurity(int id)
{
    return id == IGNORE_SSL_ERRORS || id == ENABLE_HTTPS_HOSTSERVER || id == ENABLE_HTTPS_REGSERVER
        || id == HTTP_API_ALLOWED_ORIGINS || id == HTTP_API_CERTIFICATE || id == HTTP_API_PRIVATE_KEY;
}

bool CSetting::isFixed(int id)
{
    return id == MASTER_PASS_PHRASE || id == SUPER_PIN_DATA_PASSWORD;
}

void CSetting::init(CSettings *settings, int i)
{
    // The ID doubles as the table index; each later g_SettingData[m_ID] lookup relies on this
    // match.
    if (g_SettingData[i].ID != i)
        kmPrintAssert("(int) g_SettingData[i].ID == i", __FILE__, __LINE__, nullptr);
    const SettingData &row = g_SettingData[i];

    QString prepared;
    // Done before the lock is taken, as in setValue() and removeValue().
    if (!row.defaultValue.isNull())
        prepared
            = settings->convertSetting(ID(row.ID), settings->resolveAtConstants(row.defaultValue));

    // The store, the ID and the allowed words never change after the first
    // init; writing them only then keeps unlocked readers of them race-free.
    if (!m_Settings || m_ID != row.ID) {
        QStringList words;
        if (row.type == Enum && row.enumValues) {
            const QStringList parts = QString::fromLatin1(row.enumValues).split(QLatin1Char(','));
            for (const QString &part : parts)
                words.append(part.trimmed());
        } else if (row.type == Bool) {
            words << QStringLiteral("false") << QStringLiteral("true");
        }
        m_EnumValues = words;
    }
    if (m_Settings != settings)
        m_Settings = settings;
    if (m_ID != row.ID)
        m_ID = row.ID;

    // From here the reset is one step for readers that take the lock. The read-only mark and the
    // old value go first, so the default is stored as on a fresh record.
    std::unique_lock<std::shared_mutex> locker(settings->m_ValuesLock);
    m_MinimumValue.store(std::numeric_limits<qint64>::min(), std::memory_order_release);
    m_MaximumValue.store(std::numeric_limits<qint64>::max(), std::memory_order_release);
    m_ReadOnly = false;
    m_Value = QString();
    if (!row.defaultValue.isNull())
        setValueLocked(true, prepared, false, false);
    // Needed although setValueLocked() publishes too: with a null default it is not called, and an
    // empty default equals the cleared value and returns early. The number of the previous value
    // would then stay published.
    publishNumberLocked();
}

void CSetting::setMinimumValue(qint64 value)
{
    // Bounds leave the stored value alone and apply in toInt(): with value "5" and minimum 20 it
    // returns 20 while rawValue() still gives "5". The published number is unbounded, so it need
    // not be renewed here.
    std::unique_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    m_MinimumValue.store(value, std::memory_order_release);
}

void CSetting::setMaximumValue(qint64 value)
{
    std::unique_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    m_MaximumValue.store(value, std::memory_order_release);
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
    return m_MinimumValue.load(std::memory_order_acquire);
}

qint64 CSetting::maximumValue() const
{
    return m_MaximumValue.load(std::memory_order_acquire);
}

QString CSetting::toString() const
{
    // rawValue() returns a copy and has released the lock by the time the names are resolved,
    // which can lead to other records guarded by the same lock.
    return m_Settings->resolveAtSettings(rawValue());
}

qint64 CSetting::toInt() const
{
    // The published number when there is one: no lock, no copy.
    qint64 number = m_NumberReady.load(std::memory_order_acquire)
        ? m_Number.load(std::memory_order_relaxed)
        : readNumberSlowly();
    const qint64 minimum = m_MinimumValue.load(std::memory_order_acquire);
    const qint64 maximum = m_MaximumValue.load(std::memory_order_acquire);
    // The maximum is applied last and wins if the bounds cross: minimum 20 and maximum 10 give 10.
    if (number < minimum)
        number = minimum;
    if (number > maximum)
        number = maximum;
    return number;
}

qint64 CSetting::readNumberSlowly() const
{
    // Also the normal path for values with @-settings, so arriving here does not by itself mean a
    // bad value.
    const QString text = m_Settings->resolveAtSettings(rawValue());
    const SettingData &row = g_SettingData[m_ID];
    qint64 number = 0;
    switch (settingNumberOf(row.type, m_EnumValues, text, &number)) {
    case SettingNumberReading::Read:
        break;
    case SettingNumberReading::BadInteger:
        KM_WARNING << "Parameter" << row.key << "invalid integer value" << shownValue(m_ID, text);
        break;
    case SettingNumberReading::UnknownWord:
        KM_WARNING << "Parameter" << row.key << "unrecognized value" << shownValue(m_ID, text);
        break;
    case SettingNumberReading::NotNumeric:
        KM_WARNING << "Parameter" << row.key << "is a string value" << shownValue(m_ID, text);
        break;
    }
    return number;
}

void CSetting::publishNumberLocked()
{
    // A value with @-settings depends on other records and is resolved at
    // each read; a value that does not read as a number warns at each read.
    qint64 number = 0;
    // One "@" anywhere in the text is enough to keep the number unpublished.
    const bool ready = !m_Value.contains(QLatin1Char('@'))
        && settingNumberOf(g_SettingData[m_ID].type, m_EnumValues, m_Value, &number)
            == SettingNumberReading::Read;
    if (!ready) {
        m_NumberReady.store(false, std::memory_order_release);
        return;
    }
    m_Number.store(number, std::memory_order_relaxed);
    m_NumberReady.store(true, std::memory_order_release);
}

bool CSetting::toBool() const
{
    // Goes through toInt(), so bounds count here too, and an Int or Enum is true for anything but
    // 0.
    return toInt() != 0;
}

double CSetting::toReal() const
{
    // Reads the text itself, so the integer bounds do not apply.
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
    // With `set` false both stay empty, and the call below can only apply the read-only mark.
    if (set) {
        prepared = m_Settings->convertSetting(ID(m_ID), m_Settings->resolveAtConstants(value));
        if (save)
            stored = m_Settings->encodeSavedValue(ID(m_ID), prepared);
    }

    WriteOutcome outcome;
    {
        std::unique_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
        // The file is written only for a changed value; storing the same text again leaves it
        // untouched. An invalid `stored`, as when `save` is false, keeps the change in memory
        // only.
        outcome = WriteOutcome(setValueLocked(set, prepared, makeReadOnly, refuseIfReadOnly));
        // Saved under the lock, so the file ends with the value memory ends with.
        if (outcome == WriteOutcome::Stored && save && stored.isValid())
            m_Settings->writeSavedValue(m_ID, stored);
    }
    if (outcome == WriteOutcome::Refused) {
        // Logged after the lock is released; key() needs none.
        KM_WARNING << "Parameter" << key() << "is readonly";
        return false;
    }
    return true;
}

int CSetting::setValueLocked(
    bool set, const QString &value, bool makeReadOnly, bool refuseIfReadOnly)
{
    // Refusal comes before the mark, so the call that makes a record read-only can still set its
    // value, while the next one with refuseIfReadOnly is turned away. The mark sticks even if the
    // value is unchanged.
    if (m_ReadOnly && refuseIfReadOnly)
        return int(WriteOutcome::Refused);
    if (makeReadOnly)
        m_ReadOnly = true;
    // QString compares null and empty as equal, so going from one to the other counts as
    // unchanged.
    if (!set || value == m_Value)
        return int(WriteOutcome::Unchanged);
    m_Value = value;
    // Has to follow the assignment, since it reads m_Value.
    publishNumberLocked();
    return int(WriteOutcome::Stored);
}

void CSetting::removeValue()
{
    const QString prepared = m_Settings->convertSetting(
        ID(m_ID), m_Settings->resolveAtConstants(g_SettingData[m_ID].defaultValue));
    std::unique_lock<std::shared_mutex> locker(m_Settings->m_ValuesLock);
    setValueLocked(true, prepared, false, false);
    // Runs even if the default was already in place, and under the same lock, so a concurrent
    // setValue() cannot slip between the change in memory and the one in the file.
    m_Settings->removeSavedValue(m_ID);
}
