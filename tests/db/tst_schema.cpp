#include <QFile>
#include <QSet>
#include <QtTest>

#include "db/CreateDatabase.h"

namespace {

QString lineOf(const CDBDefinition &def)
{
    return (def.isDeprecated() ? QStringLiteral("deprecated: ") : QString()) + def.sql();
}

QStringList goldenLines()
{
    QFile file(QStringLiteral(KM_TEST_SOURCE_DIR "/db/schema.golden"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines;
    const QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : all) {
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            lines.append(line);
    }
    return lines;
}

} // namespace

class TestSchema : public QObject
{
    Q_OBJECT

private slots:
    void goldenText();
    void controlTableText();
    void catalogue();
    void createColumn_data();
    void createColumn();
    void definitionKinds_data();
    void definitionKinds();
    void secondDeclarationIgnored();
};

// Every statement, byte for byte: the engine compares these texts with the
// ones stored in a database, so any drift would rebuild tables at each start.
void TestSchema::goldenText()
{
    const QStringList expected = goldenLines();
    QCOMPARE(expected.size(), 80);

    CCreateDatabase schema;
    const QList<CDBDefinition> defs = schema.definitionsInOrder();
    QCOMPARE(defs.size(), expected.size());
    for (int i = 0; i < defs.size(); ++i)
        QCOMPARE(lineOf(defs.at(i)), expected.at(i));
}

void TestSchema::controlTableText()
{
    CCreateDatabase schema;
    QCOMPARE(schema.tableDefinitions().value(QStringLiteral("tbl_control")).sql(),
        QStringLiteral("CREATE TABLE IF NOT EXISTS tbl_control ( ID INTEGER NOT NULL PRIMARY "
                       "KEY AUTOINCREMENT, DatabaseVersion INTEGER NOT NULL, KernelVersion "
                       "TEXT COLLATE BINARY NULL )"));
    QCOMPARE(CCreateDatabase::CURRENT_DATABASE_VERSION, 51);
}

void TestSchema::catalogue()
{
    const QStringList tableOrder = {"tbl_control", "tbl_addressbook", "tbl_user", "tbl_device",
        "tbl_eventin", "tbl_eventout", "tbl_eventfs", "tbl_eventdelayed", "tbl_file",
        "tbl_invitation", "tbl_notificationmessage", "tbl_server", "tbl_space", "tbl_spacemeta",
        "tbl_transferin", "tbl_transferout", "tbl_transferoutdelayed", "tbl_transferdelete",
        "tbl_transferload", "tbl_version", "tbl_package", "tbl_comment", "tbl_publishedversion",
        "tbl_regservermessage", "tbl_registration", "tbl_snapshot", "tbl_log", "tbl_logdetail",
        "tbl_logmeta", "tbl_cookie", "tbl_inbox", "tbl_readconfirmation", "tbl_host",
        "tbl_hvpgkey"};

    CCreateDatabase schema;
    QCOMPARE(schema.tableDefinitions().size(), 34);
    QCOMPARE(schema.indexDefinitions().size(), 46);

    QStringList tables;
    QString lastTable;
    QStringList deprecatedTables, deprecatedIndices;
    int uniqueIndices = 0;
    const QList<CDBDefinition> defs = schema.definitionsInOrder();
    for (const CDBDefinition &def : defs) {
        QVERIFY2(def.isValid(), qPrintable(def.name()));
        if (def.isTable()) {
            tables.append(def.name());
            lastTable = def.name();
            if (def.isDeprecated())
                deprecatedTables.append(def.name());
        } else {
            QVERIFY(def.isIndex());
            // Each table is directly followed by its own indices.
            QCOMPARE(def.tableName(), lastTable);
            QVERIFY2(!schema.tableDefinitions().contains(def.name()), qPrintable(def.name()));
            if (def.isDeprecated())
                deprecatedIndices.append(def.name());
            if (def.sql().startsWith(QLatin1String("CREATE UNIQUE INDEX ")))
                ++uniqueIndices;
        }
    }
    QCOMPARE(tables, tableOrder);
    QCOMPARE(deprecatedTables,
        QStringList({"tbl_transferin", "tbl_transferoutdelayed", "tbl_transferdelete"}));
    QCOMPARE(deprecatedIndices,
        QStringList({"IndTransferOutDelayedSpaceIDID", "IndTransferOutDelayedGlobalID",
            "IndTransferDeleteSpaceIDID", "IndTransferOutResourceID"}));
    QCOMPARE(uniqueIndices, 6);
    QCOMPARE(defs.last().name(), QStringLiteral("IndHVPGVersionDevice"));
}

void TestSchema::createColumn_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("nullable");
    QTest::addColumn<bool>("primaryKey");
    QTest::addColumn<int>("defaultValue");
    QTest::addColumn<QString>("expected");

    using C = CCreateDatabase;
    QTest::newRow("identity") << int(C::DBT_UInt) << false << true << int(C::DBD_None)
                              << "X INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT";
    QTest::newRow("int") << int(C::DBT_Int) << false << false << int(C::DBD_MinusOne)
                         << "X INTEGER NOT NULL DEFAULT -1";
    QTest::newRow("udouble") << int(C::DBT_UDouble) << false << false << int(C::DBD_ZeroReal)
                             << "X REAL NOT NULL DEFAULT 0.0";
    QTest::newRow("latin1") << int(C::DBT_Latin1) << true << false << int(C::DBD_None)
                            << "X TEXT COLLATE BINARY NULL";
    QTest::newRow("latin1ci") << int(C::DBT_Latin1CI) << false << false << int(C::DBD_None)
                              << "X TEXT COLLATE UTF16CI NOT NULL";
    QTest::newRow("unicode") << int(C::DBT_Unicode) << true << false << int(C::DBD_EmptyString)
                             << "X TEXT COLLATE BINARY NULL DEFAULT ''";
    QTest::newRow("unicodeci") << int(C::DBT_UnicodeCI) << true << false << int(C::DBD_None)
                               << "X TEXT COLLATE UTF16CI NULL";
    QTest::newRow("blob") << int(C::DBT_Blob) << false << false << int(C::DBD_None)
                          << "X TEXT COLLATE BINARY NOT NULL";
    QTest::newRow("mediumtext") << int(C::DBT_MediumText) << false << false << int(C::DBD_None)
                                << "X TEXT COLLATE UTF16 NOT NULL";
    QTest::newRow("mediumtextci") << int(C::DBT_MediumTextCI) << true << false << int(C::DBD_None)
                                  << "X TEXT COLLATE UTF16CI NULL";
    QTest::newRow("text") << int(C::DBT_Text) << false << false << int(C::DBD_None)
                          << "X TEXT COLLATE UTF16 NOT NULL";
    QTest::newRow("textci") << int(C::DBT_TextCI) << false << false << int(C::DBD_None)
                            << "X TEXT COLLATE UTF16CI NOT NULL";
    QTest::newRow("varbinary") << int(C::DBT_VarBinary) << true << false << int(C::DBD_None)
                               << "X TEXT COLLATE BINARY NULL";
    QTest::newRow("uint64") << int(C::DBT_UInt64) << false << false << int(C::DBD_Zero)
                            << "X NUMERIC NOT NULL DEFAULT 0";
    QTest::newRow("int64") << int(C::DBT_Int64) << false << false << int(C::DBD_MinusOne)
                           << "X NUMERIC NOT NULL DEFAULT -1";
    QTest::newRow("type out of range") << 15 << false << false << int(C::DBD_None) << "X NOT NULL";
    QTest::newRow("timestamp") << int(C::DBT_UDouble) << true << false
                               << int(C::DBD_CurrentTimestamp)
                               << "X REAL NULL DEFAULT CURRENT_TIMESTAMP";
    QTest::newRow("1024") << int(C::DBT_UInt) << false << false << int(C::DBD_1024)
                          << "X INTEGER NOT NULL DEFAULT 1024";
    QTest::newRow("3600") << int(C::DBT_UInt) << false << false << int(C::DBD_3600)
                          << "X INTEGER NOT NULL DEFAULT 3600";
    QTest::newRow("one") << int(C::DBT_UInt) << false << false << int(C::DBD_One)
                         << "X INTEGER NOT NULL DEFAULT 1";
    QTest::newRow("uint max is unsigned")
        << int(C::DBT_UInt) << false << false << int(C::DBD_UIntMax)
        << "X INTEGER NOT NULL DEFAULT 4294967295";
    QTest::newRow("default out of range")
        << int(C::DBT_UInt) << false << false << 10 << "X INTEGER NOT NULL";
}

void TestSchema::createColumn()
{
    QFETCH(int, type);
    QFETCH(bool, nullable);
    QFETCH(bool, primaryKey);
    QFETCH(int, defaultValue);
    // The width belongs to the declaration only and never shows in the text.
    for (int width : {0, 40, 1024}) {
        QTEST(CCreateDatabase::createColumn(QStringLiteral("X"), CCreateDatabase::DBType(type),
                  width, nullable, primaryKey, CCreateDatabase::DBDefault(defaultValue)),
            "expected");
    }
}

void TestSchema::definitionKinds_data()
{
    QTest::addColumn<quint32>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("isNull");

    QTest::newRow("table") << quint32(1) << "t"
                           << "t"
                           << "CREATE" << true << false;
    QTest::newRow("table named apart") << quint32(1) << "t"
                                       << "u"
                                       << "CREATE" << false << false;
    QTest::newRow("table without text") << quint32(1) << "t"
                                        << "t"
                                        << "" << false << false;
    QTest::newRow("index") << quint32(2) << "i"
                           << "t"
                           << "CREATE" << true << false;
    QTest::newRow("index named as table") << quint32(2) << "t"
                                          << "t"
                                          << "CREATE" << false << false;
    QTest::newRow("index without text") << quint32(2) << "i"
                                        << "t"
                                        << "" << false << false;
    QTest::newRow("no kind") << quint32(0) << "t"
                             << "t"
                             << "CREATE" << false << false;
    QTest::newRow("unknown kind") << quint32(3) << "i"
                                  << "t"
                                  << "CREATE" << false << false;
    QTest::newRow("null") << quint32(0) << ""
                          << ""
                          << "" << false << true;
}

void TestSchema::definitionKinds()
{
    QFETCH(quint32, kind);
    QFETCH(QString, name);
    QFETCH(QString, table);
    QFETCH(QString, sql);
    const CDBDefinition def(kind, name, table, sql, false);
    QTEST(def.isValid(), "valid");
    QTEST(def.isNull(), "isNull");
    QCOMPARE(def.isTable(), kind == 1);
    QCOMPARE(def.isIndex(), kind == 2);
    QVERIFY(CDBDefinition().isNull());
}

void TestSchema::secondDeclarationIgnored()
{
    CCreateDatabase schema;
    const CDBDefinition table = schema.tableDefinitions().value(QStringLiteral("tbl_file"));
    const CDBDefinition index = schema.indexDefinitions().value(QStringLiteral("IndFileGlobalID"));
    const int count = schema.definitionsInOrder().size();

    schema.defineTable(QStringLiteral("tbl_file"),
        {CCreateDatabase::createColumn(QStringLiteral("ID"), CCreateDatabase::DBT_UInt, 0, false,
            true, CCreateDatabase::DBD_None)},
        true);
    schema.defineIndex(QStringLiteral("IndFileGlobalID"), QStringLiteral("tbl_version"),
        {QStringLiteral("ID")}, false, true);

    const CDBDefinition tableAfter = schema.tableDefinitions().value(QStringLiteral("tbl_file"));
    const CDBDefinition indexAfter
        = schema.indexDefinitions().value(QStringLiteral("IndFileGlobalID"));
    QCOMPARE(tableAfter.sql(), table.sql());
    QCOMPARE(tableAfter.isDeprecated(), false);
    QCOMPARE(indexAfter.sql(), index.sql());
    QCOMPARE(indexAfter.tableName(), QStringLiteral("tbl_file"));
    QCOMPARE(indexAfter.isDeprecated(), false);
    QCOMPARE(schema.definitionsInOrder().size(), count);

    // A new name is taken, and an index text gets its own blanks simplified.
    schema.defineIndex(QStringLiteral("IndNew"), QStringLiteral("tbl_file"),
        {QStringLiteral(" SpaceID"), QStringLiteral("Name  ")}, true, false);
    QCOMPARE(schema.indexDefinitions().value(QStringLiteral("IndNew")).sql(),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IndNew ON tbl_file ( SpaceID, Name )"));
    QCOMPARE(schema.definitionsInOrder().size(), count + 1);
}

QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
