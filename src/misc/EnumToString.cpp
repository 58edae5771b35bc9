#include "misc/EnumToString.h"

#include <QByteArray>
#include <QMetaEnum>
#include <QMetaObject>

QString kmEnumToString(
    const QMetaObject &metaObject, int value, const char *name, bool flagsForm, bool keyOnly)
{
    // indexOfEnumerator() also searches the base classes' meta-objects.
    const int index = name ? metaObject.indexOfEnumerator(name) : -1;
    const QMetaEnum metaEnum = index >= 0 ? metaObject.enumerator(index) : QMetaEnum();

    QString text;
    if (metaEnum.isValid()) {
        // valueToKey() gives the first declared key where two share a value.
        text = flagsForm ? QString::fromLatin1(metaEnum.valueToKeys(value))
                         : QString::fromLatin1(metaEnum.valueToKey(value));
    }
    if (text.isEmpty())
        text = QString::number(value);
    if (keyOnly)
        return text;
    return QStringLiteral("%1::%2 (%3)")
        .arg(QString::fromLatin1(metaObject.className()), QString::fromLatin1(name), text);
}
