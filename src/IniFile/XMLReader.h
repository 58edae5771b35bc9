#pragma once

// CXMLReader: one parsed XML document (Qt's DOM) with the lookups the agent
// uses on every XML text it receives or stores: registration-server replies
// and messages, device messages, space settings kept as XML, backups.
//
// Lookups go by tag name over the whole document, without paths or
// namespaces: the first element of that name in document order answers, at
// whatever depth. For "<r><a><v>1</v></a><v>2</v></r>" every getter of "v"
// reads 1. An element's value is the text of all text nodes below it.
//
// Typed getters never fail: a missing element gives the caller's default,
// an element whose text is not a number gives 0, and the optional `ok`
// tells whether the element exists. CEncryptedXMLReader derives from it and
// decrypts before parsing.
//
// Created on the stack, loaded once, then queried by one thread at a time.
// Copies share one DOM tree, so copies must not be used on different threads
// at once.

#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNode>
#include <QMap>
#include <QString>

class QByteArray;

class CXMLReader
{
public:
    CXMLReader();
    CXMLReader(const CXMLReader &other) = default;
    CXMLReader &operator=(const CXMLReader &other) = default;
    virtual ~CXMLReader();

    // Each returns true when the text parsed (no namespace processing).
    bool loadInXMLByString(const QString &text);
    // The encoding is taken from the XML declaration.
    bool loadInXMLByByteArray(const QByteArray &bytes);
    // Remembers the path, then loadInXML().
    bool loadInXML(const QString &filePath);
    // Loads the remembered path; getters call it when nothing is loaded yet.
    bool loadInXML() const;

    // The document indented by one space per level.
    QString toString() const;
    // The document when one was loaded (*ok true); otherwise an empty one.
    QDomDocument getDocument(bool *ok = nullptr) const;
    // The root element's direct children by tag name.
    QMap<QString, QDomElement> getRootElements() const;
    // The direct child elements by tag name; of several with one name the
    // last one stays.
    static QMap<QString, QDomElement> getElements(const QDomElement &parent);
    // The first element named `tag` in document order, or a null node.
    QDomNode getNodeByTagName(const QString &tag) const;

    // Attributes of the first element named `tag`; false (logged) when
    // nothing is loaded or no element has that name.
    // `value` is null when the element lacks the attribute.
    bool getAttribute(const QString &tag, const QString &name, QString &value) const;
    // Inserts the element's attributes, replacing equal names and keeping
    // the map's other entries.
    bool getAttributes(const QString &tag, QMap<QString, QString> &attributes) const;

    QString getStringValue(
        const QString &tag, const QString &defaultValue = QString(), bool *ok = nullptr) const;
    QString getValueDefNull(const QString &tag, bool *ok = nullptr) const;
    // True for an existing element, also an empty one.
    bool hasValue(const QString &tag) const;
    uint getUIntValue(const QString &tag, uint defaultValue = 0) const;
    int getIntValue(const QString &tag, int defaultValue = 0) const;
    qint64 getLongLongValue(const QString &tag, int defaultValue = 0) const;
    quint64 getULongLongValue(const QString &tag, int defaultValue = 0) const;
    // Invalid when the element is missing.
    QDateTime getDateTimeValue(const QString &tag, const QString &format) const;
    // True when the trimmed text contains "true", else false when it
    // contains "false" (case-sensitive); otherwise the default with *ok false.
    bool getBoolValue(const QString &tag, bool defaultValue = false, bool *ok = nullptr) const;

protected:
    // Loading is allowed from the const getters, hence mutable.
    mutable QDomDocument m_Document;
    // Set by every successful load and never cleared: after a later failed
    // load the document is empty and the getters give their defaults.
    mutable bool m_Loaded;
    QString m_FilePath;

private:
    // The first element named `tag`, loading first when nothing is loaded.
    QDomElement firstElement(const QString &tag) const;
};
