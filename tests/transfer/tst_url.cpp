#include <QtTest>

#include <QUrlQuery>

#include "RegServerCom/RegServer.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "db/TransferUrl.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const CTransferUrl::UrlComponents urlAll(0xFF);

CTransferUrl urlFromText(const QString &text)
{
    CTransferUrl url;
    url.setUrl(text);
    return url;
}

CTransferUrl urlFromEncoded(const char *text)
{
    CTransferUrl url;
    url.setEncodedUrl(QByteArray(text));
    return url;
}

QString urlDebugText(const CTransferUrl &url)
{
    QString text;
    QDebug(&text).nospace() << url;
    return text;
}

} // namespace

class TestTransferUrl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Start-up seeds the random source before anything makes a cookie.
        CSAES::aes_sead_openssl(0);
    }

    void parseAndRender_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("logical");
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("rendered");

        QTest::newRow("km2s in capitals, own parser")
            << "setUrl" << "KM2S://SPACE1:a/b@host:8080/x" << 1 << "https" << "km2s" << "SPACE1" << "a/b"
            << "host" << 8080 << "/x" << QString() << "km2s://SPACE1:a%2Fb@host:8080/x";
        QTest::newRow("km2s stored text, QUrl refuses it")
            << "encoded" << "km2s://SPACE1:a/b@host:8080/x" << 1 << "https" << "km2s" << "SPACE1" << "a/b"
            << "host" << 8080 << "/x" << QString() << "km2s://SPACE1:a%2Fb@host:8080/x";
        QTest::newRow("logical text reads back")
            << "encoded" << "km2s://SPACE1:a%2Fb@host:8080/x" << 1 << "https" << "km2s" << "SPACE1" << "a/b"
            << "host" << 8080 << "/x" << QString() << "km2s://SPACE1:a%2Fb@host:8080/x";
        QTest::newRow("password with colon and slash")
            << "setUrl" << "kmp://id:a:b/c@h/space" << 3 << "http" << "kmp" << "id" << "a:b/c" << "h" << -1
            << "/space" << QString() << "kmp://id:a%3Ab%2Fc@h/space";
        QTest::newRow("at sign in the password") << "setUrl" << "km2://id:a@b@h/space" << -1 << QString()
                                                 << "http" << QString() << QString() << QString() << -1
                                                 << QString() << QString() << QString();
        QTest::newRow("own parser keeps the query in the path")
            << "setUrl" << "http://h/p?a=1" << 0 << "http" << "http" << QString() << QString() << "h" << -1
            << "/p?a=1" << QString() << "http://h/p%3Fa=1";
        QTest::newRow("QUrl gives a query") << "qurl" << "http://h/p?a=1" << 0 << "http" << "http" << QString()
                                            << QString() << "h" << -1 << "/p" << "a=1" << "http://h/p?a=1";
        QTest::newRow("port 0 dropped") << "setUrl" << "km2://h:0/p" << 1 << "http" << "km2" << QString()
                                        << QString() << "h" << -1 << "/p" << QString() << "km2://h/p";
        QTest::newRow("https stays logical http") << "setUrl" << "https://h:443/p" << 0 << "https" << "http"
                                                  << QString() << QString() << "h" << 443 << "/p" << QString()
                                                  << "http://h:443/p";
        QTest::newRow("dav") << "setUrl" << "DAVS://u:p@dav.example.org/base/Docs/" << 2 << "https" << "davs"
                             << "u" << "p" << "dav.example.org" << -1 << "/base/Docs/" << QString()
                             << "davs://u:p@dav.example.org/base/Docs/";
        QTest::newRow("IPv6 host") << "setUrl" << "kmps://id:k@[::1]:81/s" << 3 << "https" << "kmps" << "id"
                                   << "k" << "::1" << 81 << "/s" << QString() << "kmps://id:k@[::1]:81/s";
        QTest::newRow("IPv6 host, encoded") << "encoded" << "km2://[fe80::1]:8080/" << 1 << "http" << "km2"
                                            << QString() << QString() << "fe80::1" << 8080 << "/" << QString()
                                            << "km2://[fe80::1]:8080/";
        QTest::newRow("query starting with its mark") << "encoded" << "km2://h/p??q" << 1 << "http" << "km2"
                                                      << QString() << QString() << "h" << -1 << "/p" << "?q"
                                                      << "km2://h/p??q";
        QTest::newRow("unknown scheme") << "encoded" << "ftp://h/p" << -1 << "ftp" << "http" << QString()
                                        << QString() << "h" << -1 << "/p" << QString() << "http://h/p";
        QTest::newRow("empty") << "encoded" << QString() << -1 << QString() << "http" << QString() << QString()
                               << QString() << -1 << QString() << QString() << QString();
    }

    void parseAndRender()
    {
        QFETCH(QString, how);
        QFETCH(QString, text);
        QFETCH(int, type);
        QFETCH(QString, scheme);
        QFETCH(QString, logical);
        QFETCH(QString, userName);
        QFETCH(QString, password);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QString, rendered);

        CTransferUrl url;
        if (how == QLatin1String("setUrl"))
            url.setUrl(text);
        else if (how == QLatin1String("qurl"))
            url.setUrl(QUrl(text));
        else
            url.setEncodedUrl(text.toUtf8());

        QCOMPARE(int(url.logicalProtocol()), type);
        QCOMPARE(url.getScheme(), scheme);
        QCOMPARE(url.getLogicalProtocol(), logical);
        QCOMPARE(url.getUserName(), userName);
        QCOMPARE(url.getPassword(), password);
        QCOMPARE(url.getHost(), host);
        QCOMPARE(url.getPort(), port);
        QCOMPARE(url.getPath().toString(), path);
        QCOMPARE(url.getUrl().query(), query);
        QCOMPARE(url.toLogicalProtocolString(urlAll), rendered);
        QCOMPARE(url.isEmpty(), rendered.isEmpty());
        if (type != CTransferUrl::eNoProtocol) {
            // The stored form reads back into the same URL.
            const CTransferUrl again = CTransferUrl::fromEncoded(rendered.toUtf8());
            QCOMPARE(again.toLogicalProtocolString(urlAll), rendered);
            QVERIFY(again == url);
        }
    }

    void renderForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("components");
        QTest::addColumn<bool>("logical");
        QTest::addColumn<bool>("encoded");
        QTest::addColumn<QString>("rendered");

        const QString space = QStringLiteral("km2s://SP%20ACE:k%2Fy@host:81/dir%20a/f?P1RID=3#frag");
        QTest::newRow("network form") << space << 0xFF << false << true
                                      << "https://SP%20ACE:k%2Fy@host:81/dir%20a/f?P1RID=3#frag";
        QTest::newRow("decoded") << space << 0xFF << true << false << "km2s://SP ACE:k/y@host:81/dir a/f?P1RID=3#frag";
        QTest::newRow("scheme, host and port") << space << 0x1C << true << true << "km2s://host:81";
        QTest::newRow("host and path") << space << 0x24 << false << true << "host/dir%20a/f";
        QTest::newRow("password implies the user") << space << 0x06 << true << true << "SP%20ACE:k%2Fy@host";
        QTest::newRow("query and fragment") << space << 0xC0 << true << true << "?P1RID=3#frag";
        QTest::newRow("bare fragment mark is dropped") << "http://h/x#" << 0xFF << true << true << "http://h/x";
        QTest::newRow("query and fragment starting with their marks")
            << "http://h/x??a##b" << 0xFF << true << false << "http://h/x??a##b";
    }

    void renderForms()
    {
        QFETCH(QString, text);
        QFETCH(int, components);
        QFETCH(bool, logical);
        QFETCH(bool, encoded);
        QFETCH(QString, rendered);
        const CTransferUrl url = CTransferUrl::fromEncoded(text.toUtf8());
        QCOMPARE(url.asString(CTransferUrl::UrlComponents(components), logical,
                     encoded ? CTransferUrl::Encoded : CTransferUrl::Unencoded),
            rendered);
    }

    void portWithoutHostIsWarnedAndDropped()
    {
        const CTransferUrl url = urlFromText(QStringLiteral("km2://h:81/p"));
        CLogCapture log;
        QCOMPARE(url.asString(CTransferUrl::Port | CTransferUrl::Path, true, CTransferUrl::Encoded),
            QStringLiteral("/p"));
        QVERIFY(log.contains(QStringLiteral("requested Port without Host, Port will be ignored ...")));
        QCOMPARE(log.assertConditions().size(), 1);

        // Without a port there is nothing to warn about.
        log.clear();
        const CTransferUrl noPort = urlFromText(QStringLiteral("km2://h/p"));
        QCOMPARE(noPort.asString(CTransferUrl::Port | CTransferUrl::Path, true, CTransferUrl::Encoded),
            QStringLiteral("/p"));
        QVERIFY(log.texts().isEmpty());
    }

    void restoreIdOnlyOnHostServerUrls()
    {
        CTransferUrl dav = urlFromText(QStringLiteral("dav://h/base/Docs/"));
        dav.setRestoreID(5);
        QVERIFY(!dav.getUrl().hasQuery());

        CLogCapture log;
        const CTransferUrl davWithItem = urlFromEncoded("dav://h/base/Docs/?P1RID=7");
        QCOMPARE(davWithItem.getRestoreID(), 0LL);
        QCOMPARE(log.assertConditions().size(), 1);

        log.clear();
        CTransferUrl km2 = urlFromText(QStringLiteral("km2://id:k@h/space"));
        km2.setRestoreID(5);
        km2.setRestoreID(6);
        QCOMPARE(km2.getUrl().query(), QStringLiteral("P1RID=6"));
        QCOMPARE(km2.getRestoreID(), 6LL);
        km2.setRestoreID(-1);
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("(restoreID >= 0)")});
        QCOMPARE(km2.getRestoreID(), 6LL);
        km2.removeRestoreID();
        QCOMPARE(km2.getRestoreID(), 0LL);

        log.clear();
        const CTransferUrl broken = urlFromEncoded("kmp://h/space?P1RID=x");
        QCOMPARE(broken.getRestoreID(), 0LL);
        QCOMPARE(log.assertConditions().size(), 1);
    }

    void seekPosAndLengthPerType()
    {
        CTransferUrl url = urlFromEncoded("km2://id:k@h/space/protolog/1?a=1");
        url.setSeekPos(10);
        url.setMaximumLength(512);
        url.setSeekPos(10);
        QCOMPARE(url.getUrl().query(), QStringLiteral("a=1&MaximumLength=512&SeekPos=10"));
        QCOMPARE(url.getSeekPos(), 10ULL);
        QCOMPARE(url.getMaximumLength(), 512ULL);
        url.removeSeekPos();
        QCOMPARE(url.getSeekPos(), 0ULL);
        QCOMPARE(url.getUrl().query(), QStringLiteral("a=1&MaximumLength=512"));

        CLogCapture log;
        CTransferUrl dav = urlFromEncoded("davs://h/base/");
        dav.setSeekPos(3);
        dav.setMaximumLength(3);
        QVERIFY(!dav.getUrl().hasQuery());
        QCOMPARE(log.assertConditions().size(), 2);

        log.clear();
        const CTransferUrl bad = urlFromEncoded("http://h/x?SeekPos=-3");
        QCOMPARE(bad.getSeekPos(), 0ULL);
        QCOMPARE(log.assertConditions().size(), 1);
    }

    void queryItems()
    {
        CTransferUrl url = urlFromEncoded("https://reg.example/p?b=2&a=1&b=3");
        QCOMPARE(url.getQueryItem(QStringLiteral("b")), qMakePair(QStringLiteral("b"), QStringLiteral("2")));
        QCOMPARE(url.getQueryItem(QStringLiteral("c")), qMakePair(QString(), QString()));
        url.setQueryItem(QStringLiteral("b"), QStringLiteral("x y"));
        QCOMPARE(url.getUrl().query(QUrl::FullyDecoded), QStringLiteral("a=1&b=x y"));

        CLogCapture log;
        url.setQueryItem(QString(), QStringLiteral("v"));
        url.setQueryItem(QStringLiteral("k"), QString());
        QCOMPARE(log.assertConditions(), (QStringList {QStringLiteral("!key.isEmpty()"), QStringLiteral("!value.isEmpty()")}));
        QCOMPARE(url.getUrl().query(QUrl::FullyDecoded), QStringLiteral("a=1&b=x y"));

        url.resetQueryItems();
        QVERIFY(!url.getUrl().hasQuery());
    }

    void requestTokens()
    {
        CTransferUrl url = urlFromEncoded("km2://h/space/last.log");
        url.setHVID(QString());
        const QString token = url.getHVID();
        QVERIFY2(token.startsWith(QLatin1String("tt")), qPrintable(token));
        QVERIFY(token.size() <= 32);
        url.setHVID(QString());
        QVERIFY(url.getHVID() != token);
        url.setHVID(QStringLiteral("fixed"));
        QCOMPARE(url.getHVID(), QStringLiteral("fixed"));

        CTransferUrl dav = urlFromEncoded("dav://h/base/");
        dav.setHVID(QStringLiteral("fixed"));
        CLogCapture log;
        QVERIFY(dav.getHVID().isNull());
        QCOMPARE(log.assertConditions().size(), 1);
    }

    void cookiesOfOneMillisecondDiffer()
    {
        // The clock stands still: both cookies carry the same time.
        CFakeClock clock;
        CLogCapture log;
        const QString first = CTransferUrl::mkRandomCookie();
        const QString second = CTransferUrl().getRandomCookie();
        QVERIFY(first != second);
        for (const QString &cookie : {first, second}) {
            QVERIFY2(!cookie.isEmpty() && cookie.size() <= 30, qPrintable(cookie));
            bool digits = true;
            for (const QChar c : cookie)
                digits = digits && c.isDigit();
            QVERIFY2(digits, qPrintable(cookie));
        }
        QVERIFY(log.assertConditions().isEmpty());
    }

    void serverUrlFromSpaceUrl_data()
    {
        QTest::addColumn<QString>("space");
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("type");

        QTest::newRow("km2s") << "km2s://SPACE1:k%2Fy@host.example:81/space/sub?P1RID=3" << "km2s://host.example:81" << 1;
        QTest::newRow("kmp without port") << "kmp://id:k@h/space" << "kmp://h" << 3;
        QTest::newRow("dav") << "davs://u:p@dav.example/base/Docs/" << "davs://u:p@dav.example/base/" << 2;
    }

    void serverUrlFromSpaceUrl()
    {
        QFETCH(QString, space);
        QFETCH(QString, server);
        QFETCH(int, type);
        const CTransferUrl result = CTransferUrl::getServerUrlFromSpaceUrl(CTransferUrl::fromEncoded(space.toUtf8()));
        QCOMPARE(result.toLogicalProtocolString(urlAll), server);
        QCOMPARE(int(result.logicalProtocol()), type);
    }

    void serverUrlOfUnsupportedType()
    {
        const CTransferUrl space = urlFromEncoded("https://h/x");
        CLogCapture log;
        QVERIFY(CTransferUrl::getServerUrlFromSpaceUrl(space) == space);
        QVERIFY(log.contains(QStringLiteral("unsupported")));
    }

    void spaceUrlFromServerUrl_data()
    {
        QTest::addColumn<QString>("space");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("result");

        QTest::newRow("host server keeps its scheme")
            << "km2s://id:k@old.example:81/space?P1RID=2" << "km2://new.example:90/" << "km2s://id:k@new.example:90/space?P1RID=2";
        QTest::newRow("host server without port") << "kmp://id:k@old:81/space" << "kmp://new/" << "kmp://id:k@new/space";
        QTest::newRow("dav folder") << "davs://u:p@old/base/Docs/" << "davs://u:q@new/root/" << "davs://u:q@new/root/Docs/";
        QTest::newRow("dav folder, server path without slash")
            << "davs://u:p@old/base/Docs/" << "davs://u:q@new/root" << "davs://u:q@new/root/Docs/";
        QTest::newRow("dav at the server's root") << "dav://old/Docs" << "dav://new" << "dav://new/Docs/";
    }

    void spaceUrlFromServerUrl()
    {
        QFETCH(QString, space);
        QFETCH(QString, server);
        QFETCH(QString, result);
        const CTransferUrl moved = CTransferUrl::setSpaceUrlFromServerUrl(
            CTransferUrl::fromEncoded(space.toUtf8()), CTransferUrl::fromEncoded(server.toUtf8()));
        QCOMPARE(moved.toLogicalProtocolString(urlAll), result);
    }

    void equalsPerComponent_data()
    {
        QTest::addColumn<QString>("other");
        QTest::addColumn<int>("component");
        QTest::addColumn<bool>("equal");

        // Against km2://id:k@h:81/dir/f?a=1#x
        QTest::newRow("user differs") << "km2://id2:k@h:81/dir/f?a=1#x" << 0x01 << false;
        QTest::newRow("user differs, password asked") << "km2://id2:k@h:81/dir/f?a=1#x" << 0x02 << true;
        QTest::newRow("password differs") << "km2://id:k2@h:81/dir/f?a=1#x" << 0x02 << false;
        QTest::newRow("host differs") << "km2://id:k@g:81/dir/f?a=1#x" << 0x04 << false;
        QTest::newRow("host in capitals") << "km2://id:k@H:81/dir/f?a=1#x" << 0x04 << true;
        QTest::newRow("port differs") << "km2://id:k@h:82/dir/f?a=1#x" << 0x08 << false;
        QTest::newRow("scheme differs") << "km2s://id:k@h:81/dir/f?a=1#x" << 0x10 << false;
        QTest::newRow("logical type is not compared") << "dav://id:k@h:81/dir/f?a=1#x" << 0x10 << true;
        QTest::newRow("path differs") << "km2://id:k@h:81/dir/g?a=1#x" << 0x20 << false;
        QTest::newRow("path encoded") << "km2://id:k@h:81/d%69r/f?a=1#x" << 0x20 << true;
        QTest::newRow("query differs") << "km2://id:k@h:81/dir/f?a=2#x" << 0x40 << false;
        QTest::newRow("fragment differs") << "km2://id:k@h:81/dir/f?a=1#y" << 0x80 << false;
        QTest::newRow("all but the fragment") << "km2://id:k@h:81/dir/f?a=1#y" << 0x7F << true;
        QTest::newRow("nothing chosen") << "kmp://other/" << 0 << true;
    }

    void equalsPerComponent()
    {
        QFETCH(QString, other);
        QFETCH(int, component);
        QFETCH(bool, equal);
        const CTransferUrl url = urlFromEncoded("km2://id:k@h:81/dir/f?a=1#x");
        QCOMPARE(url.equals(CTransferUrl::fromEncoded(other.toUtf8()), CTransferUrl::UrlComponents(component)), equal);
    }

    void comparisonAndAssignment()
    {
        const CTransferUrl a = urlFromEncoded("km2://id:k@h/a");
        const CTransferUrl a2 = urlFromText(QStringLiteral("KM2://id:k@h/a"));
        const CTransferUrl b = urlFromEncoded("km2://id:k@h/b");
        const CTransferUrl davA(a.getUrl(), CTransferUrl::eDAV);
        QVERIFY(a == a2);
        QVERIFY(!(a != a2));
        QVERIFY(a != b);
        QVERIFY(a != davA);
        QVERIFY(CTransferUrl() == CTransferUrl());
        QVERIFY(a != CTransferUrl());
        QVERIFY(!(a < a2) && !(a2 < a));
        QVERIFY(a < b && !(b < a));
        // Other types are ordered by type number: km2 (1) before dav (2).
        QVERIFY(a < davA && !(davA < a));

        // An equal URL is not copied: the target keeps its own QUrl.
        CTransferUrl target = urlFromEncoded("http://h/x");
        const CTransferUrl withMark = urlFromEncoded("http://h/x#");
        QVERIFY(withMark.getUrl().hasFragment());
        QVERIFY(target == withMark);
        target = withMark;
        QVERIFY(!target.getUrl().hasFragment());
        target = b;
        QCOMPARE(target.toLogicalProtocolString(urlAll), QStringLiteral("km2://id:k@h/b"));
    }

    void validity()
    {
        const CTransferUrl url = urlFromEncoded("km2://id:k@h:81/p");
        QVERIFY(url.isValid());
        QVERIFY(url.isValid(CTransferUrl::UserName | CTransferUrl::Password | CTransferUrl::Host
            | CTransferUrl::Port | CTransferUrl::Scheme | CTransferUrl::Path));
        QVERIFY(!url.isValid(CTransferUrl::Query));
        QVERIFY(!url.isValid(CTransferUrl::Fragment));
        QVERIFY(!urlFromEncoded("km2://h/p").isValid(CTransferUrl::Port));
        QVERIFY(!urlFromEncoded("km2://h").isValid(CTransferUrl::Path));

        CLogCapture log;
        QVERIFY(!CTransferUrl().isValid());
        QVERIFY(log.texts().isEmpty());
        // QUrl's own reason quotes the whole text; the password stays out of the log.
        QVERIFY(!CTransferUrl::isValid(QUrl(QStringLiteral("http://user:s3cr3tkey@h:99999/"))));
        QVERIFY(log.contains(QStringLiteral("Invalid URL:")));
        QVERIFY(log.contains(QStringLiteral("Reason:")));
        QVERIFY(!log.contains(QStringLiteral("s3cr3tkey")));
    }

    void debugFormHasNoUserInformation()
    {
        const CTransferUrl url = urlFromEncoded("km2s://SPACE1:s3cr3tkey@h:81/p?P1RID=2");
        const QString text = urlDebugText(url);
        QCOMPARE(text, QStringLiteral("CTransferUrl(\"https://h:81/p?P1RID=2\" , 1)"));
        QCOMPARE(url.toLogString(), QStringLiteral("km2s://h:81/p"));
    }

    void toStringWithoutScheme()
    {
        const CTransferUrl url = urlFromEncoded("km2://h:81/p");
        QCOMPARE(url.toString(), QStringLiteral("http://h:81/p"));
        QCOMPARE(url.toString(QUrl::RemoveScheme), QStringLiteral("h:81/p"));
        QCOMPARE(CTransferUrl::toString(QUrl(QStringLiteral("https://u@h/")), QUrl::RemoveScheme | QUrl::RemoveUserInfo),
            QStringLiteral("h/"));
    }

    void supportedProtocols_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("supported");
        for (const char *name : {"dav", "DAVS", "km2", "kmp", "http", "Https"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        for (const char *name : {"km2s", "kmps", "ftp", ""})
            QTest::newRow(name[0] ? name : "empty") << QString::fromLatin1(name) << false;
    }

    void supportedProtocols()
    {
        QFETCH(QString, scheme);
        QFETCH(bool, supported);
        QCOMPARE(CTransferUrl::isSupportedProtocol(scheme), supported);
    }

    void localEncryptionRoundTrip()
    {
        const CTransferUrl url = urlFromText(QStringLiteral("km2s://SPACE1:a/b@host:8080/x"));
        const QString key = QStringLiteral("owner@example.org");
        const QByteArray stored = CTransferUrl::toLocalEncrypted(url, key);
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.contains("SPACE1"));
        const CTransferUrl back = CTransferUrl::fromLocalEncrypted(stored, key);
        QVERIFY(back == url);
        QCOMPARE(back.getPassword(), QStringLiteral("a/b"));

        CLogCapture log;
        QVERIFY(CTransferUrl::toLocalEncrypted(url, QString()).isEmpty());
        QVERIFY(CTransferUrl::toLocalEncrypted(CTransferUrl(), key).isEmpty());
        QVERIFY(CTransferUrl::fromLocalEncrypted(stored, QString()).isEmpty());
        QVERIFY(CTransferUrl::fromLocalEncrypted(QByteArray(), key).isEmpty());
        QCOMPARE(log.assertConditions().size(), 4);
        log.clear();
        QVERIFY(CTransferUrl::fromLocalEncrypted(stored, QStringLiteral("someone@else.org")).isEmpty());
        QCOMPARE(log.assertConditions().size(), 1);
    }

    void serviceUrls()
    {
        CRegServer *regServer = CKernel::sRegServer();
        QVERIFY(regServer);
        regServer->setServiceUrlsForTesting(
            QStringLiteral("https://update.example/check?x=1"), QStringLiteral("https://logs.example/upload.php"));

        const CTransferUrl update = CTransferUrl::mkUpdateUrl(
            QStringLiteral("1.2.3"), QStringLiteral("de"), QStringLiteral("linux"), QStringLiteral("acme"), 7);
        QCOMPARE(update.toLogicalProtocolString(urlAll),
            QStringLiteral("http://update.example/check?x=1&uv=1.2.3&ul=de&uo=linux&ud=acme&dev=7"));
        QCOMPARE(update.getScheme(), QStringLiteral("https"));
        const CTransferUrl noNumber = CTransferUrl::mkUpdateUrl(
            QStringLiteral("1.2.3"), QStringLiteral("de"), QStringLiteral("linux"), QStringLiteral("acme"), 0);
        QCOMPARE(noNumber.getUrl().query(), QStringLiteral("x=1&uv=1.2.3&ul=de&uo=linux&ud=acme"));
        QCOMPARE(CTransferUrl::mkLogFilesUrl().toString(), QStringLiteral("https://logs.example/upload.php"));

        regServer->setServiceUrlsForTesting(QString(), QString());
    }
};

KM_TEST_MAIN(TestTransferUrl)
#include "tst_url.moc"
