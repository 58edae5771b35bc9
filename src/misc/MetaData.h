#pragma once

// CMetaData: one named value of an attribute (user, file, version and Space
// metadata travel in events and snapshots this way). CMetaDataList: a list of
// them. Plain values; any thread.

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

class QDebug;

class CMetaData
{
public:
    CMetaData() = default;
    CMetaData(const QString &name, const QVariant &value);
    CMetaData(const CMetaData &other);
    virtual ~CMetaData();
    CMetaData &operator=(const CMetaData &other);

    bool operator==(const CMetaData &other) const;
    bool operator!=(const CMetaData &other) const { return !(*this == other); }

    QString name() const { return m_Name; }
    QVariant value() const { return m_Value; }
    void setName(const QString &name) { m_Name = name; }
    void setValue(const QVariant &value) { m_Value = value; }

    // Typed reads of the value. *ok (when given): with convert false, whether
    // the value's type is exactly the one asked for (float counts as double);
    // with convert true, whether it converts to it.
    bool valueAsBool(bool *ok = nullptr, bool convert = true) const;
    int valueAsInt(bool *ok = nullptr, bool convert = true) const;
    uint valueAsUInt(bool *ok = nullptr, bool convert = true) const;
    qint64 valueAsLongLong(bool *ok = nullptr, bool convert = true) const;
    quint64 valueAsULongLong(bool *ok = nullptr, bool convert = true) const;
    float valueAsFloat(bool *ok = nullptr, bool convert = true) const;
    double valueAsDouble(bool *ok = nullptr, bool convert = true) const;
    QByteArray valueAsByteArray(bool *ok = nullptr, bool convert = true) const;
    QString valueAsString(bool *ok = nullptr, bool convert = true) const;
    QDateTime valueAsDateTime(bool *ok = nullptr, bool convert = true) const;

    // "CMetaData "name" value".
    QString toString() const;

private:
    QString m_Name;
    QVariant m_Value;
};

class CMetaDataList : public QList<CMetaData>
{
public:
    CMetaDataList() = default;
    CMetaDataList(const QList<CMetaData> &other)
        : QList<CMetaData>(other)
    {
    }
    CMetaDataList &operator=(const QList<CMetaData> &other)
    {
        QList<CMetaData>::operator=(other);
        return *this;
    }

    // "CMetaDataList [ Entries: n "e1" ... ]".
    QString toString() const;
};

QDebug operator<<(QDebug stream, const CMetaData &entry);
QDebug operator<<(QDebug stream, const CMetaDataList &list);

Q_DECLARE_METATYPE(CMetaData)
Q_DECLARE_METATYPE(CMetaDataList)
