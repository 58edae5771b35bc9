/*
 * Translates between rights' names and their flag words, using a fixed standard map and a
 * changeable custom map. The constructor fills both, the custom one by parsing the setting text
 * that writeRightSettings() produces, so the two have to agree on the format. Public methods take
 * the lock and pass the work to the Unlocked helpers, which expect the caller to hold it; the lock
 * is not recursive, so code under it must not call a locking method. The predicates are plain bit
 * tests and rely on each standard word containing the one below it.
 */
#include "db/RightMap.h"

#include <algorithm>

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QGlobalStatic>
#include <QReadLocker>
#include <QWriteLocker>

#include "kernel/Kernel.h"
#include "kernel/Settings.h"

// Built by the first access, which runs the constructor; the settings store has to exist by then.
Q_GLOBAL_STATIC(CRightMap, kmRightMapGlobal)

namespace {

const char *const kRightMapContext = "CRightMap";

// Each word contains the one before. 0x541 is visible, publish, rename and change; 0x753 adds
// invite, rename Space and restore from trash; 0x7FF adds the remaining bits except eMasterUser,
// which 0xFFF supplies. The predicates and the order in getDefaultRightFlags() depend on this
// nesting.
const unsigned int kRightMapReadWrite = 0x541;
const unsigned int kRightMapSuperuser = 0x753;
const unsigned int kRightMapAdministrator = 0x7FF;
const unsigned int kRightMapMasterUser = 0xFFF;

// Not owned: whoever installs a map keeps it alive until another is put in its place.
QAtomicPointer<CRightMap> g_RightMapForTesting;

struct SRightMapLevel
{
    unsigned int flags;
    const char *level;
};

// The permission levels of the local API, from the smallest set to the largest.
const SRightMapLevel kRightMapLevels[] = {
    {0x000, "none"},
    {0x001, "read"},
    {kRightMapReadWrite, "readWrite"},
    {kRightMapSuperuser, "superuser"},
    {kRightMapAdministrator, "administrator"},
    {kRightMapMasterUser, "masterUser"},
};

QString rightMapTr(const char *text)
{
    return QCoreApplication::translate(kRightMapContext, text);
}

bool rightMapHasAll(CRightMap::ERightFlags flags, unsigned int bits)
{
    // Every bit has to be present, and extra bits do no harm: 0x753 & 0x541 is 0x541, so a
    // superuser word also passes as read/write.
    return (static_cast<unsigned int>(flags) & bits) == bits;
}

int rightMapHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%" and two hexadecimal digits become that byte; any other "%" stays as it
// is (QByteArray::fromPercentEncoding would turn it into an arbitrary byte).
QByteArray rightMapPercentDecode(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        // Both digits must lie within the text, so a "%" among the last two characters is copied
        // as it is.
        if (in.at(i) == '%' && i + 2 < in.size()) {
            const int high = rightMapHexDigit(in.at(i + 1));
            const int low = rightMapHexDigit(in.at(i + 2));
            if (high >= 0 && low >= 0) {
                out.append(char((high << 4) | low));
                // Skips the two digits, and the loop steps past the "%". Decoded bytes are not
                // looked at again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.append(in.at(i));
    }
    return out;
}

// A custom right's name as the setting stores it, see writeRightSettings().
QString rightMapDecodeName(const QString &piece)
{
    // Trimming comes before decoding, so blanks around the separators vanish while a blank stored
    // as "%20" at either end of a name survives.
    QByteArray bytes = rightMapPercentDecode(piece.trimmed().toLatin1());
    // The name ends at the first zero byte: "ab%00cd" gives "ab", and "%00cd" gives an empty name,
    // which the constructor skips.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

} // namespace

CRightMap::CRightMap()
{
    // Table order: a later name overwrites an earlier one if two
    // translations coincide.
    m_StandardRights.insert(rightMapTr("Read (Anonymous)"), ERightFlags());
    m_StandardRights.insert(rightMapTr("Read"), ERightFlags(0x001));
    m_StandardRights.insert(rightMapTr("Read/Write"), ERightFlags(kRightMapReadWrite));
    m_StandardRights.insert(rightMapTr("Superuser"), ERightFlags(kRightMapSuperuser));
    m_StandardRights.insert(rightMapTr("Administrator"), ERightFlags(kRightMapAdministrator));
    m_StandardRights.insert(rightMapTr("Master-User"), ERightFlags(kRightMapMasterUser));

    // Malformed and duplicate entries are skipped silently; the first entry
    // of a name wins.
    const QString stored = CKernel::sSettings()->getSettingAsString(CSetting::CUSTOM_USER_RIGHTS);
    // Splitting on "," and ":" before decoding is sound because writeRightSettings()
    // percent-encodes both inside names. "Night%20Shift: 0541" yields the name "Night Shift" and
    // the word 0x541.
    const QStringList entries = stored.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        const QStringList pieces = entry.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (pieces.size() != 2)
            continue;
        const QString name = rightMapDecodeName(pieces.at(0));
        bool parsed = false;
        const unsigned int flags = pieces.at(1).trimmed().toUInt(&parsed, 16);
        // The standard rights are already in place here, so a stored entry cannot take over one of
        // their names. The helper needs no lock because the object is still under construction.
        if (name.isEmpty() || !parsed || containsUnlocked(name))
            continue;
        m_CustomRights.insert(name, ERightFlags(flags));
    }

    qRegisterMetaType<CRightMap::ERightFlags>("CRightMap::ERightFlags");
}

CRightMap *CRightMap::instance()
{
    // Looked up first, so that an installed test map keeps the process-wide one from being built.
    if (CRightMap *map = g_RightMapForTesting.loadAcquire())
        return map;
    return kmRightMapGlobal();
}

bool CRightMap::exists()
{
    if (g_RightMapForTesting.loadAcquire())
        return true;
    // Asks the holder only and does not build the map, unlike instance().
    return kmRightMapGlobal.exists() && !kmRightMapGlobal.isDestroyed();
}

bool CRightMap::isDestroyed()
{
    return kmRightMapGlobal.isDestroyed();
}

CRightMap *CRightMap::setInstanceForTesting(CRightMap *map)
{
    return g_RightMapForTesting.fetchAndStoreOrdered(map);
}

bool CRightMap::isAdmin(ERightFlags flags)
{
    return rightMapHasAll(flags, kRightMapAdministrator);
}

bool CRightMap::isSuperuser(ERightFlags flags)
{
    return rightMapHasAll(flags, kRightMapSuperuser);
}

bool CRightMap::isReadWrite(ERightFlags flags)
{
    return rightMapHasAll(flags, kRightMapReadWrite);
}

bool CRightMap::isReadOnlyAnonymous(ERightFlags flags)
{
    // Only the visibility bit counts: 0x540 is anonymous too, although other bits are set.
    return !flags.testFlag(eMemberVisible);
}

bool CRightMap::isMasterUser(ERightFlags flags)
{
    return rightMapHasAll(flags, kRightMapMasterUser);
}

bool CRightMap::isSubOrEqualMask(ERightFlags mask, ERightFlags flags)
{
    // Comes before the bit test, which would otherwise accept a Master-User word under the mask
    // 0xFFF.
    if (isMasterUser(flags))
        return false;
    // With the mask 0x753, the word 0x541 leaves nothing over and passes, while 0x7FF leaves 0x0AC
    // and fails. The word 0 passes under any mask.
    return (static_cast<unsigned int>(flags) & ~static_cast<unsigned int>(mask)) == 0;
}

QString CRightMap::rightFlagsToPermissionLevel(ERightFlags flags)
{
    for (const SRightMapLevel &level : kRightMapLevels) {
        // Needs the exact word, unlike the predicates: 0x541 is "readWrite", but 0x543 has no
        // level.
        if (static_cast<unsigned int>(flags) == level.flags)
            return QString::fromLatin1(level.level);
    }
    KM_ASSERT(false);
    return QString();
}

COptional<CRightMap::ERightFlags> CRightMap::permissionLevelToRightFlags(const QString &level)
{
    for (const SRightMapLevel &known : kRightMapLevels) {
        if (level == QLatin1String(known.level))
            return ERightFlags(known.flags);
    }
    return COptional<ERightFlags>();
}

QString CRightMap::getShortNameForFlags(ERightFlags flags) const
{
    if (static_cast<unsigned int>(flags) == 0)
        return rightMapTr("R (A)");
    // The parts add up through the nesting: 0x753 gives "R+W+I" and 0x7FF "R+W+I+D" before
    // translation. Master-User reads the same as administrator, and a word such as 0x003 is just
    // "R".
    QString name = rightMapTr("R");
    if (isReadWrite(flags))
        name += rightMapTr("+W");
    if (isSuperuser(flags))
        name += rightMapTr("+I");
    if (isAdmin(flags))
        name += rightMapTr("+D");
    return name;
}

QMap<QString, CRightMap::ERightFlags> CRightMap::allRights() const
{
    QReadLocker locker(&m_CustomLock);
    return allRightsUnlocked();
}

QMap<QString, CRightMap::ERightFlags> CRightMap::allRightsUnlocked() const
{
    // The caller holds m_CustomLock. The copy lets the custom rights be merged in without touching
    // the standard map.
    QMap<QString, ERightFlags> all = m_StandardRights;
    for (auto it = m_CustomRights.constBegin(); it != m_CustomRights.constEnd(); ++it)
        all.insert(it.key(), it.value());
    return all;
}

bool CRightMap::contains(const QString &name) const
{
    QReadLocker locker(&m_CustomLock);
    return containsUnlocked(name);
}

bool CRightMap::containsUnlocked(const QString &name) const
{
    return m_StandardRights.contains(name) || m_CustomRights.contains(name);
}

bool CRightMap::isStandardRight(const QString &name) const
{
    return m_StandardRights.contains(name);
}

CRightMap::ERightFlags CRightMap::getFlags(const QString &name) const
{
    // Standard names are answered without the lock, as their map does not change after
    // construction.
    const auto standard = m_StandardRights.constFind(name);
    if (standard != m_StandardRights.constEnd())
        return *standard;
    QReadLocker locker(&m_CustomLock);
    return m_CustomRights.value(name, ERightFlags());
}

int CRightMap::getRightCount() const
{
    QReadLocker locker(&m_CustomLock);
    // The sum counts no name twice, since a name is kept in only one of the two maps.
    return m_StandardRights.size() + m_CustomRights.size();
}

QStringList CRightMap::getAllRightNames(bool sortByFlags) const
{
    QStringList names = m_StandardRights.keys();
    {
        QReadLocker locker(&m_CustomLock);
        names += m_CustomRights.keys();
    }
    // Outside the lock: the comparison looks the flags up through instance(),
    // which may be this map. A merge sort stays within bounds even if another
    // thread changes a custom right's flags while it runs.
    if (sortByFlags)
        std::stable_sort(names.begin(), names.end(), sortRightsByFlagsDesc);
    return names;
}

QStringList CRightMap::getAllRightNamesSubOrEqualMask(ERightFlags mask, bool sortByFlags) const
{
    QStringList selected;
    const QStringList names = getAllRightNames(sortByFlags);
    for (const QString &name : names) {
        // getFlags() takes the lock itself for each custom name, so this loop must not hold it.
        if (isSubOrEqualMask(mask, getFlags(name)))
            selected.append(name);
    }
    return selected;
}

QList<CRightMap::ERightFlags> CRightMap::getAllRightsSubOrEqualMask(
    ERightFlags mask, bool sortByFlags) const
{
    // One word per matching name, in name order, so two names with equal flags give the word
    // twice.
    QList<ERightFlags> selected;
    const QStringList names = getAllRightNames(sortByFlags);
    for (const QString &name : names) {
        const ERightFlags flags = getFlags(name);
        if (isSubOrEqualMask(mask, flags))
            selected.append(flags);
    }
    return selected;
}

QString CRightMap::getRightNameByFlags(ERightFlags flags)
{
    // Look-up and creation under one write lock, so that two threads asking
    // for the same unnamed word make one custom right.
    QWriteLocker locker(&m_CustomLock);
    // allRights() would wait here for the write lock that this thread already holds.
    const QMap<QString, ERightFlags> all = allRightsUnlocked();
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        if (it.value() == flags)
            return it.key();
    }
    QString name;
    // Names in either map are passed over: with "Custom Role 1" taken, the new right becomes
    // "Custom Role 2".
    for (int number = 1;; ++number) {
        name = rightMapTr("Custom Role %1").arg(number);
        if (!containsUnlocked(name))
            break;
    }
    m_CustomRights.insert(name, flags);
    return name;
}

QList<CRightMap::ERightFlags> CRightMap::getDefaultRightFlags() const
{
    QList<ERightFlags> flags = m_StandardRights.values();
    // The names may sort in any order in another language; the sets themselves
    // form a chain, and Master-User always comes last.
    std::stable_sort(flags.begin(), flags.end(), [](ERightFlags a, ERightFlags b) {
        const unsigned int left = static_cast<unsigned int>(a);
        const unsigned int right = static_cast<unsigned int>(b);
        // True only for a proper subset, so equal words compare false as a sort requires. This
        // orders the standard words because they are nested; words such as 0x002 and 0x004 would
        // not be comparable.
        return !isMasterUser(a) && (left & right) == left && left != right;
    });
    return flags;
}

void CRightMap::addCustomRight(const QString &name, ERightFlags flags)
{
    // A name is unique in the whole table, so a standard name stays standard.
    KM_ASSERT_RETURN_VOID(!m_StandardRights.contains(name));
    QWriteLocker locker(&m_CustomLock);
    m_CustomRights.insert(name, flags);
}

bool CRightMap::deleteCustomRight(const QString &name)
{
    QWriteLocker locker(&m_CustomLock);
    // False for an unknown name and for a standard one, which is not in this map.
    return m_CustomRights.remove(name) > 0;
}

bool CRightMap::writeRightSettings() const
{
    QStringList entries;
    {
        QReadLocker locker(&m_CustomLock);
        for (auto it = m_CustomRights.constBegin(); it != m_CustomRights.constEnd(); ++it) {
            // toPercentEncoding() keeps exactly the letters, digits and "-._~"
            // and writes upper-case hexadecimal digits.
            const QString name = QString::fromLatin1(it.key().toUtf8().toPercentEncoding());
            // At least four digits, padded with zeros: 0x541 is written as "0541". The constructor
            // reads it in base 16 and trims the blank after the colon.
            entries.append(name + QStringLiteral(": ")
                           + QStringLiteral("%1").arg(static_cast<unsigned int>(it.value()), 4, 16, QLatin1Char('0')));
        }
    }
    // Runs after the lock is released. Without custom rights the text is empty, which the
    // constructor reads back as no entries.
    return CKernel::sSettings()->setSetting(CSetting::CUSTOM_USER_RIGHTS, entries.join(QStringLiteral(", ")));
}

bool sortRightsByFlagsDesc(const QString &a, const QString &b)
{
    // Without a map every pair compares as equal, so a stable sort keeps the order it was given.
    const CRightMap *map = CRightMap::instance();
    if (!map)
        return false;
    // getFlags() may take the read lock, so a caller must not hold the write lock. 0x753 sorts
    // before 0x541, and unknown names count as 0 and go to the end.
    return static_cast<unsigned int>(map->getFlags(a)) > static_cast<unsigned int>(map->getFlags(b));
}
