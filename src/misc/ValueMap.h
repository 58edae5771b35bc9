#pragma once

// The value containers of event and snapshot attributes: an ordered and an
// unordered map from an int key to a QVariant, and a list of QVariants that
// carries list values (numbers or byte arrays) inside one QVariant. Plain
// implicitly shared values; any thread. Registered with the meta-type system
// under their own names, with debug-stream operators that write their text
// forms.

#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>

class QDebug;

class CValueMap : public QMap<int, QVariant>
{
public:
    CValueMap() = default;
    // One entry per line in ascending key order.
    QString toString() const;
};

class CValueHash : public QHash<int, QVariant>
{
public:
    CValueHash() = default;
    // One entry per line in hash order.
    QString toString() const;
};

class CValueList : public QList<QVariant>
{
public:
    CValueList() = default;
    CValueList(const QList<QVariant> &other)
        : QList<QVariant>(other)
    {
    }
    // One line: "CValueList [ Entries: n e1 e2 ... ]".
    QString toString() const;
};

// Each element converted to T; an element that does not convert gives T().
template<typename T>
QList<T> fromValueList(const CValueList &list)
{
    QList<T> result;
    result.reserve(list.size());
    for (const QVariant &element : list)
        result.append(element.value<T>());
    return result;
}

template<typename T>
CValueList toValueList(const QList<T> &list)
{
    CValueList result;
    result.reserve(list.size());
    for (const T &element : list)
        result.append(QVariant::fromValue(element));
    return result;
}

QDebug operator<<(QDebug stream, const CValueMap &map);
QDebug operator<<(QDebug stream, const CValueHash &hash);
QDebug operator<<(QDebug stream, const CValueList &list);

// Registers the value containers and CMetaData/CMetaDataList with their names
// and debug-stream operators; idempotent and thread-safe. Runs at start-up;
// callers that print such values call it too, so a static link that drops
// the start-up registration changes nothing.
void kmRegisterValueTypes();

Q_DECLARE_METATYPE(CValueMap)
Q_DECLARE_METATYPE(CValueHash)
Q_DECLARE_METATYPE(CValueList)
