#pragma once

#include <QObject>
#include <QtGlobal>

#include <memory>
#include <tuple>

class CHostServerProtocolV3Private;

// The KMPv3 client of one Host Server: signed command requests (CV3Args),
// the transport with chunked uploads and downloads, and the checked JSON
// replies (CSpacesReply, COneSpaceReply). The transfer facade creates one
// with the host's version and the server time offset; every call is
// synchronous and waits for its requests in a nested event loop on the
// calling thread, which also delivers abort() when the facade invokes it
// queued from another thread. Lives on the thread that calls it.
//
// Nothing the server sends changes local state unless the reply's trailer
// verified with the keys of the Spaces it names (CHostServerProtocolV3Private).
class CHostServerProtocolV3 : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostServerProtocolV3)

public:
    CHostServerProtocolV3(std::tuple<int, int, int> hostVersion, qint64 serverTimeOffset, QObject *parent = nullptr);
    ~CHostServerProtocolV3() override;

    CHostServerProtocolV3Private *d_func() const { return d.get(); }

    // PENDING(transfer): the KMPv3 commands (putLog ... listChng) that the facade calls

signals:
    // Bytes of the request in flight, and of the whole file during chunked transfers.
    void doUploadProgress(qint64 done, qint64 total);
    void doDownloadProgress(qint64 done, qint64 total);

public slots:
    // Ends the running request; the command then ends as a cancelled request.
    void abort();
    void onUploadProgress(qint64 done, qint64 total);
    void onDownloadProgress(qint64 done, qint64 total);

private:
    std::unique_ptr<CHostServerProtocolV3Private> d;
};
