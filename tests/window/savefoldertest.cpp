// The save folder that start-up prepares: "Image" in the home directory that the password
// database gives for the process's user, never the one HOME names.
#include "dialog.h"
#include "logcapture.h"
#include "messageboxwatcher.h"
#include "testhome.h"
#include "vcamtest.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace {

// What stands at the save folder's path before start-up; NoHome takes away its parent directory
// too.
enum class Before { Missing, Folder, PlainFile, NoHome };

QString pathShown(const Dialog &dialog) {
    return dialog.findChild<QLineEdit *>("textEdit_path")->text();
}

// Sets the process umask for one test and puts the old one back.
class Umask {
public:
    // The umask cannot be read without being set, so one call sets the new mask and yields the
    // old.
    explicit Umask(mode_t mask) : previous(umask(mask)) {}
    ~Umask() { umask(previous); }

private:
    mode_t previous;
};

} // namespace

Q_DECLARE_METATYPE(Before)

class SaveFolderTest : public QObject {
    Q_OBJECT

public:
    // Holds a reference, so home must outlive the test; main declares it first.
    explicit SaveFolderTest(const TestHome &home) : home(home) {}

private slots:
    void init();
    void cleanup();
    void folder_data();
    void folder();

private:
    const TestHome &home;
};

class NoPasswordEntryTest : public QObject {
    Q_OBJECT

public:
    explicit NoPasswordEntryTest(const TestHome &home) : home(home) {}

private slots:
    void startsWithAnEmptyPath();

private:
    const TestHome &home;
};

// Runs ahead of each row and gives it an empty home directory, whatever the row before left there.
void SaveFolderTest::init() {
    QVERIFY(QDir(home.home()).removeRecursively());
    QVERIFY(QDir().mkpath(home.home()));
}

void SaveFolderTest::cleanup() {
    // HOME names another directory, and nothing may be made there.
    QVERIFY(!QFileInfo::exists(home.decoy() + "/Image"));
}

void SaveFolderTest::folder_data() {
    QTest::addColumn<Before>("before");
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("expectedMode");

    // The mode asked for is 0755, less the umask: with no umask at all it shows exactly.
    QTest::newRow("missing, umask 0") << Before::Missing << 0 << 0755;
    // 0755 without the bits of 027 leaves 0750: the group keeps read and search, others lose
    // everything.
    QTest::newRow("missing, umask 027") << Before::Missing << 027 << 0750;
    // 0700 differs from the 0755 asked for, so a start-up that changed the mode of an existing
    // folder would fail here.
    QTest::newRow("folder present") << Before::Folder << 0 << 0700;
    // In this row and the next the mode is not compared, so the 0 has no effect.
    QTest::newRow("plain file present") << Before::PlainFile << 0 << 0;
    QTest::newRow("home directory missing") << Before::NoHome << 0 << 0;
}

void SaveFolderTest::folder() {
    QFETCH(Before, before);
    QFETCH(int, mask);
    QFETCH(int, expectedMode);

    const QString folder = home.saveFolder();
    const QByteArray folderBytes = QFile::encodeName(folder);
    const QByteArray marker = "left alone\n";
    switch (before) {
    case Before::Missing:
        break;
    case Before::Folder: {
        QCOMPARE(mkdir(folderBytes.constData(), 0700), 0);
        // The umask can cut mkdir's mode but not chmod's, so this makes the start exactly 0700.
        QCOMPARE(chmod(folderBytes.constData(), 0700), 0);
        QFile inside(folder + "/photo.jpg");
        QVERIFY(inside.open(QIODevice::WriteOnly));
        // The file closes at the end of the block, which flushes the marker before the dialog
        // starts.
        QCOMPARE(inside.write(marker), qint64(marker.size()));
        break;
    }
    case Before::PlainFile: {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(marker), qint64(marker.size()));
        break;
    }
    case Before::NoHome:
        QVERIFY(QDir(home.home()).removeRecursively());
        break;
    }

    // No camera, and none of the machine's own.
    const vcamtest::Cameras none("");
    LogCapture log;
    // Declared outside the block so that the dialog outlives the test's umask and the watcher,
    // which cover just its construction.
    std::unique_ptr<Dialog> dialog;
    {
        const Umask umaskForTest(static_cast<mode_t>(mask));
        MessageBoxWatcher boxes;
        dialog = std::make_unique<Dialog>();
    }
    // Holds for each starting state: the path is shown even when the folder could not be made.
    QCOMPARE(pathShown(*dialog), folder);

    struct stat info {};
    switch (before) {
    case Before::Missing:
    case Before::Folder:
        QCOMPARE(stat(folderBytes.constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        // 07777 drops the file type bits, so a folder's 040755 becomes 0755. Set-id and sticky
        // bits stay, so an unexpected one fails too.
        QCOMPARE(int(info.st_mode & 07777), expectedMode);
        if (before == Before::Folder) {
            QFile inside(folder + "/photo.jpg");
            QVERIFY(inside.open(QIODevice::ReadOnly));
            QCOMPARE(inside.readAll(), marker);
        }
        break;
    case Before::PlainFile: {
        QCOMPARE(stat(folderBytes.constData(), &info), 0);
        QVERIFY(S_ISREG(info.st_mode));
        QFile file(folder);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), marker);
        break;
    }
    case Before::NoHome:
        QVERIFY(!QFileInfo::exists(home.home()));
        // With the parent gone mkdir fails, and start-up logs that once without creating the
        // missing parent.
        QCOMPARE(log.startingWith("mkdir ").size(), 1);
        break;
    }
}

void NoPasswordEntryTest::startsWithAnEmptyPath() {
    const vcamtest::Cameras none("");
    LogCapture log;
    MessageBoxWatcher boxes;
    const Dialog dialog;
    QCOMPARE(pathShown(dialog), QString());
    QCOMPARE(log.startingWith("no password entry for uid").size(), 1);
    // indexOf gives -1 when the name is absent.
    QVERIFY(QDir(home.decoy()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).indexOf("Image") <
            0);
    QVERIFY(QDir(home.home()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    // Start-up goes on as usual.
    QCOMPARE(dialog.findChild<QComboBox *>("comboBox_format")->count(), 4);
}

// With TEST_PASSWD=without-user the password database has no entry for this user.
int main(int argc, char *argv[]) {
    const bool withoutUser = qgetenv("TEST_PASSWD") == "without-user";
    const TestHome home(withoutUser ? TestHome::WithoutUser : TestHome::WithUser);
    // Stops with a failing status before init can remove a directory.
    if (!home.isActive())
        return 1;
    QApplication app(argc, argv);
    if (withoutUser) {
        NoPasswordEntryTest test(home);
        // qExec returns the number of failed tests, so the process exits with 0 when all pass.
        return QTest::qExec(&test, argc, argv);
    }
    SaveFolderTest test(home);
    return QTest::qExec(&test, argc, argv);
}

#include "savefoldertest.moc"
