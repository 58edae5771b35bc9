#pragma once

#include <QByteArray>
#include <QList>
#include <QLocale>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QTranslator>
#include <QVariantMap>

#include "core/ActivityDetailCache.h"
#include "core/UserAddress.h"
#include "db/DBLog.h"

// What the activity-text tests hand in and watch: a translator that notes
// every text it is asked for (and translates none), and the inputs of the
// text functions.
//
//     CRecordingTranslator translator;          // installed while it lives
//     activityMessage(&book, &space, entry, 3, "Ann");
//     QCOMPARE(translator.calls().last().context, "CActivities");
class CRecordingTranslator : public QTranslator
{
public:
    struct Call
    {
        QString context;
        QString source;
        // Empty for none.
        QString disambiguation;
        int n = -1;
    };

    CRecordingTranslator();
    ~CRecordingTranslator() override;

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
        int n) const override;
    bool isEmpty() const override { return false; }

    QList<Call> calls() const;
    // The calls in the context "CActivities" only.
    QList<Call> activityCalls() const;
    void clear();

private:
    mutable QMutex m_Mutex;
    mutable QList<Call> m_Calls;
};

// The C locale and the time zone UTC while it lives (the texts hold dates
// and numbers); the previous zone comes back after.
class CActivityTextEnvironment
{
    Q_DISABLE_COPY(CActivityTextEnvironment)

public:
    CActivityTextEnvironment();
    ~CActivityTextEnvironment();

private:
    QByteArray m_PreviousTZ;
    QLocale m_PreviousLocale;
};

namespace ActivityTextTestUtil {

// Address 9 is "cid"; the Space "Docs" shows user 5 as "Bea".
QMap<unsigned int, CUserAddress> addressBook();
SpaceData spaceData();

// An entry of Space 7 on 2026-03-01 with the details (up to four) and the
// metas (decimal meta type -> value).
CDBLog entry(int type, const QStringList &details = QStringList(),
    const QVariantMap &metas = QVariantMap(), unsigned int spaceID = 7);

} // namespace ActivityTextTestUtil
