#pragma once

// CIniFile: the agent's own reader and writer of small ini-style files, kept
// in memory as one sorted map from full key ("group/name") to value and
// written back in a fixed, sorted form with CR LF line ends. On top of a
// plain ini reader it can
//   - keep the file encrypted with the static master crypter,
//   - check a maker's signature at the end of the content (result in
//     verificationResult(); the values are loaded whatever it says),
//   - write crash-safely through "<file>-tmp".
//
// Users: the settings store (the signed DISTRIBUTOR file), the registration
// data (the encrypted registration-server list, settings texts of the
// registration server). Not locked: one thread at a time; an owner that shares
// an object serialises access itself.
//
// Worked example: the entries /top=1, Alpha/b="x y", Alpha/a=2 are written as
//
//     top=1\r\n
//     \r\n
//     [Alpha]\r\n
//     a=2\r\n
//     b=x y\r\n

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "misc/Path.h"

// One entry as getValueList() hands it out.
class CIniValue
{
public:
    QString m_Group; // before the first "/" of the full key; empty for no group
    QString m_Key; // after it
    QString m_Value;

    bool operator==(const CIniValue &other) const
    {
        return m_Group == other.m_Group && m_Key == other.m_Key && m_Value == other.m_Value;
    }
};

class CIniFile
{
public:
    // Reads the file at once when `read` is set.
    CIniFile(bool read, const CPath &path, bool encrypted, bool isSigned);
    // Loads plain bytes at once (never decrypts them); `encrypted` only
    // affects later writes.
    CIniFile(const QByteArray &data, const CPath &path, bool encrypted, bool isSigned);
    virtual ~CIniFile();

    // Finishes or discards an interrupted write, reads the file, decrypts it
    // when encrypted and loads it. False when the file is missing, cannot be
    // opened, is empty, or (encrypted) does not decrypt; the entries are then
    // left as they were.
    bool read();
    // Replaces the entries by those of a plain text; checks and strips the
    // signature first when signed. The current group stays.
    void load(const QByteArray &data);
    // The file's bytes as they would be written; encrypted when the object is.
    // Empty when encryption fails.
    QByteArray getBytes() const;
    // Writes getBytes() crash-safely: "<file>-tmp", fsync, rename over the
    // file, fsync of the folder. A failed write leaves the old file untouched.
    bool sync();

    // Groups do not nest: a second beginGroup() replaces the first.
    void beginGroup(const QString &group);
    void endGroup();

    // A key containing "/" is a full key; otherwise the current group (the
    // empty group when none) is put in front.
    QString getValue(const QString &key, const QString &defaultValue = QString()) const;
    void setValue(const QString &key, const QString &value);
    void remove(const QString &key);

    // Distinct groups, sorted; "" stands for entries without a group.
    QStringList getGroupList() const;
    // Entries of one group in sorted order; a null group gives all entries,
    // an empty one the entries without a group.
    QList<CIniValue> getValueList(const QString &group = QString()) const;
    bool isEmpty() const { return m_Values.isEmpty(); }
    // The last signature check as CSignature returns it: 1 verified, 0 a
    // signature that does not match, 2 not checked (not signed, no signature
    // block, unusable key).
    int verificationResult() const { return m_VerificationResult; }

    const CPath &path() const { return m_Path; }

    // "<file>-tmp", beside the file.
    CPath tempPath() const;

private:
    QString fullKey(const QString &key) const;

    CPath m_Path;
    bool m_Encrypted;
    bool m_Signed;
    int m_VerificationResult;
    QString m_Group;
    QMap<QString, QString> m_Values;
};
