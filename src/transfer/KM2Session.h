#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "db/TransferUrl.h"
#include "misc/Clock.h"

class QNetworkReply;
class QNetworkRequest;

// The session of one Host Server folder. The server hands out a session ID
// ("P1Session") and with every reply the next code ("P1NextCode", hex); each
// POST and PUT answers with the session ID and a key code ("P1KeyCode") made
// from that next code and the Space's access key (the URL's password).
// A session is gone without an ID or once its next code is older than 20 s.
// A plain value; the age runs on CClock's monotonic count, so a test moves it
// with a fake clock. Access keys and key codes never reach a log line.
class CKM2Session
{
public:
    explicit CKM2Session(const CTransferUrl &url = CTransferUrl());

    void invalidate();
    // Reads the session ID and next code of a finished reply; a failed
    // request other than GET ends the session.
    void process(QNetworkReply *reply, const QString &method);
    // Adds "P1Session" and "P1KeyCode" to a POST or PUT. The first request
    // of a folder has no session ID yet, which is how a session starts; only
    // a request without one after a failed request ended the session is
    // logged as a failure.
    void process(QNetworkRequest &request) const;
    bool isGone() const;
    // MD5 (upper-case hex) of the hex-decoded password XOR the next code.
    QByteArray generateKeyCode() const;
    // Whether the session serves `url`: the same folder with the same user,
    // password, host, port and scheme.
    bool is(const CTransferUrl &url) const;

    QByteArray getSessionID() const { return m_SessionID; }
    QByteArray getNextCode() const { return m_NextCode; }
    CTransferUrl getUrl() const { return m_Url; }

private:
    CTransferUrl m_Url;
    QByteArray m_NextCode;
    QByteArray m_SessionID;
    // Started when the last next code arrived; invalid until then.
    CElapsedTimer m_Time;
    // A failed request other than GET ended this folder's session (or the
    // one this session replaces), and no new ID has come since.
    bool m_EndedByFailure = false;

    friend class CKM2SessionManager;
};

// The KM2 sessions of one HTTP engine, in the order they were made. Used on
// the engine's thread only.
class CKM2SessionManager
{
public:
    // The live session for `url`, made when there is none; gone sessions met
    // on the way are dropped. The reference is valid until the next call.
    CKM2Session &get(const CTransferUrl &url);
    // A copy of the newest session for `url` (gone or not), or a new empty
    // one; the list is not changed.
    CKM2Session const_get(const CTransferUrl &url) const;

private:
    QList<CKM2Session> m_Sessions;
};
