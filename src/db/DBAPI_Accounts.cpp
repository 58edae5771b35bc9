/*
 * Reads and writes the rows behind registrations, queued registration-server messages, HVPG keys,
 * hosts and Space meta values. A call usually hands an SQL text and its values to a shared run or
 * write helper; two methods prepare and bind by hand, one to get the new row's ID, the other
 * because its placeholders vary. Reads hand back the query for the caller to step through, writes
 * a bool. Values are bound by position, so their order must follow the question marks.
 */
#include "db/DBAPI.h"

#include "cryptography/StaticPasswordCrypter.h"
#include "db/DBQuery.h"
#include "kernel/ApplicationState.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

// ---- registrations ---------------------------------------------------------

namespace {

// The key repository's stored state is an XML text: kept as text, so that it
// reads as such in the UTF-16 database (bytes of a blob would not); none
// stays NULL.
QVariant accountsRegRepoDataValue(const QByteArray &data)
{
    return data.isEmpty() ? QVariant(data) : QVariant(QString::fromUtf8(data));
}

} // namespace

bool CDBAPI::insertRegistration(unsigned int &id, const QString &userRegName,
    const QString &regEmail, CLoginDataEnums::CurrentFlags current, const QByteArray &loginData,
    const QByteArray &regServerList, const QByteArray &regRepoData)
{
    // Cleared before anything can fail, so a failed prepare leaves the caller with 0 and no stale
    // ID.
    id = 0;
    bool ok = false;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("INSERT INTO tbl_registration(UserRegName, RegEmail, Current, LoginData, "
                       "RegServerList, RegRepoData) VALUES (?, ?, ?, ?, ?, ?)"),
        &ok);
    query.bindValue(0, QVariant(userRegName));
    query.bindValue(1, QVariant(regEmail));
    query.bindValue(2, QVariant(int(current)));
    query.bindValue(3, QVariant(loginData));
    query.bindValue(4, QVariant(regServerList));
    query.bindValue(5, accountsRegRepoDataValue(regRepoData));
    return ok && query.executeAndGetLastInsertID(id);
}

CDBQuery CDBAPI::getRegistration(unsigned int id)
{
    // 0 asks for the whole table, so a caller with an unset ID gets all registrations and not an
    // empty result.
    if (id == 0)
        return runPlain(QStringLiteral("SELECT * FROM tbl_registration"));
    return runPrepared(QStringLiteral("SELECT * FROM tbl_registration WHERE ID = ?"), {id});
}

CDBQuery CDBAPI::getRegistrationByUserName(const QString &name)
{
    // The same text is tried as user name and as e-mail address, so more than one row can come
    // back.
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_registration WHERE UserRegName = ? OR RegEmail = ?"),
        {QVariant(name), QVariant(name)});
}

bool CDBAPI::updateLoginData(unsigned int id, const QString &userRegName, const QString &regEmail,
    const QByteArray &loginData)
{
    return writeOnePrepared(QStringLiteral("UPDATE tbl_registration SET UserRegName = ?, RegEmail = "
                                        "?, LoginData = ? WHERE ID = ?"),
        {QVariant(userRegName), QVariant(regEmail), QVariant(loginData), id});
}

bool CDBAPI::updateRegServerList(unsigned int id, const QByteArray &list)
{
    return writeOnePrepared(QStringLiteral("UPDATE tbl_registration SET RegServerList = ? WHERE ID = ?"),
        {QVariant(list), id});
}

bool CDBAPI::updateRegRepoData(unsigned int id, const QByteArray &data)
{
    return writeOnePrepared(QStringLiteral("UPDATE tbl_registration SET RegRepoData = ? WHERE ID = ?"),
        {accountsRegRepoDataValue(data), id});
}

bool CDBAPI::updateSuperPinData(unsigned int id, const QByteArray &data)
{
    // The password is a setting (with the built-in value as its default), read
    // where it is used and never copied; the registration-data loader reads
    // the same setting, so stored rows stay readable.
    QByteArray stored;
    // Empty data skips the encryption; stored stays empty and the update below clears the package
    // in the row.
    if (!data.isEmpty()) {
        CStaticPasswordCrypter crypter(CStaticPasswordCrypter::superPinDataPassword());
        // An empty result counts as a failure too: written to the row, it would look like the
        // clearing that empty data asks for. Returning here leaves the stored package as it was.
        if (!crypter.encrypt(&CApplicationState::isRunning, data, stored) || stored.isEmpty()) {
            KM_CRITICAL << "Unable to encyrpt local super pin data";
            return false;
        }
    }
    // A package that reached no row is not saved: the caller keeps its old key.
    return writeOnePrepared(QStringLiteral("UPDATE tbl_registration SET SuperPinData = ? WHERE ID = ?"),
        {QVariant(stored), id});
}

bool CDBAPI::setCurrentLogin(unsigned int id)
{
    // One statement moves the mark, so the old login loses it in the same step as the new one
    // gains it. Only the lowest bit changes: with Current 3 on the old login and 2 on the new one,
    // the rows end as 2 and 3. An ID that matches no row clears the bit everywhere.
    const bool ok = writePrepared(QStringLiteral("UPDATE tbl_registration SET Current = CASE ID "
                                                 "WHEN ? THEN Current | 1 ELSE Current & ~1 END"),
        {id});
    if (!ok) {
        KM_CRITICAL << "Failed to set current login";
    }
    return ok;
}

// ---- registration-server message queue -------------------------------------

bool CDBAPI::insertRegServerMessage(unsigned int registrationID, unsigned int spaceID,
    CRegServerMessageEnums::MessageType type, const QByteArray &text)
{
    return writeOnePrepared(QStringLiteral("INSERT INTO tbl_regservermessage(RegistrationID, SpaceID, "
                                        "MessageType, MessageText) VALUES (?, ?, ?, ?)"),
        {registrationID, spaceID, int(type), QVariant(text)});
}

CDBQuery CDBAPI::getNextRegServerMessage(unsigned int registrationID, unsigned int afterID)
{
    // Walks the queue one message at a time: the caller passes the ID it handled last. With rows 4
    // and 7, afterID 0 gives 4, afterID 4 gives 7, and afterID 7 gives no row.
    return runPrepared(QStringLiteral("SELECT * FROM tbl_regservermessage WHERE RegistrationID == ? "
                                      "AND ID > ? ORDER BY ID LIMIT 1"),
        {registrationID, afterID});
}

CDBQuery CDBAPI::getAllRegServerMessages()
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_regservermessage"), {});
}

bool CDBAPI::updateRegServerMessage(unsigned int id, QByteArray text)
{
    return writeOnePrepared(QStringLiteral("UPDATE tbl_regservermessage SET MessageText = ? WHERE ID = ?"),
        {QVariant(text), id});
}

bool CDBAPI::deleteRegServerMessageByID(unsigned int id)
{
    return deleteRowsByID(QStringLiteral("tbl_regservermessage"), QStringLiteral("ID"), id);
}

// ---- HVPG key entries ------------------------------------------------------

CDBQuery CDBAPI::getMaxHVPGEntryByDevice(QString device, unsigned int minVersion)
{
    // Version 1000 passes whatever the minimum is: with versions 3 and 1000 and minVersion 5, the
    // row with 1000 is returned. If no version qualifies, MAX yields NULL, the comparison matches
    // nothing and the result is empty. The device is bound twice because both the inner and the
    // outer query need it.
    return runPrepared(QStringLiteral("SELECT * FROM tbl_hvpgkey WHERE Device = ? AND Version = "
                                      "(SELECT MAX(Version) from tbl_hvpgkey WHERE Device = ? AND "
                                      "(Version = 1000 OR Version >= ?))"),
        {QVariant(device), QVariant(device), minVersion});
}

CDBQuery CDBAPI::getHVPGEntryByDevice(QString device, unsigned int version)
{
    const QString base = QStringLiteral("SELECT * FROM tbl_hvpgkey WHERE Device = ?");
    // 0 means that the version does not matter; without an ORDER BY, which of the device's rows
    // comes back is left to the database.
    if (version == 0)
        return runPrepared(base + QStringLiteral(" LIMIT 1"), {QVariant(device)});
    // Version 2 stands for every version but the old 1000.
    if (version == 2)
        return runPrepared(base + QStringLiteral(" AND Version %1 ?").arg(QStringLiteral("!=")),
            {QVariant(device), 1000u});
    return runPrepared(base + QStringLiteral(" AND Version %1 ?").arg(QStringLiteral("=")),
        {QVariant(device), version});
}

bool CDBAPI::deleteHVPGEntryByDevice(QString device)
{
    return writePrepared(QStringLiteral("DELETE FROM tbl_hvpgkey WHERE Device = ?"), {QVariant(device)});
}

CDBQuery CDBAPI::getAllHVPGEntries()
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_hvpgkey"), {});
}

// ---- hosts -----------------------------------------------------------------

CDBQuery CDBAPI::getAllHostInfosDesc(unsigned int registrationID)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_host WHERE RegistrationID = ? ORDER BY ID DESC"),
        {registrationID});
}

bool CDBAPI::updateHostURL(unsigned int id, QByteArray url)
{
    return writeOnePrepared(QStringLiteral("UPDATE tbl_host SET URL = ? WHERE ID = ?"), {QVariant(url), id});
}

// ---- Space meta values -----------------------------------------------------

CDBQuery CDBAPI::getSpaceMetaValues(unsigned int spaceID, CDBSpaceMetaType::Type type,
    CDBGlobal::Limit limit, unsigned int afterID)
{
    QString statement = QStringLiteral("SELECT * FROM tbl_spacemeta WHERE SpaceID = ?");
    const bool byType = type != CDBSpaceMetaType::Undefined;
    if (byType)
        statement += QStringLiteral(" AND Type = ?");
    // The paging text goes last, and bindPaging must be given the same limit and afterID, so that
    // it fills just the placeholders added here. It starts at position 2 when a type is bound and
    // at 1 when not.
    statement += pagingClauses(limit, afterID);
    bool ok = false;
    CDBQuery query = CDBQuery::mkPrepared(statement, &ok);
    int position = 0;
    query.bindValue(position++, QVariant(spaceID));
    if (byType)
        query.bindValue(position++, QVariant(static_cast<unsigned int>(type)));
    bindPaging(query, position, limit, afterID);
    query.execute();
    return query;
}

CDBQuery CDBAPI::getSpaceMetaByName(unsigned int spaceID, const QString &name)
{
    // An empty name is a caller's mistake: it is reported, and a default-made query goes back
    // without the database being asked.
    if (name.isEmpty()) {
        kmPrintAssert("!name.isEmpty()", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_spacemeta WHERE SpaceID = ? AND SpaceMetaName = ?"),
        {spaceID, QVariant(name)});
}
