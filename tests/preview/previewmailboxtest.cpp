// The mailbox between the preview thread and the window, step by step: at most one preview in
// flight, the newest one waiting beside it, and none lost that the window has not replaced.
// The pixmaps are told apart by their widths.
#include "previewthread.h"

#include <QPixmap>
#include <QStringList>
#include <QTest>

namespace {

// What a step gave: "send" or "wait" for an offer, the width taken or "none".
QString taken(bool got, const QPixmap &pixmap) {
    return got ? QString::number(pixmap.width()) : QString("none");
}

} // namespace

class PreviewMailboxTest : public QObject {
    Q_OBJECT

private slots:
    void steps_data();
    void steps();
};

void PreviewMailboxTest::steps_data() {
    QTest::addColumn<QString>("script");

    // Steps "offer N", "take" (the window looks for a newer one as it shows a preview),
    // "delivered" (the window has had the one in flight), "clear", each with what it gives.
    QTest::newRow("one at a time") << "offer 1:send, take:none, delivered:none, offer 2:send";
    // The window has shown 1 and is blocked (a photo's wait) before it is told that 1 was
    // delivered; 2 comes meanwhile and must still reach it.
    QTest::newRow("a newer one after the window looked")
        << "offer 1:send, take:none, offer 2:wait, delivered:2, take:none, delivered:none, "
           "offer 3:send";
    QTest::newRow("only the newest waits")
        << "offer 1:send, offer 2:wait, offer 3:wait, offer 4:wait, take:4, delivered:none, "
           "offer 5:send";
    QTest::newRow("the newest replaces the one in flight")
        << "offer 1:send, offer 2:wait, take:2, delivered:none, take:none";
    QTest::newRow("a newer one while the sent newer one is in flight")
        << "offer 1:send, offer 2:wait, delivered:2, offer 3:wait, delivered:3, delivered:none";
    QTest::newRow("nothing left once the stream ended")
        << "offer 1:send, offer 2:wait, clear:none, take:none, offer 3:send, delivered:none, "
           "delivered:none, offer 4:send";
}

void PreviewMailboxTest::steps() {
    QFETCH(QString, script);

    PreviewMailbox mailbox;
    for (const QString &step : script.split(", ")) {
        const QStringList parts = step.split(':');
        QCOMPARE(parts.size(), 2);
        const QStringList words = parts[0].split(' ');
        QString got;
        if (words[0] == "offer") {
            QPixmap pixmap(words.value(1).toInt(), 1);
            got = mailbox.offer(pixmap) ? "send" : "wait";
        } else if (words[0] == "take") {
            QPixmap pixmap;
            const bool newer = mailbox.takeNewer(pixmap);
            got = taken(newer, pixmap);
        } else if (words[0] == "delivered") {
            QPixmap next;
            const bool more = mailbox.delivered(next);
            got = taken(more, next);
        } else if (words[0] == "clear") {
            mailbox.clear();
            got = "none";
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
        QVERIFY2(got == parts[1], qPrintable(QString("%1 gave %2").arg(step, got)));
    }
}

QTEST_MAIN(PreviewMailboxTest)
#include "previewmailboxtest.moc"
