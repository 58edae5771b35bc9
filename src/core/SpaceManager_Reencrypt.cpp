#include "core/SpaceManager.h"

#include <QList>
#include <QPair>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Logging.h"

// Each blob records the key kind it was written with, so a run cut short
// (or a row that failed) leaves every value readable as long as both key
// kinds are: the rows are written one by one, without a transaction. The
// caller keeps the older key kind usable unless this answers true.

namespace {

// What became of one value.
enum ESpaceManagerReencryptOutcome {
    // Encrypted again; the new bytes are to be stored.
    SMR_Reencrypted,
    // Nothing to do (empty) or not readable with any key kind: stays.
    SMR_Skipped,
    // Read, but not encrypted again: stays under its older key kind.
    SMR_NotEncrypted,
};

ESpaceManagerReencryptOutcome spaceManagerReencryptValue(
    CLocalCrypter &crypter, const QByteArray &stored, QByteArray &out)
{
    out.clear();
    if (stored.isEmpty())
        return SMR_Skipped;
    QByteArray plain;
    if (!crypter.decrypt(&CTask::isApplicationRunning, stored, plain))
        return SMR_Skipped;
    if (!crypter.encrypt(&CTask::isApplicationRunning, plain, out)) {
        out.clear();
        return SMR_NotEncrypted;
    }
    return SMR_Reencrypted;
}

// The Space columns keep an empty value and "-" as they are.
ESpaceManagerReencryptOutcome spaceManagerReencryptSpaceValue(const QByteArray &stored, QByteArray &out)
{
    out.clear();
    QByteArray plain;
    if (!CSpace::decryptDatabaseField(stored, plain))
        return SMR_Skipped;
    if (!CSpace::encryptDatabaseField(plain, out)) {
        out.clear();
        return SMR_NotEncrypted;
    }
    return SMR_Reencrypted;
}

// The ID and the named blob columns of every row, read before anything is
// written. False when the query did not run.
bool spaceManagerReencryptRows(CDBQuery query, const QStringList &columns, QList<QPair<quint32, QList<QByteArray>>> &rows)
{
    rows.clear();
    if (!query.isActive())
        return false;
    while (query.next()) {
        QList<QByteArray> values;
        for (const QString &column : columns)
            values << query.valueAsByteArray(column, nullptr, true);
        rows.append(qMakePair(query.valueAsUInt(QStringLiteral("ID"), nullptr, true), values));
    }
    return true;
}

} // namespace

bool CSpaceManager::reencryptDatabase()
{
    CRegServer *regServer = sRegServer();
    const quint32 registrationID = regServer ? regServer->getRegistrationID() : 0;
    KM_INFO << "Re-encrypting the database for the local encryption. Registration:" << registrationID;
    CDBAPI api;
    CLocalCrypter crypter;
    bool ok = true;
    QList<QPair<quint32, QList<QByteArray>>> rows;

    // 1. Spaces: a failing row ends the whole run.
    const QStringList spaceColumns {QStringLiteral("URL"), QStringLiteral("SpaceKey")};
    if (!spaceManagerReencryptRows(api.getAllSpacesAsc(registrationID), spaceColumns, rows)) {
        KM_WARNING << "Failed to read the Spaces to re-encrypt. Registration:" << registrationID;
        ok = false;
    }
    for (const auto &row : rows) {
        for (int i = 0; i < spaceColumns.size(); ++i) {
            QByteArray again;
            const ESpaceManagerReencryptOutcome outcome = spaceManagerReencryptSpaceValue(row.second.at(i), again);
            if (outcome == SMR_NotEncrypted)
                ok = false;
            if (outcome != SMR_Reencrypted)
                continue;
            if (!api.updateSpaceValueByteArray(row.first, spaceColumns.at(i), again)) {
                KM_CRITICAL << "Encryption of spaces failed, when encrypting local installation";
                return false;
            }
        }
    }

    // 2. Servers: a failing row ends the servers.
    if (!spaceManagerReencryptRows(api.getAllServers(registrationID), {QStringLiteral("ServerURL")}, rows)) {
        KM_WARNING << "Failed to read the servers to re-encrypt. Registration:" << registrationID;
        ok = false;
    }
    for (const auto &row : rows) {
        QByteArray again;
        const ESpaceManagerReencryptOutcome outcome = spaceManagerReencryptValue(crypter, row.second.at(0), again);
        if (outcome == SMR_NotEncrypted)
            ok = false;
        if (outcome != SMR_Reencrypted)
            continue;
        if (!api.updateServerValueByteArray(row.first, QStringLiteral("ServerURL"), again)) {
            KM_CRITICAL << "Encryption of server URL failed, when encrypting local installation";
            ok = false;
            break;
        }
    }

    // 3. Hosts: a failing row ends the hosts.
    if (!spaceManagerReencryptRows(api.getAllHostInfosDesc(registrationID), {QStringLiteral("URL")}, rows)) {
        KM_WARNING << "Failed to read the hosts to re-encrypt. Registration:" << registrationID;
        ok = false;
    }
    for (const auto &row : rows) {
        QByteArray again;
        const ESpaceManagerReencryptOutcome outcome = spaceManagerReencryptValue(crypter, row.second.at(0), again);
        if (outcome == SMR_NotEncrypted)
            ok = false;
        if (outcome != SMR_Reencrypted)
            continue;
        if (!api.updateHostURL(row.first, again)) {
            KM_CRITICAL << "Encryption of host URL failed, when encrypting local installation";
            ok = false;
            break;
        }
    }

    // 4. Published files: any value that cannot be re-encrypted, or a failing
    // row, ends the run.
    const QStringList publishColumns {QStringLiteral("Key"), QStringLiteral("ShortUrlPath")};
    if (!spaceManagerReencryptRows(api.getAllPublishedFiles(registrationID), publishColumns, rows)) {
        KM_WARNING << "Failed to read the published files to re-encrypt. Registration:" << registrationID;
        ok = false;
    }
    for (const auto &row : rows) {
        QList<QByteArray> values = row.second;
        for (QByteArray &value : values) {
            if (value.isEmpty())
                continue;
            QByteArray again;
            if (spaceManagerReencryptValue(crypter, value, again) != SMR_Reencrypted) {
                KM_CRITICAL << "Encryption of published files Key and URL failed, when encrypting local installation";
                return false;
            }
            value = again;
        }
        if (!api.updatePublishedFileKeyAndURL(row.first, values.at(0), values.at(1))) {
            KM_CRITICAL << "Encryption of published files Key and URL failed, when encrypting local installation";
            return false;
        }
    }

    // 5. The public-data secrets of the address book.
    CUserManager *users = CUserManager::instance();
    if (users && !users->reencryptAddressSecrets(registrationID))
        ok = false;

    // An abort leaves values unread or unwritten under their older key kind.
    if (!CTask::isApplicationRunning())
        ok = false;
    if (ok) {
        KM_INFO << "Re-encrypted the database for the local encryption. Registration:" << registrationID;
    } else {
        KM_WARNING << "Failed to re-encrypt all of the database for the local encryption. Registration:"
                   << registrationID;
    }
    return ok;
}
