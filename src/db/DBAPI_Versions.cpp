#include "db/DBAPI.h"

#include <QStringList>

#include "db/DBQuery.h"
#include "misc/StringHelper.h"

namespace {

// The extra FROM table of the per-file and per-Space listings.
QString dbApiVersionConditionTable(CDBVersion::FilterCondition condition)
{
    return (condition == CDBVersion::FC_Current || condition == CDBVersion::FC_NotCurrent)
        ? QStringLiteral(", tbl_file f")
        : QString();
}

// The condition's clause where the listing joins the file itself.
QString dbApiVersionListingCondition(CDBVersion::FilterCondition condition)
{
    switch (condition) {
    case CDBVersion::FC_Current:
        return QStringLiteral(" AND f.ID = v.FileID AND v.ID = f.CurrentVersionID");
    case CDBVersion::FC_NotCurrent:
        return QStringLiteral(" AND f.ID = v.FileID AND v.ID != f.CurrentVersionID");
    case CDBVersion::FC_Numbered:
        return QStringLiteral(" AND v.VersionNo > 0");
    case CDBVersion::FC_Unnumbered:
        return QStringLiteral(" AND v.VersionNo = 0");
    default:
        return QString();
    }
}

// The condition's clause where the statement already joins tbl_file f.
QString dbApiVersionSpaceCondition(CDBVersion::FilterCondition condition)
{
    switch (condition) {
    case CDBVersion::FC_Current:
        return QStringLiteral(" AND v.ID = f.CurrentVersionID");
    case CDBVersion::FC_NotCurrent:
        return QStringLiteral(" AND v.ID != f.CurrentVersionID");
    case CDBVersion::FC_Numbered:
        return QStringLiteral(" AND v.VersionNo > 0");
    case CDBVersion::FC_Unnumbered:
        return QStringLiteral(" AND v.VersionNo = 0");
    default:
        return QString();
    }
}

} // namespace

CDBQuery CDBAPI::getVersion(unsigned int id)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_version WHERE ID = ?"), {QVariant(id)});
}

CDBQuery CDBAPI::getVersion(const QByteArray &globalID)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_version WHERE GlobalID = ?"), {emptyWhenNull(globalID)});
}

CDBQuery CDBAPI::listVersions(unsigned int fileID, const QString &flags,
    CDBVersion::FilterCondition condition, bool ascending, CDBGlobal::Limit limit,
    unsigned int afterID)
{
    QString statement = QStringLiteral("SELECT v.* FROM tbl_version v %1 WHERE v.FileID = ?")
                            .arg(dbApiVersionConditionTable(condition));
    statement += dbApiVersionListingCondition(condition);
    if (!flags.isEmpty())
        statement += QStringLiteral(" AND v.Flags IN (%1)").arg(flags);
    QVariantList values{QVariant(fileID)};
    if (afterID != 0) {
        statement += QStringLiteral(" AND v.ID %1 ?").arg(ascending ? QStringLiteral(">")
                                                                    : QStringLiteral("<"));
        values << QVariant(afterID);
    }
    if (limit != 1)
        statement += QStringLiteral(" ORDER BY v.ID %1")
                         .arg(ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(qint32(limit));
    }
    return runPrepared(statement, values);
}

CDBQuery CDBAPI::getFileVersionsAsc(unsigned int fileID, const QString &flags,
    CDBVersion::FilterCondition condition, CDBGlobal::Limit limit, unsigned int afterID)
{
    return listVersions(fileID, flags, condition, true, limit, afterID);
}

CDBQuery CDBAPI::getFileVersionsDesc(unsigned int fileID, const QString &flags,
    CDBVersion::FilterCondition condition, CDBGlobal::Limit limit, unsigned int afterID)
{
    return listVersions(fileID, flags, condition, false, limit, afterID);
}

CDBQuery CDBAPI::getVersionsForSpace(unsigned int spaceID, const QString &fileFlags,
    const QString &versionFlags, CDBVersion::FilterCondition condition)
{
    QString statement = QStringLiteral(
        "SELECT v.* FROM tbl_version v, tbl_file f WHERE v.SpaceID = ? AND v.FileID = f.ID");
    if (!fileFlags.isEmpty())
        statement += QStringLiteral(" AND f.Flags IN (%1)").arg(fileFlags);
    if (!versionFlags.isEmpty())
        statement += QStringLiteral(" AND v.Flags IN (%1)").arg(versionFlags);
    statement += dbApiVersionSpaceCondition(condition);
    return runPrepared(statement, {QVariant(spaceID)});
}

CDBQuery CDBAPI::getVersionsByIDList(const QList<unsigned int> &ids)
{
    return runPlain(QStringLiteral("SELECT * FROM tbl_version WHERE ID IN (%1)")
                        .arg(CStringHelper::intContainerToString(ids, QStringLiteral(", "))));
}
