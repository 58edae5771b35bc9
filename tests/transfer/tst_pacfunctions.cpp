/*
 * Checks the script functions that registerFunctions() adds to a QScriptEngine by evaluating short
 * expressions and comparing the type and text of the result. A slot ending in _data fills a table,
 * and the slot of the same name then runs once per row, in most cases just handing over to
 * checkExpression() or checkAtTime(). Time-dependent rows carry a local time that drives a fake
 * clock, which relies on initTestCase() having pinned the process time zone first. The interface
 * address test instead swaps the process-wide address source and puts the old one back.
 */
#include <QtTest>

#include <QScriptEngine>
#include <time.h>

#include "transfer/pac/ScriptFunctions.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// The result of one script expression as "<type>:<value>".
QString pacFunctionsEvaluate(const QString &expression)
{
    // A new engine per call keeps globals or a pending exception of one expression from reaching
    // the next.
    QScriptEngine engine;
    registerFunctions(&engine);
    // The typeof prefix separates results that print alike: the string "1.0" gives "string:1.0",
    // while the number 1.0 would give "number:1". An undefined result becomes
    // "undefined:undefined" and an empty string becomes "string:". The text is pasted in as the
    // initialiser of r, so it has to be a single script expression.
    const QScriptValue result =
        engine.evaluate(QStringLiteral("(function() { var r = %1; return typeof r + ':' + r; })()").arg(expression));
    // Without this check a thrown error would be reported as plain result text. The prefix matches
    // no expected value in the tables, so such a row fails and shows the script's message.
    if (engine.hasUncaughtException())
        return QStringLiteral("exception:") + engine.uncaughtException().toString();
    return result.toString();
}

// Addresses that both address functions are expected to leave out, so the result for this list is
// an empty string in both cases. Has the signature that setPacInterfaceAddressSourceForTesting()
// accepts.
QList<QHostAddress> pacFunctionsLoopbackOnly()
{
    return {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("::1")),
        QHostAddress(QStringLiteral("0.0.0.0"))};
}

QList<QHostAddress> pacFunctionsSeveralInterfaces()
{
    return {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("::1")),
        QHostAddress(QStringLiteral("fe80::1")), QHostAddress(QStringLiteral("255.255.255.255")),
        QHostAddress(QStringLiteral("10.9.8.7")), QHostAddress(QStringLiteral("127.0.0.2")),
        QHostAddress(QStringLiteral("192.168.1.5"))};
}

// The pinned time zone: nine hours ahead of UTC all year (no daylight saving).
const int kPacFunctionsZoneOffset = 9 * 3600;

// Milliseconds since the epoch of a local time in the pinned zone ("yyyy-MM-ddTHH:mm:ss.zzz").
qint64 pacFunctionsLocal(const QString &local)
{
    // The text has no offset, so it is first parsed as system local time. Setting the offset
    // afterwards keeps the clock reading and changes the instant it stands for:
    // "2030-01-05T05:00:00.000" becomes 2030-01-04 20:00 UTC.
    QDateTime time = QDateTime::fromString(local, Qt::ISODateWithMs);
    time.setOffsetFromUtc(kPacFunctionsZoneOffset);
    return time.toMSecsSinceEpoch();
}

} // namespace

// QtTest calls the private slots by itself. The helpers sit in the plain private section because
// as slots they would be run as tests of their own.
class TestPacFunctions : public QObject
{
    Q_OBJECT

private:
    // Column names and types must agree with the QFETCH calls in checkExpression(), which look
    // them up at run time; a mismatch is not caught by the compiler.
    void addExpressionColumns()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QString>("expected");
    }

    // The time column is added first, so rows are written in the order local time, expression,
    // expected result.
    void addTimeColumns()
    {
        QTest::addColumn<QString>("local");
        addExpressionColumns();
    }

    // QCOMPARE returns from this helper alone when it fails, not from the calling slot. Callers
    // therefore have nothing after this call that depends on success.
    void checkExpression()
    {
        QFETCH(QString, expression);
        QFETCH(QString, expected);
        QCOMPARE(pacFunctionsEvaluate(expression), expected);
    }

    // The clock is a local object so that it stays alive during the whole evaluation and is
    // destroyed before the next row sets its own time.
    void checkAtTime()
    {
        QFETCH(QString, local);
        CFakeClock clock(pacFunctionsLocal(local));
        checkExpression();
    }

private slots:
    // QtTest runs this before the other slots and runs none of them if it fails, so a zone that
    // did not take effect shows up here and not as many puzzling time rows.
    void initTestCase()
    {
        // POSIX zone strings count hours west of Greenwich, so the minus sign means nine hours
        // ahead of UTC. No daylight saving name follows, which keeps the offset constant.
        qputenv("TZ", "JST-9");
        // Makes the C library take over the changed TZ variable, which it may have read earlier.
        tzset();
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(0, Qt::LocalTime).offsetFromUtc(), kPacFunctionsZoneOffset);
    }

    // A wrong number of arguments must give undefined, neither a script exception nor a guess from
    // the arguments that are there. The number in a row name is the number of arguments passed.
    void argumentCounts_data()
    {
        addExpressionColumns();
        const QString undefined = QStringLiteral("undefined:undefined");
        QTest::newRow("isPlainHostName()") << "isPlainHostName()" << undefined;
        QTest::newRow("isPlainHostName(2)") << "isPlainHostName('a', 'b')" << undefined;
        QTest::newRow("dnsDomainIs(1)") << "dnsDomainIs('a')" << undefined;
        QTest::newRow("dnsDomainIs(3)") << "dnsDomainIs('a', 'b', 'c')" << undefined;
        QTest::newRow("localHostOrDomainIs(1)") << "localHostOrDomainIs('a')" << undefined;
        QTest::newRow("isResolvable()") << "isResolvable()" << undefined;
        QTest::newRow("isInNet(2)") << "isInNet('10.1.2.3', '10.1.0.0')" << undefined;
        QTest::newRow("isInNet(4)") << "isInNet('10.1.2.3', '10.1.0.0', '16', 'x')" << undefined;
        QTest::newRow("dnsResolve(2)") << "dnsResolve('10.0.0.1', 'x')" << undefined;
        QTest::newRow("myIpAddress(1)") << "myIpAddress('x')" << undefined;
        QTest::newRow("dnsDomainLevels()") << "dnsDomainLevels()" << undefined;
        QTest::newRow("shExpMatch(1)") << "shExpMatch('a')" << undefined;
        QTest::newRow("weekdayRange()") << "weekdayRange()" << undefined;
        // The first three arguments form a valid call, so it is the surplus fourth one that makes
        // the result undefined. The eight-argument rows of dateRange and timeRange work the same
        // way: seven, with 'GMT' last, is their longest form.
        QTest::newRow("weekdayRange(4)") << "weekdayRange('MON', 'TUE', 'GMT', 'x')" << undefined;
        QTest::newRow("dateRange()") << "dateRange()" << undefined;
        QTest::newRow("dateRange(8)") << "dateRange(1, 1, 2030, 2, 1, 2030, 'GMT', 'x')" << undefined;
        QTest::newRow("timeRange()") << "timeRange()" << undefined;
        QTest::newRow("timeRange(8)") << "timeRange(1, 2, 3, 4, 5, 6, 'GMT', 'x')" << undefined;
        QTest::newRow("isResolvableEx(2)") << "isResolvableEx('a', 'b')" << undefined;
        QTest::newRow("isInNetEx(1)") << "isInNetEx('::1')" << undefined;
        QTest::newRow("dnsResolveEx()") << "dnsResolveEx()" << undefined;
        QTest::newRow("myIpAddressEx(1)") << "myIpAddressEx(1)" << undefined;
        QTest::newRow("sortIpAddressList()") << "sortIpAddressList()" << undefined;
        QTest::newRow("getClientVersion(1)") << "getClientVersion(1)" << undefined;
        // The one valid call in this table. The version is a string, not a number.
        QTest::newRow("getClientVersion()") << "getClientVersion()" << "string:1.0";
    }

    void argumentCounts() { checkExpression(); }

    // Pure text functions: the results depend on the arguments alone. Domain comparisons ignore
    // letter case, whereas shExpMatch respects it.
    void hostNames_data()
    {
        addExpressionColumns();
        QTest::newRow("plain host") << "isPlainHostName('alpha')" << "boolean:true";
        QTest::newRow("dotted host") << "isPlainHostName('alpha.beta')" << "boolean:false";
        // Counts the dots, not the labels: three labels are joined by two dots.
        QTest::newRow("levels") << "dnsDomainLevels('alpha.beta.gamma')" << "number:2";
        QTest::newRow("levels of nothing") << "dnsDomainLevels('')" << "number:0";
        QTest::newRow("domain ignoring case") << "dnsDomainIs('Alpha.Beta', '.beta')" << "boolean:true";
        // The domain is compared as a plain suffix. Since 'xalpha.beta' ends in 'alpha.beta' the
        // answer is true, even though the match begins in the middle of a label.
        QTest::newRow("domain without label boundary") << "dnsDomainIs('xalpha.beta', 'alpha.beta')"
                                                      << "boolean:true";
        QTest::newRow("other domain") << "dnsDomainIs('alpha.beta', '.gamma')" << "boolean:false";
        // A host without a dot counts as local whatever the second argument is; a dotted host has
        // to equal it in full.
        QTest::newRow("plain host is local") << "localHostOrDomainIs('alpha', 'anything.else')" << "boolean:true";
        QTest::newRow("same host ignoring case") << "localHostOrDomainIs('ALPHA.beta', 'alpha.BETA')"
                                                << "boolean:true";
        QTest::newRow("other dotted host") << "localHostOrDomainIs('alpha.beta', 'alpha.gamma')" << "boolean:false";
        QTest::newRow("wildcard star") << "shExpMatch('alpha.beta', '*.beta')" << "boolean:true";
        QTest::newRow("wildcard is case-sensitive") << "shExpMatch('ALPHA', 'alpha')" << "boolean:false";
        // The pattern must cover the text from start to end; matching the leading 'alpha' is not
        // enough.
        QTest::newRow("wildcard matches the whole text") << "shExpMatch('alpha.beta', 'alpha')" << "boolean:false";
        QTest::newRow("wildcard question mark") << "shExpMatch('alpha', 'a?pha')" << "boolean:true";
        QTest::newRow("wildcard set") << "shExpMatch('blpha', '[ab]lpha')" << "boolean:true";
        QTest::newRow("wildcard set misses") << "shExpMatch('clpha', '[ab]lpha')" << "boolean:false";
        // A star also runs across slashes: the first one takes 'a', the last one takes 'x/y'.
        QTest::newRow("wildcard over a URL") << "shExpMatch('http://a.example/x/y', 'http://*.example/*')"
                                            << "boolean:true";
    }

    void hostNames() { checkExpression(); }

    // The plain functions deal with IPv4, while those ending in Ex take IPv6 as well. Several rows
    // come in pairs that show the difference for the same address.
    void addresses_data()
    {
        addExpressionColumns();
        QTest::newRow("net by netmask") << "isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')" << "boolean:true";
        // The third argument may be a prefix length instead of a netmask; 16 means the same as
        // 255.255.0.0.
        QTest::newRow("net by prefix length") << "isInNet('10.1.2.3', '10.1.0.0', '16')" << "boolean:true";
        QTest::newRow("outside the net") << "isInNet('10.2.0.1', '10.1.0.0', '255.255.0.0')" << "boolean:false";
        // A prefix length of 0 would cover any address, so the false result comes from the address
        // family and not from the comparison.
        QTest::newRow("net refuses IPv6") << "isInNet('::1', '::', '0')" << "boolean:false";
        QTest::newRow("net of a bad subnet") << "isInNet('10.1.2.3', 'bad', '16')" << "boolean:false";
        QTest::newRow("net skips special addresses") << "isInNet('0.0.0.0', '0.0.0.0', '0')" << "boolean:false";
        QTest::newRow("net of localhost") << "isInNet('localhost', '127.0.0.0', '8')" << "boolean:true";
        QTest::newRow("net Ex with IPv6") << "isInNetEx('::1', '::/0')" << "boolean:true";
        QTest::newRow("net Ex with IPv4") << "isInNetEx('10.1.2.3', '10.1.0.0/16')" << "boolean:true";
        // The nets differ in the second 16-bit group (db8 against db9), which still lies within
        // the 32 prefix bits.
        QTest::newRow("net Ex outside") << "isInNetEx('2001:db8::1', '2001:db9::/32')" << "boolean:false";
        QTest::newRow("net Ex skips special addresses") << "isInNetEx('::', '::/0')" << "boolean:false";
        // The two variants disagree on purpose here: isResolvable leaves out the special address,
        // isResolvableEx accepts it. dnsResolveEx does leave special addresses out, as its '::'
        // row shows.
        QTest::newRow("resolvable any address") << "isResolvable('0.0.0.0')" << "boolean:false";
        QTest::newRow("resolvable Ex any address") << "isResolvableEx('0.0.0.0')" << "boolean:true";
        QTest::newRow("resolvable IPv4") << "isResolvable('10.0.0.1')" << "boolean:true";
        QTest::newRow("resolvable IPv6") << "isResolvable('::1')" << "boolean:false";
        QTest::newRow("resolvable Ex IPv6") << "isResolvableEx('::1')" << "boolean:true";
        QTest::newRow("resolvable localhost") << "isResolvable('localhost')" << "boolean:true";
        QTest::newRow("resolve IPv4 literal") << "dnsResolve('10.0.0.1')" << "string:10.0.0.1";
        // An address that cannot be used gives an empty string; undefined is kept for wrong
        // argument counts.
        QTest::newRow("resolve IPv6 literal") << "dnsResolve('::1')" << "string:";
        QTest::newRow("resolve broadcast") << "dnsResolve('255.255.255.255')" << "string:";
        QTest::newRow("resolve localhost") << "dnsResolve('localhost')" << "string:127.0.0.1";
        // Reads as "string:" followed by "::1".
        QTest::newRow("resolve Ex IPv6 literal") << "dnsResolveEx('::1')" << "string:::1";
        QTest::newRow("resolve Ex special") << "dnsResolveEx('::')" << "string:";
        // Entries that are no addresses vanish, IPv6 goes before IPv4, and each family is sorted
        // by value.
        QTest::newRow("sort the example") << "sortIpAddressList('10.0.0.2;bad;::2;10.0.0.1;::1')"
                                         << "string:::1;::2;10.0.0.1;10.0.0.2";
        QTest::newRow("sort without addresses") << "sortIpAddressList('bad;;x.y')" << "string:";
        QTest::newRow("sort IPv4 only by value") << "sortIpAddressList('10.0.0.10;9.255.255.255;10.0.0.9')"
                                                << "string:9.255.255.255;10.0.0.9;10.0.0.10";
        // Entries are returned as they were written, without normalising: '::A' keeps its capital
        // and '0:0::1' is not shortened.
        QTest::newRow("sort keeps the written form") << "sortIpAddressList('::A;0:0::1')" << "string:0:0::1;::A";
        QTest::newRow("sort by bytes") << "sortIpAddressList('ff00::;2001:db8::1;::ffff')"
                                      << "string:::ffff;2001:db8::1;ff00::";
        // Both spellings mean the same address. The number of entries is kept, but the later
        // spelling stands in for the earlier one, so '0::1' appears twice.
        QTest::newRow("sort with a later same address") << "sortIpAddressList('::1;0::1')" << "string:0::1;0::1";
    }

    void addresses() { checkExpression(); }

    // Column "ipv4" is the result of myIpAddress() and "all" that of myIpAddressEx(). In the
    // second row the Ex result joins the four kept addresses with semicolons, IPv6 first.
    void interfaceAddresses_data()
    {
        QTest::addColumn<bool>("loopbackOnly");
        QTest::addColumn<QString>("ipv4");
        QTest::addColumn<QString>("all");
        QTest::newRow("loopback only") << true << "string:" << "string:";
        QTest::newRow("several interfaces") << false << "string:10.9.8.7"
                                            << "string:fe80::1;10.9.8.7;127.0.0.2;192.168.1.5";
    }

    void interfaceAddresses()
    {
        QFETCH(bool, loopbackOnly);
        QFETCH(QString, ipv4);
        QFETCH(QString, all);
        // The source is shared by the whole process, so the previous one is kept for restoring.
        const PacInterfaceAddressSource previous = setPacInterfaceAddressSourceForTesting(
            loopbackOnly ? pacFunctionsLoopbackOnly : pacFunctionsSeveralInterfaces);
        const QString ipv4Result = pacFunctionsEvaluate(QStringLiteral("myIpAddress()"));
        const QString allResult = pacFunctionsEvaluate(QStringLiteral("myIpAddressEx()"));
        // Restored before the comparisons, because QCOMPARE leaves the function on failure and the
        // replaced source would then stay in place for later tests.
        setPacInterfaceAddressSourceForTesting(previous);
        QCOMPARE(ipv4Result, ipv4);
        QCOMPARE(allResult, all);
    }

    // 2030-01-05 is a Saturday; the pinned zone is nine hours ahead of UTC.
    void weekdays_data()
    {
        addTimeColumns();
        // 05:00 local on Saturday is 20:00 on Friday by UTC, so this row and the next differ just
        // in the 'GMT' argument and get opposite answers.
        QTest::newRow("SAT on Saturday morning") << "2030-01-05T05:00:00.000" << "weekdayRange('SAT')"
                                                 << "boolean:true";
        QTest::newRow("SAT by UTC, still Friday there") << "2030-01-05T05:00:00.000"
                                                        << "weekdayRange('SAT', 'GMT')" << "boolean:false";
        QTest::newRow("sat in any letter case") << "2030-01-05T23:59:59.999" << "weekdayRange('sAt')"
                                                << "boolean:true";
        QTest::newRow("SAT on Friday") << "2030-01-04T12:00:00.000" << "weekdayRange('SAT')" << "boolean:false";
        // Tuesday 05:00 local is Monday 20:00 by UTC.
        QTest::newRow("MON GMT on Monday by UTC") << "2030-01-08T05:00:00.000" << "weekdayRange('MON', 'GMT')"
                                                  << "boolean:true";
        QTest::newRow("MON on Tuesday local") << "2030-01-08T05:00:00.000" << "weekdayRange('MON')"
                                              << "boolean:false";
        // Monday 05:00 local is Sunday 20:00 by UTC. Were the lower-case 'gmt' ignored, the local
        // Monday would match and give true.
        QTest::newRow("MON gmt on Sunday by UTC") << "2030-01-07T05:00:00.000" << "weekdayRange('MON', 'gmt')"
                                                  << "boolean:false";
        QTest::newRow("no day name") << "2030-01-05T12:00:00.000" << "weekdayRange('xyz')"
                                     << "undefined:undefined";
        // An unknown second argument does not spoil the call: the answer is that of
        // weekdayRange('SAT'). An unknown first argument, as in the row before, gives undefined.
        QTest::newRow("second argument no day name") << "2030-01-05T12:00:00.000" << "weekdayRange('SAT', 'xyz')"
                                                     << "boolean:true";
        // Both arrays start with Saturday because index 0 stands for 2030-01-05; index 6 is
        // Friday, 2030-01-11. Their order must stay in step with the dates built in the loop.
        const char *const days[] = {"Sat", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri"};
        // The range runs over the end of the week and includes both end days: Friday, Saturday,
        // Sunday and Monday.
        const bool inFriToMon[] = {true, true, true, false, false, false, true};
        for (int i = 0; i < 7; ++i)
        {
            // The day is padded to two digits, "05" to "11", as the ISO format requires.
            QTest::addRow("FRI to MON on %s", days[i])
                << QStringLiteral("2030-01-%1T12:00:00.000").arg(5 + i, 2, 10, QLatin1Char('0'))
                << "weekdayRange('FRI', 'MON')" << (inFriToMon[i] ? "boolean:true" : "boolean:false");
        }
        // Tuesday by local time, which the loop above expects to be outside, but still Monday by
        // UTC and so on the last day of the range.
        QTest::newRow("FRI to MON by UTC") << "2030-01-08T05:00:00.000" << "weekdayRange('FRI', 'MON', 'GMT')"
                                           << "boolean:true";
    }

    void weekdays() { checkAtTime(); }

    // The meaning of the arguments follows from their number and kind: one value, a pair of like
    // values, or two groups of two or three. Other counts give undefined, as does a number below
    // 1.
    void dates_data()
    {
        addTimeColumns();
        const QString undefined = QStringLiteral("undefined:undefined");
        QTest::newRow("zero") << "2030-01-05T12:00:00.000" << "dateRange(0)" << undefined;
        QTest::newRow("negative") << "2030-01-05T12:00:00.000" << "dateRange(-1)" << undefined;
        QTest::newRow("three values") << "2030-01-05T12:00:00.000" << "dateRange(1, 2, 3)" << undefined;
        QTest::newRow("five values") << "2030-01-05T12:00:00.000" << "dateRange(1, 'JAN', 2030, 2, 'FEB')"
                                     << undefined;
        QTest::newRow("no month name") << "2030-01-05T12:00:00.000" << "dateRange('xyz')" << undefined;
        // A small number is a day of the month, a large one such as 2030 a year.
        QTest::newRow("day of month") << "2030-01-05T12:00:00.000" << "dateRange(5)" << "boolean:true";
        QTest::newRow("other day of month") << "2030-01-06T12:00:00.000" << "dateRange(5)" << "boolean:false";
        QTest::newRow("year") << "2030-01-05T12:00:00.000" << "dateRange(2030)" << "boolean:true";
        QTest::newRow("other year") << "2030-01-05T12:00:00.000" << "dateRange(2031)" << "boolean:false";
        QTest::newRow("month") << "2030-01-05T12:00:00.000" << "dateRange('jan')" << "boolean:true";
        // 05:00 local on 1 January 2030 is 20:00 on 31 December 2029 by UTC, so the month differs
        // between this row and the next.
        QTest::newRow("month local, not yet by UTC") << "2030-01-01T05:00:00.000" << "dateRange('JAN')"
                                                     << "boolean:true";
        QTest::newRow("month by UTC") << "2030-01-01T05:00:00.000" << "dateRange('JAN', 'GMT')"
                                      << "boolean:false";
        // A start later than the end wraps over the new year: a month matches from December on or
        // up to February. The last two rows of this group probe the first moment after the range
        // and the last millisecond before it.
        QTest::newRow("DEC to FEB in December") << "2030-12-31T12:00:00.000" << "dateRange('DEC', 'FEB')"
                                                << "boolean:true";
        QTest::newRow("DEC to FEB in January") << "2030-01-15T12:00:00.000" << "dateRange('DEC', 'FEB')"
                                               << "boolean:true";
        QTest::newRow("DEC to FEB in February") << "2030-02-28T12:00:00.000" << "dateRange('DEC', 'FEB')"
                                                << "boolean:true";
        QTest::newRow("DEC to FEB in March") << "2030-03-01T00:00:00.000" << "dateRange('DEC', 'FEB')"
                                             << "boolean:false";
        QTest::newRow("DEC to FEB in November") << "2030-11-30T23:59:59.999" << "dateRange('DEC', 'FEB')"
                                                << "boolean:false";
        QTest::newRow("days of month") << "2030-01-05T12:00:00.000" << "dateRange(1, 5)" << "boolean:true";
        // The wrapped range holds days from 25 on and days up to 4; day 5 is just outside.
        QTest::newRow("days of month wrapping") << "2030-01-05T12:00:00.000" << "dateRange(25, 4)"
                                                << "boolean:false";
        // Next to a month name the number is read as a month too, not as a day.
        QTest::newRow("number and month are months") << "2030-03-05T12:00:00.000" << "dateRange(2, 'APR')"
                                                     << "boolean:true";
        QTest::newRow("years") << "2030-01-05T12:00:00.000" << "dateRange(2029, 2031)" << "boolean:true";
        // The end day belongs to the range in full: noon on 5 January is inside, and midnight at
        // the start of 6 January, in the next row, is outside.
        QTest::newRow("day and month") << "2030-01-05T12:00:00.000" << "dateRange(1, 'JAN', 5, 'JAN')"
                                       << "boolean:true";
        QTest::newRow("day and month, after") << "2030-01-06T00:00:00.000" << "dateRange(1, 'JAN', 5, 'JAN')"
                                              << "boolean:false";
        QTest::newRow("day and month wrapping") << "2030-01-05T12:00:00.000" << "dateRange(20, 'DEC', 10, 'JAN')"
                                                << "boolean:true";
        QTest::newRow("month and year") << "2030-03-05T12:00:00.000" << "dateRange('FEB', 2030, 'APR', 2030)"
                                        << "boolean:true";
        QTest::newRow("month and year, before") << "2030-01-05T12:00:00.000"
                                                << "dateRange('FEB', 2030, 'APR', 2030)" << "boolean:false";
        // With years given, the range passes from 2029 to 2030 in plain order and needs no
        // wrapping.
        QTest::newRow("full dates") << "2030-01-05T12:00:00.000" << "dateRange(31, 'DEC', 2029, 5, 'JAN', 2030)"
                                    << "boolean:true";
        QTest::newRow("full dates, after") << "2030-01-06T12:00:00.000"
                                           << "dateRange(31, 'DEC', 2029, 5, 'JAN', 2030)" << "boolean:false";
        // 05:00 local on 6 January is 20:00 on 5 January by UTC, still the last day of the range.
        QTest::newRow("full dates by UTC") << "2030-01-06T05:00:00.000"
                                           << "dateRange(31, 'DEC', 2029, 5, 'JAN', 2030, 'GMT')" << "boolean:true";
        // The 31st of April does not exist: it comes before every real date.
        QTest::newRow("invalid start") << "2030-01-05T12:00:00.000" << "dateRange(31, 'APR', 30, 'JUN')"
                                       << "boolean:true";
        // A start before every real date leaves just the end to decide, and 5 January is later
        // than 1 January.
        QTest::newRow("invalid start, end passed") << "2030-01-05T12:00:00.000" << "dateRange(31, 'APR', 1, 'JAN')"
                                                   << "boolean:false";
        // Here the nonexistent date is the end, so it lies before the start and the range wraps.
        // No real date is up to that end, which leaves the dates from 10 January on.
        QTest::newRow("invalid end wraps") << "2030-01-05T12:00:00.000" << "dateRange(10, 'JAN', 31, 'APR')"
                                           << "boolean:false";
    }

    void dates() { checkAtTime(); }

    // Values are one hour, two hours, two hour-minute pairs or two hour-minute-second triples,
    // with an optional 'GMT' last. Rows sit on the millisecond at either side of a limit, where an
    // inclusive and an exclusive end differ.
    void times_data()
    {
        addTimeColumns();
        const QString undefined = QStringLiteral("undefined:undefined");
        QTest::newRow("hour") << "2030-01-05T10:59:59.999" << "timeRange(10)" << "boolean:true";
        QTest::newRow("other hour") << "2030-01-05T11:00:00.000" << "timeRange(10)" << "boolean:false";
        // Fractions are cut off: 10.9 becomes 10, whereas rounding to 11 would give false.
        QTest::newRow("hour truncated") << "2030-01-05T10:00:00.000" << "timeRange(10.9)" << "boolean:true";
        // With plain hours the last hour counts in full, up to 12:59:59.999.
        QTest::newRow("hours to the end of the last") << "2030-01-05T12:59:59.999" << "timeRange(10, 12)"
                                                      << "boolean:true";
        // Wraps over midnight: inside from 22:00 on and up to 02:59:59.999.
        QTest::newRow("22 to 2 at 22:00") << "2030-01-05T22:00:00.000" << "timeRange(22, 2)" << "boolean:true";
        QTest::newRow("22 to 2 at midnight") << "2030-01-05T00:00:00.000" << "timeRange(22, 2)" << "boolean:true";
        QTest::newRow("22 to 2 at 02:59:59.999") << "2030-01-05T02:59:59.999" << "timeRange(22, 2)"
                                                 << "boolean:true";
        QTest::newRow("22 to 2 at 03:00") << "2030-01-05T03:00:00.000" << "timeRange(22, 2)" << "boolean:false";
        QTest::newRow("22 to 2 at 21:59:59.999") << "2030-01-05T21:59:59.999" << "timeRange(22, 2)"
                                                 << "boolean:false";
        QTest::newRow("10:30 to 11:00 before") << "2030-01-05T10:29:59.999" << "timeRange(10, 30, 11, 0)"
                                               << "boolean:false";
        QTest::newRow("10:30 to 11:00 at the start") << "2030-01-05T10:30:00.000" << "timeRange(10, 30, 11, 0)"
                                                     << "boolean:true";
        QTest::newRow("10:30 to 11:00 at the end") << "2030-01-05T11:00:00.000" << "timeRange(10, 30, 11, 0)"
                                                   << "boolean:true";
        // Once minutes are given, the end is the exact moment 11:00:00.000, not the whole minute.
        // The form with seconds ends just as sharply.
        QTest::newRow("10:30 to 11:00 a millisecond later") << "2030-01-05T11:00:00.001"
                                                            << "timeRange(10, 30, 11, 0)" << "boolean:false";
        QTest::newRow("to the second") << "2030-01-05T10:30:15.000" << "timeRange(10, 30, 15, 10, 30, 16)"
                                       << "boolean:true";
        QTest::newRow("to the second, after") << "2030-01-05T10:30:16.001" << "timeRange(10, 30, 15, 10, 30, 16)"
                                              << "boolean:false";
        // 20:30 local is 11:30 by UTC, which lies between 11:00 and 12:59:59.999.
        QTest::newRow("hours by UTC") << "2030-01-05T20:30:00.000" << "timeRange(11, 12, 'GMT')" << "boolean:true";
        QTest::newRow("hours local") << "2030-01-05T20:30:00.000" << "timeRange(11, 12)" << "boolean:false";
        // 'GMT' does not count as a value, so no hour is left to compare.
        QTest::newRow("only GMT") << "2030-01-05T12:00:00.000" << "timeRange('GMT')" << undefined;
        QTest::newRow("three values") << "2030-01-05T12:00:00.000" << "timeRange(1, 2, 3)" << undefined;
        QTest::newRow("five values") << "2030-01-05T12:00:00.000" << "timeRange(1, 2, 3, 4, 5)" << undefined;
        // Hour 24 and minute 60 are no times: they come before every real time.
        QTest::newRow("invalid start") << "2030-01-05T10:00:00.000" << "timeRange(12, 60, 13, 0)" << "boolean:true";
        // 14:00 is past the end at 13:00, and the invalid start does not make the range wrap.
        QTest::newRow("invalid start, end passed") << "2030-01-05T14:00:00.000" << "timeRange(12, 60, 13, 0)"
                                                   << "boolean:false";
        // 24:00 as the end sorts before the start at 02:00, so the range wraps and holds the times
        // from 02:00 on: 01:00 is outside, 03:00 in the next row is inside.
        QTest::newRow("invalid end wraps") << "2030-01-05T01:00:00.000" << "timeRange(2, 0, 24, 0)"
                                           << "boolean:false";
        QTest::newRow("invalid end wraps, after start") << "2030-01-05T03:00:00.000" << "timeRange(2, 0, 24, 0)"
                                                        << "boolean:true";
    }

    void times() { checkAtTime(); }
};

KM_TEST_MAIN(TestPacFunctions)

#include "tst_pacfunctions.moc"
