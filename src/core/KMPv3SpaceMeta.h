#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include "transfer/Transfer.h"

class CKeyAES;
class CXMLReader;
class QVariant;
class QXmlStreamWriter;

// The base of the small records that the members of a Space share as "space
// meta" on a KMPv3 host: soft locks, space settings and task synchronisation
// records. Each record travels as an XML document encrypted with the Space
// key; the first five fields below are inside the document, the last three
// are the server's bookkeeping of a received record and never written.
//
// A record is a plain value without locking: whoever keeps records that
// several threads reach guards them. A record made here names the local user
// and device as its author at the current time until fromXML() reads the
// author of a document.
//
// The document frame every kind shares:
//
//     <?xml version="1.0"?><setting><id>…</id><ts>1000</ts><user>…</user>
//     <displayname>…</displayname><dev>7</dev>…kind's elements…</setting>\n
//
// (one line, no indentation; times as milliseconds since 1970 UTC, "0" for
// none).
class CKMPv3SpaceMeta
{
public:
    // The kind of a record as the server stores it ("mtyp").
    enum KMPv3MetaType {
        SoftLocks = 1,
        SpaceSettings = 2,
        TaskSynchronizations = 3,
        ReadConfirmations = 1000,
    };

    // How a record is stored on the server: created, added, or put in place
    // of the record with the same ID.
    enum CreationMode {
        New = 0,
        Add = 1,
        Put = 2,
    };

    CKMPv3SpaceMeta();
    explicit CKMPv3SpaceMeta(const QString &id);
    CKMPv3SpaceMeta(const CKMPv3SpaceMeta &other) = default;
    CKMPv3SpaceMeta &operator=(const CKMPv3SpaceMeta &other) = default;
    virtual ~CKMPv3SpaceMeta();

    // The record as an XML document in UTF-8.
    virtual QByteArray toXML() const = 0;
    // Fills the record from such a document; false, changing nothing, when
    // the bytes are no well-formed XML.
    virtual bool fromXML(const QByteArray &xml) = 0;

    // A record whose data is plain XML; on success the server fields are
    // taken from `data` as well.
    bool fromTransferData(const ATransfer::CSpaceMetaData &data);
    // A record as the server delivers it, encrypted with the Space key;
    // `check` is polled during the decryption. False, leaving the server
    // fields as they were, when the data does not decrypt or parse.
    bool fromEncryptedTransferData(
        const ATransfer::CSpaceMetaData &data, const CKeyAES &key, std::function<bool()> check);

    QString getID() const { return m_ID; }
    void setID(const QString &id) { m_ID = id; }
    quint64 getDeviceID() const { return m_DeviceID; }
    void setDeviceID(quint64 deviceID) { m_DeviceID = deviceID; }
    QDateTime getTimeStamp() const { return m_TimeStamp; }
    void setTimeStamp(const QDateTime &timeStamp) { m_TimeStamp = timeStamp; }
    QString getUserName() const { return m_UserName; }
    void setUserName(const QString &userName) { m_UserName = userName; }
    QString getDisplayName() const { return m_DisplayName; }
    void setDisplayName(const QString &displayName) { m_DisplayName = displayName; }
    qint64 getMetaID() const { return m_MetaID; }
    void setMetaID(qint64 metaID) { m_MetaID = metaID; }
    QDateTime getMetaCreated() const { return m_MetaCreated; }
    void setMetaCreated(const QDateTime &created) { m_MetaCreated = created; }
    QDateTime getMetaModified() const { return m_MetaModified; }
    void setMetaModified(const QDateTime &modified) { m_MetaModified = modified; }

protected:
    // The frame: declaration, the root element named `root` holding what
    // `elements` writes, and one line feed after it.
    static QByteArray writeDocument(
        const QString &root, const std::function<void(QXmlStreamWriter &)> &elements);
    // "id".
    void writeIDElement(QXmlStreamWriter &writer) const;
    // The time stamp under `timeTag`, then "user", "displayname" and "dev".
    void writeAuthorElements(QXmlStreamWriter &writer, const QString &timeTag) const;
    // The five document fields from a loaded reader; missing elements read
    // as empty text or 0.
    void readCommonFields(const CXMLReader &reader, const QString &timeTag);

    // The document of settings and task records: root "setting", the common
    // fields, then "values" with one child per map entry in key order when
    // `value` holds a map, else "value"; values in their QVariant text form.
    QByteArray writeSettingDocument(const QVariant &value) const;
    // Reads such a document: the common fields, then the children of a root
    // child "values" as a map of texts, else the text of the first "value"
    // (empty when there is none). On a parse failure logs "Invalid Space
    // Setting XML" and returns false, changing nothing.
    bool readSettingDocument(const QByteArray &xml, QVariant &value);

    static QString timeToXML(const QDateTime &time);
    // 0 gives a null time.
    static QDateTime timeFromXML(quint64 msecs);

    QString m_ID;
    quint64 m_DeviceID = 0;
    QDateTime m_TimeStamp;
    QString m_UserName;
    QString m_DisplayName;
    qint64 m_MetaID = 0;
    QDateTime m_MetaCreated;
    QDateTime m_MetaModified;
};
