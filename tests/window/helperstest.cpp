// The camera module's small helpers: split and Sleep.
#include "imagecamera.h"

#include <QTest>

#include <sys/time.h>

#include <chrono>
#include <csignal>

Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// A signal handler may portably write this kind of object, and volatile makes the test read its
// current value.
volatile std::sig_atomic_t interruptions = 0;

// Handles SIGALRM, whose default action would end the process, and does no more than an
// assignment, so it can run wherever the signal lands.
void countInterruption(int) {
    interruptions = interruptions + 1;
}

} // namespace

class HelpersTest : public QObject {
    Q_OBJECT

private slots:
    void split_data();
    void split();
    void sleepWaitsOutSignals();
};

void HelpersTest::split_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QStringList>("pieces");

    QTest::newRow("card name with a colon") << "USB Camera: Document"
                                            << ":" << QStringList{"USB Camera", " Document"};
    QTest::newRow("no separator") << "Document Camera"
                                  << ":" << QStringList{"Document Camera"};
    // Both colons cut, and the nothing between them counts as a piece, so two separators give
    // three pieces.
    QTest::newRow("empty piece between") << "a::b"
                                         << ":" << QStringList{"a", "", "b"};
    QTest::newRow("leading separator") << ":a"
                                       << ":" << QStringList{"", "a"};
    QTest::newRow("trailing separator") << "a:"
                                        << ":" << QStringList{"a", ""};
    QTest::newRow("empty text") << ""
                                << ":" << QStringList{""};
    QTest::newRow("only the separator") << ":"
                                        << ":" << QStringList{"", ""};
    QTest::newRow("longer separator") << "1<>2<><>3"
                                      << "<>" << QStringList{"1", "2", "", "3"};
    QTest::newRow("separator's first char alone") << "1<2<>3"
                                                  << "<>" << QStringList{"1<2", "3"};
    // An empty separator cuts nowhere: the text comes back whole.
    QTest::newRow("empty separator") << "a:b"
                                     << "" << QStringList{"a:b"};
}

void HelpersTest::split() {
    QFETCH(QString, text);
    QFETCH(QString, separator);
    QFETCH(QStringList, pieces);

    QStringList got;
    // The leading :: reaches the global function; plain split would name this test slot.
    for (const std::string &piece : ::split(text.toStdString(), separator.toStdString()))
        got << QString::fromStdString(piece);
    QCOMPARE(got, pieces);
}

void HelpersTest::sleepWaitsOutSignals() {
    // Zeroed flags leave out SA_RESTART, so a wait interrupted by the handler can end early with
    // EINTR.
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    QCOMPARE(sigaction(SIGALRM, &action, &previous), 0);
    // A signal every 10 ms, from the kernel, while Sleep waits.
    itimerval timer{};
    timer.it_interval.tv_usec = 10000;
    // A zero it_value would leave the timer disarmed whatever the interval; 10000 microseconds fit
    // about 20 signals into the 200 ms wait.
    timer.it_value.tv_usec = 10000;
    QCOMPARE(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    interruptions = 0;
    const auto start = std::chrono::steady_clock::now();
    Sleep(200);
    const auto waited = std::chrono::steady_clock::now() - start;

    // The zero value disarms the timer before the old SIGALRM action returns, as a late signal
    // could then end the process. The checks come afterwards because a failing QVERIFY leaves the
    // function at once.
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    // Without a signal during the wait, the lower bound would prove nothing about interruptions.
    QVERIFY(interruptions > 0);
    // Only a lower bound: a loaded machine makes the wait longer, never shorter.
    QVERIFY(waited >= std::chrono::milliseconds(200));
}

QTEST_GUILESS_MAIN(HelpersTest)

#include "helperstest.moc"
