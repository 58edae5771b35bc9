#include "platform/qhttp/QHttpPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>

namespace qhttp {

namespace {

// One endpoint as /proc/net/tcp* prints it: each 32-bit word of the address
// as the kernel holds it, printed "%08X", then ":" and the port "%04X".
QByteArray qhttpPeerProcEndpoint(const QHostAddress &address, quint16 port)
{
    char text[48];
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 raw = htonl(address.toIPv4Address());
        std::snprintf(text, sizeof(text), "%08X:%04X", raw, unsigned(port));
        return QByteArray(text);
    }
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    quint32 words[4];
    std::memcpy(words, v6.c, sizeof(words));
    std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  unsigned(port));
    return QByteArray(text);
}

// The uid column of the line whose local end is `client` and remote end is
// `server`; -1 when there is none.
qint64 qhttpPeerFindOwner(const char *table, const QByteArray &client, const QByteArray &server)
{
    QFile file(QString::fromLatin1(table));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // /proc files report no size: read until the end.
    const QByteArray content = file.readAll();
    const QByteArray wanted = ' ' + client + ' ' + server + ' ';
    const int at = content.indexOf(wanted);
    if (at < 0)
        return -1;
    const int lineEnd = content.indexOf('\n', at);
    const QList<QByteArray> fields
        = content.mid(at, lineEnd < 0 ? -1 : lineEnd - at).simplified().split(' ');
    // local, remote, st, tx:rx, tr:when, retrnsmt, uid
    if (fields.size() < 7)
        return -1;
    bool ok = false;
    const qint64 uid = fields.at(6).toLongLong(&ok);
    return ok ? uid : -1;
}

// Fills one inet_diag address (four 32-bit words in network order; an IPv4
// address takes the first).
void qhttpPeerDiagAddress(const QHostAddress &address, __be32 *words)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        words[0] = htonl(address.toIPv4Address());
        return;
    }
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    std::memcpy(words, v6.c, 16);
}

// Asks the kernel for the one socket whose local end is `client` and remote
// end is `server` (its socket-diagnostics lookup by the exact pair): cost
// independent of how many sockets the machine has, where /proc/net/tcp is
// printed whole and walked again for each page read. Returns the owner's
// uid, -1 when there is no such socket, -2 when the lookup is unavailable.
qint64 qhttpPeerDiagOwner(const QHostAddress &client, quint16 clientPort, const QHostAddress &server,
                          quint16 serverPort)
{
    const int family = client.protocol() == QAbstractSocket::IPv4Protocol ? AF_INET : AF_INET6;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -2;
    // The kernel answers while handling the request; the wait is a guard.
    timeval wait {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(clientPort);
    message.request.id.idiag_dport = htons(serverPort);
    qhttpPeerDiagAddress(client, message.request.id.idiag_src);
    qhttpPeerDiagAddress(server, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    qint64 owner = -2;
    if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel))
        == ssize_t(sizeof(message))) {
        alignas(nlmsghdr) char reply[8192];
        const ssize_t size = ::recv(fd, reply, sizeof(reply), 0);
        if (size > 0) {
            int left = int(size);
            for (auto *header = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
                    if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
                        owner = -1;
                    break;
                }
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
                    || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
                if (found->id.idiag_sport == htons(clientPort) && found->id.idiag_dport == htons(serverPort)) {
                    owner = qint64(found->idiag_uid);
                    break;
                }
                // The kernel looks the pair up as it looks up an incoming
                // packet: with no connection of the pair, a socket listening
                // on the client's end answers. That is no connection of the
                // pair either.
                owner = -1;
            }
        }
    }
    ::close(fd);
    return owner;
}

bool qhttpPeerIsLoopback(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).isLoopback() : address.isLoopback();
}

} // namespace

bool TPeer::isOwnUid() const
{
    return uid >= 0 && uid == qint64(::geteuid());
}

QString TPeer::key() const
{
    return hasUid() ? QStringLiteral("uid:") + QString::number(uid) : QStringLiteral("address:") + address;
}

qint64 TPeer::loopbackOwner(const QString &clientAddress, quint16 clientPort, const QString &serverAddress,
                            quint16 serverPort)
{
    const qint64 owner = loopbackOwnerBy(OwnerFromKernelQuery, clientAddress, clientPort, serverAddress, serverPort);
    if (owner != -2)
        return owner;
    return loopbackOwnerBy(OwnerFromProcTable, clientAddress, clientPort, serverAddress, serverPort);
}

qint64 TPeer::loopbackOwnerBy(OwnerSource source, const QString &clientAddress, quint16 clientPort,
                              const QString &serverAddress, quint16 serverPort)
{
    QHostAddress client(clientAddress);
    QHostAddress server(serverAddress);
    if (client.isNull() || server.isNull())
        return -1;
    // An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d on
    // our side; its own socket may be either kind.
    bool clientV4 = false;
    bool serverV4 = false;
    const quint32 client4 = client.toIPv4Address(&clientV4);
    const quint32 server4 = server.toIPv4Address(&serverV4);
    const bool query = source == OwnerFromKernelQuery;
    if (clientV4 && serverV4) {
        const QHostAddress client4Address(client4);
        const QHostAddress server4Address(server4);
        const qint64 owner = query ? qhttpPeerDiagOwner(client4Address, clientPort, server4Address, serverPort)
                                   : qhttpPeerFindOwner("/proc/net/tcp",
                                                        qhttpPeerProcEndpoint(client4Address, clientPort),
                                                        qhttpPeerProcEndpoint(server4Address, serverPort));
        if (owner >= 0 || owner == -2)
            return owner;
        if (client.protocol() == QAbstractSocket::IPv4Protocol)
            return -1;
    }
    if (client.protocol() != QAbstractSocket::IPv6Protocol)
        return -1;
    return query ? qhttpPeerDiagOwner(client, clientPort, server, serverPort)
                 : qhttpPeerFindOwner("/proc/net/tcp6", qhttpPeerProcEndpoint(client, clientPort),
                                      qhttpPeerProcEndpoint(server, serverPort));
}

TPeer TPeer::ofTcp(qintptr descriptor, const QString &address)
{
    TPeer peer;
    peer.address = address;
    sockaddr_storage remote {};
    sockaddr_storage local {};
    socklen_t remoteSize = sizeof(remote);
    socklen_t localSize = sizeof(local);
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&remote), &remoteSize) != 0
        || ::getsockname(int(descriptor), reinterpret_cast<sockaddr *>(&local), &localSize) != 0)
        return peer;
    QHostAddress remoteAddress;
    QHostAddress localAddress;
    quint16 remotePort = 0;
    quint16 localPort = 0;
    if (remote.ss_family == AF_INET) {
        const auto *r = reinterpret_cast<const sockaddr_in *>(&remote);
        const auto *l = reinterpret_cast<const sockaddr_in *>(&local);
        remoteAddress.setAddress(reinterpret_cast<const sockaddr *>(r));
        localAddress.setAddress(reinterpret_cast<const sockaddr *>(l));
        remotePort = ntohs(r->sin_port);
        localPort = ntohs(l->sin_port);
    } else if (remote.ss_family == AF_INET6) {
        const auto *r = reinterpret_cast<const sockaddr_in6 *>(&remote);
        const auto *l = reinterpret_cast<const sockaddr_in6 *>(&local);
        remoteAddress.setAddress(reinterpret_cast<const sockaddr *>(r));
        localAddress.setAddress(reinterpret_cast<const sockaddr *>(l));
        remotePort = ntohs(r->sin6_port);
        localPort = ntohs(l->sin6_port);
    } else {
        return peer;
    }
    if (!qhttpPeerIsLoopback(remoteAddress))
        return peer;
    peer.uid = loopbackOwner(remoteAddress.toString(), remotePort, localAddress.toString(), localPort);
    return peer;
}

TPeer TPeer::ofLocal(qintptr descriptor)
{
    TPeer peer;
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
        && size == sizeof(credentials))
        peer.uid = qint64(credentials.uid);
    return peer;
}

} // namespace qhttp
