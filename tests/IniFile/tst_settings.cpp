/*
 * Runs CIniFileSettings on real files in a temporary folder and checks the values read back, the
 * stored bytes, the file mode and the change signals. A test usually takes a path from
 * freshFile(), fills the file by hand, through QSettings or through one settings object, and reads
 * it with another. setFile() has to come before reading or writing, since an object without a file
 * keeps nothing. A proxy change is signalled by the settings object at once and by CSwitchBoard
 * later from the event loop, so tests that count the latter must let the loop run.
 */
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFileSettings.h"
#include "cryptography/SAES.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// The file is closed on return, so a following setFile() finds the complete contents. Short writes
// count as failure too.
bool settingsWriteAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

// An unreadable file gives an empty result, on which a "does not contain" check would pass. Check
// first for text that must be there, as manualProxyRoundTrip() does.
QByteArray settingsReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int modeOf(const QString &path)
{
    struct stat info;
    // -1 can never equal a permission value, so a missing file fails the mode checks.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // st_mode also holds the file type; the mask leaves the nine permission bits, so 0100600
    // becomes 0600.
    return int(info.st_mode & 0777);
}

// The type of the QNetworkProxy is left unset. The HttpProxy found after reading in
// manualProxyRoundTrip() therefore comes from proxyType.
CIniFileSettings::proxyConfig manualProxy(const QString &user, const QString &password)
{
    CIniFileSettings::proxyConfig config;
    config.proxyType = CIniFileSettings::EManualProxy;
    config.proxy.setHostName("proxy.example.org");
    config.proxy.setPort(3128);
    config.proxy.setUser(user);
    config.proxy.setPassword(password);
    return config;
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Dir;
    int m_Counter = 0;

    // A fresh file name per test, so QSettings' per-file cache never mixes
    // two tests.
    QString freshFile()
    {
        // Makes up a name but no file; the first one is "kavrimond-1.settings".
        return m_Dir.filePath(QString("kavrimond-%1.settings").arg(++m_Counter));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Dir.isValid());
        CSAES::aes_sead_openssl(0);
        // The signal spies below attach to this object, so it has to exist before them.
        QVERIFY(CSwitchBoard::instance());
    }

    void withoutFile()
    {
        CIniFileSettings settings;
        const CIniFileSettings::proxyConfig config = settings.readIncompleteProxySettings();
        // Without a file the answer is ENoProxy, but a file without proxy settings gives
        // EFindProxy, see proxyDefaultsWithoutGroup().
        QCOMPARE(config.proxyType, CIniFileSettings::ENoProxy);
        QVERIFY(config.proxy.hostName().isEmpty());
        QVERIFY(config.pacFile.isEmpty());
        // With no file chosen the write is dropped silently: the group stays empty and the default
        // comes back.
        settings.writeVariantValue("Settings/k", "v");
        QVERIFY(settings.readSettings("Settings").isEmpty());
        QCOMPARE(settings.readVariantValue("Settings/k", "dflt").toString(), QString("dflt"));
        QCOMPARE(settings.readUserProfile(), CUserProfile());

        QSignalSpy hub(CSwitchBoard::instance(), SIGNAL(proxySettingsChanged()));
        settings.writeProxySettings(manualProxy("u", "p"), true);
        settings.sync();
        // The hub signal is queued, so a count of 0 proves something only after the event loop had
        // a chance to deliver it.
        QCoreApplication::processEvents();
        QCOMPARE(hub.count(), 0);
    }

    void proxyDefaultsWithoutGroup()
    {
        const QString file = freshFile();
        // The file exists and has contents, just no [ProxySettings] group, which is the case that
        // gives the defaults below.
        QVERIFY(settingsWriteAll(file, "[Settings]\nlog-level=3\n"));
        CIniFileSettings settings;
        settings.setFile(CPath(file));
        const CIniFileSettings::proxyConfig config = settings.readIncompleteProxySettings();
        QCOMPARE(config.proxyType, CIniFileSettings::EFindProxy);
        QVERIFY(config.proxy.hostName().isEmpty());
        QCOMPARE(config.proxy.port(), quint16(0));
        QCOMPARE(config.proxy.type(), QNetworkProxy::NoProxy);
        QVERIFY(config.pacFile.isEmpty());
    }

    void pacFileFallback_data()
    {
        QTest::addColumn<QByteArray>("group");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("pacFile");
        // Type 6 needs a PacFile. With an empty or a missing one the reader falls back to
        // EFindProxy.
        QTest::newRow("PAC without file")
            << QByteArray("Type=6\nPacFile=\n") << int(CIniFileSettings::EFindProxy) << "";
        QTest::newRow("PAC missing key")
            << QByteArray("Type=6\n") << int(CIniFileSettings::EFindProxy) << "";
        QTest::newRow("PAC with file")
            << QByteArray("Type=6\nPacFile=http://wpad/proxy.pac\n")
            << int(CIniFileSettings::EPacFile) << "http://wpad/proxy.pac";
        QTest::newRow("none") << QByteArray("Type=2\n") << int(CIniFileSettings::ENoProxy) << "";
    }

    void pacFileFallback()
    {
        QFETCH(QByteArray, group);
        const QString file = freshFile();
        // The rows hold just the lines below the header, which is added here.
        QVERIFY(settingsWriteAll(file, "[ProxySettings]\n" + group));
        CIniFileSettings settings;
        settings.setFile(CPath(file));
        const CIniFileSettings::proxyConfig config = settings.readIncompleteProxySettings();
        QTEST(int(config.proxyType), "type");
        QTEST(config.pacFile, "pacFile");
        // A PAC file leaves the Qt proxy at NoProxy; its address is handed over in pacFile alone.
        QCOMPARE(config.proxy.type(), QNetworkProxy::NoProxy);
    }

    void proxyTypeMapping_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("qtType");
        QTest::newRow("system") << int(CIniFileSettings::EFindProxy) << int(QNetworkProxy::NoProxy);
        QTest::newRow("none") << int(CIniFileSettings::ENoProxy) << int(QNetworkProxy::NoProxy);
        // The manual kind alone names a host and port itself, so it is the one that maps to an
        // HTTP proxy.
        QTest::newRow("manual") << int(CIniFileSettings::EManualProxy)
                                << int(QNetworkProxy::HttpProxy);
        QTest::newRow("PAC") << int(CIniFileSettings::EPacFile) << int(QNetworkProxy::NoProxy);
    }

    void proxyTypeMapping()
    {
        QFETCH(int, kind);
        // The column holds an int, so the value is cast back to the enum for the call.
        QTEST(int(proxytypeToProxyType(CIniFileSettings::TProxySettings(kind))), "qtType");
    }

    // Non-ASCII credentials survive; the user name is stored as Base64 of its
    // UTF-8 bytes, the password only encrypted.
    void manualProxyRoundTrip()
    {
        const QString file = freshFile();
        // The UTF-8 bytes are spelled out, so the test does not depend on the encoding of the
        // source file.
        const QString user = QString::fromUtf8("J\xc3\xbcrgen \xc3\x96lmann");
        const QString password = QString::fromUtf8("p\xc3\xa4$$w\xc3\xb6rd\xe2\x82\xac");
        {
            // The scope ends the writing object before the file is examined, so the second object
            // has to get its values from the file.
            CIniFileSettings settings;
            settings.setFile(CPath(file));
            settings.writeProxySettings(manualProxy(user, password), false);
            settings.sync();
        }
        const QByteArray stored = settingsReadAll(file);
        QVERIFY(stored.contains("[ProxySettings]"));
        QVERIFY(stored.contains(user.toUtf8().toBase64()));
        QVERIFY(!stored.contains(password.toUtf8()));
        // Base64 is no encryption, so the encoded form of the password must be absent as well.
        QVERIFY(!stored.contains(password.toUtf8().toBase64()));

        CIniFileSettings settings;
        settings.setFile(CPath(file));
        const CIniFileSettings::proxyConfig config = settings.readIncompleteProxySettings();
        QCOMPARE(config.proxyType, CIniFileSettings::EManualProxy);
        QCOMPARE(config.proxy.hostName(), QString("proxy.example.org"));
        QCOMPARE(config.proxy.port(), quint16(3128));
        QCOMPARE(config.proxy.user(), user);
        QCOMPARE(config.proxy.password(), password);
        QCOMPARE(config.proxy.type(), QNetworkProxy::HttpProxy);
    }

    // Files of earlier versions hold the password as Base64 of its UTF-8
    // bytes; they still read, up to the first NUL byte.
    void plainBase64PasswordStillReads()
    {
        const QString file = freshFile();
        // The bytes after the NUL must not reach the password, so "geheim\xc3\xa4" is expected
        // without "junk".
        const QByteArray password = QByteArray("geheim\xc3\xa4") + '\0' + "junk";
        // @ByteArray(...) is how QSettings writes a QByteArray into an INI file; inside it stands
        // the Base64 text.
        QVERIFY(settingsWriteAll(file,
            "[ProxySettings]\nType=3\nHost=p\nPort=8080\nPassword=@ByteArray(" + password.toBase64()
                + ")\nUserName=@ByteArray(" + QByteArray("u").toBase64() + ")\n"));
        CIniFileSettings settings;
        settings.setFile(CPath(file));
        const CIniFileSettings::proxyConfig config = settings.readIncompleteProxySettings();
        QCOMPARE(config.proxy.password(), QString::fromUtf8("geheim\xc3\xa4"));
        QCOMPARE(config.proxy.user(), QString("u"));
        QCOMPARE(config.proxy.port(), quint16(8080));
    }

    // A stored blob that does not decrypt gives no password, never its bytes.
    void damagedPasswordReadsEmpty()
    {
        const QString file = freshFile();
        // The bytes 2 and 0 are the start of an encrypted blob, so the value is treated as one.
        // The 30 bytes after them are no valid cipher text, and decrypting fails.
        const QByteArray blob = QByteArray(1, 2) + QByteArray(1, 0) + QByteArray(30, 'z');
        QVERIFY(settingsWriteAll(
            file, "[ProxySettings]\nType=3\nPassword=@ByteArray(" + blob.toBase64() + ")\n"));
        CIniFileSettings settings;
        settings.setFile(CPath(file));
        CLogCapture capture;
        QCOMPARE(settings.readIncompleteProxySettings().proxy.password(), QString());
        QVERIFY(capture.contains("Failed to decrypt the proxy password."));
    }

    void fileIsPrivate()
    {
        const QString created = freshFile();
        {
            CIniFileSettings settings;
            settings.setFile(CPath(created));
            // Holds right after setFile(), before anything is stored: the file already exists and
            // is private, so the password is never written to a file others can read.
            QCOMPARE(modeOf(created), 0600);
            settings.writeProxySettings(manualProxy("u", "secret"), false);
            settings.sync();
        }
        // Writing may replace the file instead of changing it in place, so the mode is checked
        // again after sync().
        QCOMPARE(modeOf(created), 0600);

        const QString existing = freshFile();
        QVERIFY(settingsWriteAll(existing, "[Settings]\nk=v\n"));
        // Starts at 0644. setFile() has to narrow the mode of a file it finds, not just of one it
        // creates.
        QVERIFY(QFile::setPermissions(
            existing, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        CIniFileSettings settings;
        settings.setFile(CPath(existing));
        QCOMPARE(modeOf(existing), 0600);
        settings.writeVariantValue("Settings/k", "w");
        settings.sync();
        QCOMPARE(modeOf(existing), 0600);
        QCOMPARE(settings.readVariantValue("Settings/k", QVariant()).toString(), QString("w"));
    }

    // QSettings writes pending changes by itself once the event loop runs,
    // also into a folder that did not exist when the file was chosen.
    void fileIsPrivateWhenWrittenByTheEventLoop()
    {
        const QString file = m_Dir.filePath(QString("later-%1/kavrimond.settings").arg(++m_Counter));
        CIniFileSettings settings;
        settings.setFile(CPath(file));
        // With its folder missing the file cannot be created by setFile(), so the mode has to be
        // set at the later write.
        QVERIFY(!QFile::exists(file));
        settings.writeProxySettings(manualProxy("u", "secret"), false);
        // QSettings posts an event to itself after a change, and handling it writes the file. No
        // sync() is called here, so this is the path under test.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY(QFile::exists(file));
        QCOMPARE(modeOf(file), 0600);
        QVERIFY(settingsReadAll(file).contains("proxy.example.org"));
    }

    void notifiesThroughTheHubOnlyWhenAsked()
    {
        CIniFileSettings settings;
        settings.setFile(CPath(freshFile()));
        // Both spies have to be attached before the first write, or an unwanted signal would go
        // unseen.
        QSignalSpy hub(CSwitchBoard::instance(), SIGNAL(proxySettingsChanged()));
        QSignalSpy own(&settings, SIGNAL(proxySettingsChanged()));

        settings.writeProxySettings(manualProxy("a", "b"), false);
        QCoreApplication::processEvents();
        QCOMPARE(own.count(), 0);
        QCOMPARE(hub.count(), 0);
        // Stored all the same.
        QCOMPARE(settings.readIncompleteProxySettings().proxy.user(), QString("a"));

        settings.writeProxySettings(manualProxy("c", "d"), true);
        // The object's own signal is emitted inside writeProxySettings(), so it is counted without
        // the event loop.
        QCOMPARE(own.count(), 1);
        QCOMPARE(hub.count(), 0); // queued: only once the event loop runs
        // Runs the event loop until the signal arrives, for at most 60 seconds. The count after it
        // shows that it came once.
        QVERIFY(hub.wait(60000));
        QCOMPARE(hub.count(), 1);
    }

    void userProfile()
    {
        const QString file = freshFile();
        {
            // Written by QSettings itself, so the non-ASCII name is stored in its own escaped
            // form. The destructor at the end of the scope writes the file before setFile() opens
            // it.
            QSettings writer(file, QSettings::IniFormat);
            writer.beginGroup("UserProfile");
            writer.setValue("com.kavrimond.name", QString::fromUtf8("Ada L\xc3\xb6we"));
            writer.setValue("com.kavrimond.email", "ada@example.org");
            writer.setValue("com.kavrimond.phone", "+41 1");
            writer.setValue("com.kavrimond.notes", "n");
            writer.endGroup();
        }
        CIniFileSettings settings;
        settings.setFile(CPath(file));
        const CUserProfile profile = settings.readUserProfile();
        QCOMPARE(profile.m_Name, QString::fromUtf8("Ada L\xc3\xb6we"));
        QCOMPARE(profile.m_Email, QString("ada@example.org"));
        QCOMPARE(profile.m_Phone, QString("+41 1"));
        // No mobile number was written; a missing key gives an empty string and leaves the other
        // fields intact.
        QCOMPARE(profile.m_Mobile, QString());
        QCOMPARE(profile.m_Notes, QString("n"));
    }

    void userProfileWithoutGroup()
    {
        CIniFileSettings settings;
        settings.setFile(CPath(freshFile()));
        QCOMPARE(settings.readUserProfile(), CUserProfile());
    }

    void groupsAndSingleValues()
    {
        const QString file = freshFile();
        {
            CIniFileSettings settings;
            settings.setFile(CPath(file));
            settings.writeVariantValue("Settings/log-level", "4");
            settings.writeVariantValue("Settings/upload-limit", "100");
            // Removed before sync(), so the key must not appear in the file; the keys() check
            // below would show it.
            settings.remove("Settings/upload-limit");
            settings.writeUiSettings("Ui", {{"width", 800}, {"theme", "dark"}});
            settings.writeRightSettings("Rights", "admins", {"a", "b"});
            settings.sync();
        }
        CIniFileSettings settings;
        settings.setFile(CPath(file));
        const QMap<QString, QVariant> stored = settings.readSettings("Settings");
        // The keys come back without the group name in front.
        QCOMPARE(stored.keys(), QStringList({"log-level"}));
        QCOMPARE(stored.value("log-level").toString(), QString("4"));
        QCOMPARE(settings.readSettings("Ui").value("theme").toString(), QString("dark"));
        // An INI file stores numbers as text, so the value is converted with toInt() instead of
        // being compared as a QVariant.
        QCOMPARE(settings.readSettings("Ui").value("width").toInt(), 800);
        QCOMPARE(settings.readVariantValue("Rights/admins", QVariant()).toStringList(),
            QStringList({"a", "b"}));
        QCOMPARE(settings.readVariantValue("Settings/missing", "dflt").toString(), QString("dflt"));
        QVERIFY(settings.readSettings("Nothing").isEmpty());
    }

    // Pointing the object at another file writes the first one.
    void setFileAgainWritesTheEarlierFile()
    {
        const QString first = freshFile();
        const QString second = freshFile();
        CIniFileSettings settings;
        settings.setFile(CPath(first));
        settings.writeVariantValue("Settings/k", "1");
        // No sync() is called for the first file. Changing to the second one has to write the
        // pending value, or it would be lost.
        settings.setFile(CPath(second));
        QVERIFY(settingsReadAll(first).contains("k=1"));
        // The value belongs to the first file and must not be carried over into the second.
        QVERIFY(settings.readSettings("Settings").isEmpty());
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this .cpp file.
KM_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
