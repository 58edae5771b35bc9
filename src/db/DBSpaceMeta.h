#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include "db/DBObject.h"
#include "db/DBSpaceMetaData.h"
#include "db/DBSpaceMetaType.h"

class QDebug;

// The record of one tbl_spacemeta row: a named value of a Space, kept on this
// device (Local) or shared with the other members (Global). The value is
// stored as text and handed out as a QVariant: the one it was set with in
// this run, else its text.
//
// The Space reads and writes its named entries, the space statistics keep
// their Local entries here, and loading a snapshot inserts entries. Records
// are values used on one thread at a time. The space statistics are read
// under the Space's read lock by several threads at once, so nothing here
// writes shared data from a const getter: the QVariant is filled when the
// text is set (a load goes through setMetaValueString()).
class CDBSpaceMeta : public CDBObject<CDBSpaceMeta, CDBSpaceMetaData>
{
public:
    static QString getTableName() { return QStringLiteral("tbl_spacemeta"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    bool commitDB(CommitMode mode) override;
    bool deleteDB() override;
    // Only the ID counts (with checkID). An invalid record that is not empty
    // logs its text form at Critical level.
    bool isValid(bool checkID) const override;
    QString toString() const override;

    bool isEmpty() const { return isEmptyRecord(); }

    unsigned int getID() const { return m_Data->ID; }
    unsigned int getSpaceID() const { return m_Data->SpaceID; }
    QString getMetaName() const { return m_Data->SpaceMetaName; }
    QString getMetaValueString() const { return m_Data->SpaceMetaValue; }
    CDBSpaceMetaType::Type getType() const { return m_Data->Type; }
    // The value as set in this run (with its type), else the stored text as
    // a text QVariant; invalid when neither is there.
    QVariant getMetaValue() const;

    void setID(unsigned int id);
    void setSpaceID(unsigned int spaceID);
    void setMetaName(QString name);
    void setType(CDBSpaceMetaType::Type type);
    // Keeps the value with its type and stores its text; a value without a
    // text form asserts and stores a null text.
    void setMetaValue(QVariant value);
    // The stored text; a different text replaces the value with itself.
    void setMetaValueString(QString text);

    // Every entry of the Space of the type (Undefined: every type), by ID.
    // A row that fails isValid(true) empties the list and sets ok false.
    static QList<CDBSpaceMeta> getAllEntriesForSpace(
        unsigned int spaceID, CDBSpaceMetaType::Type type, bool *ok = nullptr);
    // The entry of that name; the empty record with ok true when there is none.
    static CDBSpaceMeta getEntryByName(unsigned int spaceID, const QString &name, bool *ok = nullptr);

protected:
    void copyFields() override;
};

Q_DECLARE_METATYPE(CDBSpaceMeta)

// Writes toString() and leaves the stream without automatic spaces.
QDebug operator<<(QDebug debug, const CDBSpaceMeta &meta);
