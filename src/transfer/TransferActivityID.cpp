/*
 * Builds, compares, hashes and converts the value that names a group, a transfer or a version.
 * Four of its fields sit in a shared block and the version ID in the object itself, so IDs that
 * differ only by version can share one block. Text goes out through toString() and comes back
 * through splitTransferActivityID(), which the text constructor relies on. Equality, order and
 * hash all draw on the same five fields, so IDs work as keys in both hashed and sorted containers.
 */
#include "transfer/TransferActivityID.h"

#include <QDebug>
#include <QHash>
#include <QStringList>

#include "kernel/Global.h"

CTransferActivityID::CTransferActivityID()
    : m_Data(new CTransferActivityIDData)
{
}

CTransferActivityID::CTransferActivityID(CTransferTypes::Direction type, unsigned int spaceID,
    const QByteArray &globalID, unsigned int transferID, unsigned int versionID)
    : m_Data(new CTransferActivityIDData)
    , m_VersionID(versionID)
{
    m_Data->Type = type;
    m_Data->SpaceID = spaceID;
    m_Data->GlobalID = globalID;
    m_Data->TransferID = transferID;
}

CTransferActivityID::CTransferActivityID(const QString &text)
    : m_Data(new CTransferActivityIDData)
{
    CTransferTypes::Direction type = CTransferTypes::None;
    unsigned int spaceID = 0;
    QByteArray globalID;
    unsigned int transferID = 0;
    unsigned int versionID = 0;
    // On failure the defaults of the fresh block stay, direction None and Space 0, so isValid()
    // returns false.
    if (!splitTransferActivityID(text, type, spaceID, globalID, transferID, versionID))
        return;
    m_Data->Type = type;
    m_Data->SpaceID = spaceID;
    m_Data->GlobalID = globalID;
    m_Data->TransferID = transferID;
    m_VersionID = versionID;
}

bool CTransferActivityID::isValid() const
{
    return m_Data->Type != CTransferTypes::None && m_Data->SpaceID != 0;
}

// Looks at neither direction nor Space, so a default-constructed ID passes too; check isValid() as
// well where that matters.
bool CTransferActivityID::isGroup() const
{
    return m_Data->GlobalID.isEmpty() && m_Data->TransferID == 0 && m_VersionID == 0;
}

QString CTransferActivityID::toString() const
{
    // The multi-argument arg() fills all places in one pass, so a "%1" inside a global ID is not
    // expanded again. Direction 1, Space 7, "abc", transfer 12, version 3 gives "1_7_abc_12_3".
    return QStringLiteral("%1_%2_%3_%4_%5")
        .arg(QString::number(int(m_Data->Type)), QString::number(m_Data->SpaceID),
            QString::fromLatin1(m_Data->GlobalID), QString::number(m_Data->TransferID),
            QString::number(m_VersionID));
}

bool CTransferActivityID::splitTransferActivityID(const QString &id, CTransferTypes::Direction &type,
    unsigned int &spaceID, QByteArray &globalID, unsigned int &transferID, unsigned int &versionID)
{
    if (id.isEmpty()) {
        kmPrintAssert("!id.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Empty parts must be kept: the group text "1_7__0_0" then has five fields with an empty third
    // and is refused below. Skipping them would leave four, read as global ID "0" with transfer 0.
    const QStringList idList = id.split(QLatin1Char('_'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (!((idList.length() == 4) || (idList.length() == 5))) {
        kmPrintAssert("(idList.length() == 4) || (idList.length() == 5)", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool ok = false;
    const int direction = idList.at(0).toInt(&ok, 10);
    if (!ok || direction == 0) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // toUInt() refuses a sign of minus, other non-digits and overflow, but a Space of 0 passes
    // here and is caught only by isValid().
    const unsigned int space = idList.at(1).toUInt(&ok, 10);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QByteArray global = idList.at(2).toLatin1();
    if (global.isEmpty()) {
        kmPrintAssert("!globalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const unsigned int transfer = idList.at(3).toUInt(&ok, 10);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // A text of four fields carries no version and yields 0.
    unsigned int version = 0;
    if (idList.length() == 5) {
        version = idList.at(4).toUInt(&ok, 10);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    // The outputs are written only once every field has parsed, so a failed call leaves the
    // caller's variables untouched.
    type = CTransferTypes::Direction(direction);
    spaceID = space;
    globalID = global;
    transferID = transfer;
    versionID = version;
    return true;
}

bool CTransferActivityID::operator==(const CTransferActivityID &other) const
{
    return m_Data->Type == other.m_Data->Type && m_Data->SpaceID == other.m_Data->SpaceID
        && m_Data->GlobalID == other.m_Data->GlobalID && m_Data->TransferID == other.m_Data->TransferID
        && m_VersionID == other.m_VersionID;
}

bool CTransferActivityID::operator<(const CTransferActivityID &other) const
{
    if (int(m_Data->Type) != int(other.m_Data->Type))
        return int(m_Data->Type) < int(other.m_Data->Type);
    if (m_Data->SpaceID != other.m_Data->SpaceID)
        return m_Data->SpaceID < other.m_Data->SpaceID;
    if (m_Data->TransferID != other.m_Data->TransferID)
        return m_Data->TransferID < other.m_Data->TransferID;
    // Reached only when direction, Space and transfer ID are equal, so the byte comparison is kept
    // for ties.
    const int globalOrder = qstrcmp(m_Data->GlobalID, other.m_Data->GlobalID);
    if (globalOrder != 0)
        return globalOrder < 0;
    return m_VersionID < other.m_VersionID;
}

// XOR of the fields operator== compares, so equal IDs get equal hashes; a field added to one must
// suit the other.
uint qHash(const CTransferActivityID &id, uint seed)
{
    Q_UNUSED(seed)
    return uint(int(id.getType())) ^ id.getSpaceID() ^ id.getVersionID() ^ id.getTransferID()
        ^ qHash(id.getGlobalID(), 0);
}

QDebug operator<<(QDebug debug, const CTransferActivityID &id)
{
    debug << id.toString();
    return debug;
}
