// docs/settings.md is the settings table as a document: every named row
// with its type, default, the sources that may set it and its help text.
// The test generates the document from the table and fails when the file
// differs (KM_UPDATE_DOCS=1, or scripts/update-docs, writes it).

#include <QtTest>

#include "kernel/KernelPhrase.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/GeneratedDocument.h"
#include "support/TestMain.h"

namespace {

const char kSettingsDocPath[] = "docs/settings.md";

QString settingsDocType(const CSetting::SettingData &row)
{
    switch (row.type) {
    case CSetting::String:
        return QStringLiteral("text");
    case CSetting::Path:
        return QStringLiteral("path");
    case CSetting::Int:
        return QStringLiteral("integer");
    case CSetting::Enum:
    {
        QStringList words = QString::fromLatin1(row.enumValues).split(QLatin1Char(','));
        for (QString &word : words)
            word = word.trimmed();
        return QStringLiteral("one of: ") + words.join(QStringLiteral(", "));
    }
    case CSetting::Bool:
        return QStringLiteral("true/false");
    default:
        return QString::number(row.type);
    }
}

QString settingsDocDefault(const CSetting::SettingData &row)
{
    // Defaults computed at start-up have no one value to print.
    if (row.ID == CSetting::LANGUAGE)
        return QStringLiteral("(the system's language)");
    if (row.ID == CSetting::LAST_ACTIVITY_VIEW_TIME)
        return QStringLiteral("(the time of the start)");
    if (row.defaultValue.isEmpty())
        return QString();
    if (CSetting::isSecret(row.ID))
        return QStringLiteral("(built in, secret)");
    return QLatin1Char('`') + row.defaultValue + QLatin1Char('`');
}

QString settingsDocOrigins(CSetting::ID id)
{
    const QList<QPair<CSetting::Origin, QString>> origins {
        {CSetting::ProgramArgs, QStringLiteral("command line")},
        {CSetting::DistributorFile, QStringLiteral("DISTRIBUTOR")},
        {CSetting::IniFile, QStringLiteral("ini file")},
        {CSetting::SettingsFile, QStringLiteral("settings file")},
        {CSetting::RegistrationServer, QStringLiteral("registration server")},
        {CSetting::PreLoginSettings, QStringLiteral("pre-login")},
    };
    QStringList accepted;
    for (const auto &origin : origins) {
        if (CSettings::isAcceptedFrom(id, origin.first))
            accepted.append(origin.second);
    }
    if (accepted.size() == origins.size())
        return QStringLiteral("any");
    return accepted.join(QStringLiteral(", "));
}

QString settingsDocument()
{
    QString text;
    text += QStringLiteral(
        "# Settings\n"
        "\n"
        "Generated from the settings table (`src/kernel/SettingData.cpp`) by the test\n"
        "`kernel.settingsdoc`; do not edit by hand: `scripts/update-docs` rewrites it.\n"
        "\n"
        "Every setting has a name, a type and a default. The sources that set them, read\n"
        "at every start in this order, later ones overriding earlier ones: the defaults,\n"
        "the `DISTRIBUTOR` file beside the program, the ini file (`%1` in the user's\n"
        "shared folder), the per-user settings file (`%2` in the home folder, where\n"
        "changes made through the API are saved), and the command line, which wins\n"
        "(`--name=value`). The registration server sends some settings after the login;\n"
        "\"pre-login\" are values its pre-login reply sets. A setting takes values only\n"
        "from the sources in its column \"accepted from\"; other sources are refused\n"
        "with a warning in the log.\n"
        "\n"
        "Defaults may name other settings and folders with `@` (`@kavrimond_home` is the\n"
        "value of `kavrimond-home`). Secret settings (passwords, keys) are never logged,\n"
        "are stored encrypted in the settings file and are shown empty by the API.\n"
        "\n"
        "| name | type | default | accepted from | description |\n"
        "|---|---|---|---|---|\n")
                .arg(CSettings::getIniFileName(), CSettings::getUserSettingsFileName());
    const CKernelPhrase phrases;
    for (int i = 0; i < CSetting::SETTING_COUNT; ++i) {
        const CSetting::SettingData &row = CSetting::g_SettingData[i];
        if (!row.key)
            continue;
        QString description = row.help ? phrases.translate(static_cast<KMPhraseID>(row.help), QString(), 0) : QString();
        if (CSetting::isSecret(row.ID))
            description = description.isEmpty() ? QStringLiteral("Secret.") : description + QStringLiteral(" (secret)");
        text += QStringLiteral("| `%1` | %2 | %3 | %4 | %5 |\n")
                    .arg(QString::fromLatin1(row.key), kmMarkdownCell(settingsDocType(row)),
                        kmMarkdownCell(settingsDocDefault(row)),
                        settingsDocOrigins(static_cast<CSetting::ID>(row.ID)), kmMarkdownCell(description));
    }
    return text;
}

} // namespace

class TestSettingsDoc : public QObject
{
    Q_OBJECT

private slots:
    // The document lists what the table holds, row for row.
    void documentIsCurrent()
    {
        const QString text = settingsDocument();
        QVERIFY(text.contains(QLatin1String("| `kavrimond-home` | path |")));
        QVERIFY(text.contains(QLatin1String("| `log-level` | one of: debug, warning, critical, fatal, none | `debug` |")));
        QString why;
        QVERIFY2(kmGeneratedDocumentIsCurrent(QLatin1String(kSettingsDocPath), text, &why), qPrintable(why));
    }

    // No secret's built-in value reaches the document.
    void secretsStayOut()
    {
        const QString text = settingsDocument();
        for (int i = 0; i < CSetting::SETTING_COUNT; ++i) {
            const CSetting::SettingData &row = CSetting::g_SettingData[i];
            if (row.key && CSetting::isSecret(row.ID) && row.defaultValue.size() > 3)
                QVERIFY2(!text.contains(row.defaultValue), row.key);
        }
    }
};

KM_TEST_MAIN(TestSettingsDoc)
#include "tst_settingsdoc.moc"
