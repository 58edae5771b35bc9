#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFile.h"
#include "core/SwitchBoard.h"
#include "cryptography/SAES.h"
#include "kernel/FoundationHooks.h"
#include "kernel/SignalHub.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Takes the settings cipher away for one scope and puts it back.
class CWithoutSettingsCipher
{
public:
    CWithoutSettingsCipher() : m_Saved(CFoundationHooks::get().settingsCipher)
    {
        CFoundationHooks::get().settingsCipher = nullptr;
    }
    ~CWithoutSettingsCipher() { CFoundationHooks::get().settingsCipher = m_Saved; }
    Q_DISABLE_COPY(CWithoutSettingsCipher)

private:
    const ISettingsCipher *m_Saved;
};

} // namespace

class TestFoundationHooks : public QObject
{
    Q_OBJECT

    QTemporaryDir m_Dir;

    CPath path(const QString &name) const { return CPath(m_Dir.filePath(name)); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Dir.isValid());
        CSAES::aes_sead_openssl(0);
    }

    // The foundation's hub and the engine's are one object, so a signal the
    // settings raise through CSignalHub reaches listeners of CSwitchBoard.
    void hubIsOneObjectForBothTiers()
    {
        CSignalHub *hub = CSignalHub::instance();
        QVERIFY(hub);
        QCOMPARE(qobject_cast<CSwitchBoard *>(hub), CSwitchBoard::instance());
        QSignalSpy changed(CSwitchBoard::instance(), &CSwitchBoard::settingChanged);
        QSignalSpy typed(CSwitchBoard::instance(), SIGNAL(softLockSet(quint32, CSoftLock)));
        QVERIFY(typed.isValid());
        emit hub->settingChanged(17);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toInt(), 17);
    }

    // The crypto layer registers its cipher when it is loaded.
    void cipherIsRegisteredAtLoad()
    {
        const ISettingsCipher *cipher = CFoundationHooks::get().settingsCipher;
        QVERIFY(cipher);
        const QByteArray plain("proxy password \xc3\xa4");
        QByteArray sealed;
        QVERIFY(cipher->seal([] { return true; }, plain, sealed));
        QVERIFY(!sealed.contains(plain));
        QVERIFY(cipher->looksSealed(sealed));
        QVERIFY(!cipher->looksSealed(plain));
        QByteArray opened;
        QVERIFY(cipher->unseal([] { return true; }, sealed, opened));
        QCOMPARE(opened, plain);
    }

    // Without the cipher an encrypted file is neither written readable nor
    // taken as plain text, and the missing hook is reported.
    void withoutCipherEncryptedFilesFailClosed()
    {
        const CPath sealedFile(path("sealed.ini"));
        {
            CIniFile out(false, sealedFile, true, false);
            out.setValue("Servers/reg1", "https://reg.example.org/");
            QVERIFY(out.sync());
        }
        const CPath newFile(path("new.ini"));

        CWithoutSettingsCipher without;
        CLogCapture capture;
        CIniFile in(false, sealedFile, true, false);
        QVERIFY(!in.read());
        QVERIFY(in.isEmpty());

        CIniFile out(false, newFile, true, false);
        out.setValue("Servers/reg1", "https://reg.example.org/");
        QVERIFY(!out.sync());
        QVERIFY(!QFile::exists(newFile.absolutePathAndName()));
        QVERIFY(!capture.assertConditions().isEmpty());
        QVERIFY(capture.texts().filter(QStringLiteral("Failed to decrypt")).size() == 1);
    }
};

KM_TEST_MAIN(TestFoundationHooks)
#include "tst_foundationhooks.moc"
