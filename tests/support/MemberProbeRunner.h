#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs the child program memberprobe for the crash tests of the membership
// changes, in a temporary folder of its own (its TMPDIR), and reads the
// database it leaves behind through a connection of its own.
//
//     CMemberProbeRun run;
//     QVERIFY(run.run("rights", "tbl_eventout"));   // killed when blocked there
//     run.scalar("SELECT UserRights FROM tbl_user WHERE ID = " + run.value("USER"));
class CMemberProbeRun
{
    Q_DISABLE_COPY(CMemberProbeRun)

public:
    CMemberProbeRun();
    ~CMemberProbeRun();

    // With a table the probe is killed (SIGKILL) once it reports being
    // blocked inside an insert into it; without one ("") it runs to its end.
    // False when it did not get there or left no database.
    bool run(const QString &mode, const QString &blockTable);
    // The value of an output line "<key> <value>"; empty when missing.
    QString value(const char *key) const;
    // One number from the probe's database; -1 when the query gives none.
    qint64 scalar(const QString &statement) const;

private:
    QTemporaryDir m_Home;
    QStringList m_Lines;
    QString m_Connection;
};
