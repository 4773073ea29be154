#ifndef TESTHOME_H
#define TESTHOME_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// A password database of the test's own (read through nss_wrapper, which the test command
// preloads) whose entry for this process's user names a temporary home, so that the
// application's save folder is never made in the real one. HOME points elsewhere, to show
// that it is not consulted. Set it up before the QApplication: nss_wrapper reads its files'
// names once.
class TestHome {
public:
    enum Entry { WithUser, WithoutUser };

    explicit TestHome(Entry entry)
        : homeDir(root.path() + QString::fromUtf8("/家 home")), decoyDir(root.path() + "/decoy") {
        QDir().mkpath(homeDir);
        QDir().mkpath(decoyDir);
        const unsigned uid = getuid();
        const unsigned gid = getgid();
        QByteArray users = "other:x:4242:4242:someone else:/nonexistent:/bin/sh\n";
        if (entry == WithUser)
            users += QString("tester:x:%1:%2:tester:%3:/bin/sh\n")
                         .arg(uid)
                         .arg(gid)
                         .arg(homeDir)
                         .toUtf8();
        const QString passwdFile = root.filePath("passwd");
        const QString groupFile = root.filePath("group");
        write(passwdFile, users);
        write(groupFile, QString("testers:x:%1:\n").arg(gid).toUtf8());
        setenv("NSS_WRAPPER_PASSWD", QFile::encodeName(passwdFile).constData(), 1);
        setenv("NSS_WRAPPER_GROUP", QFile::encodeName(groupFile).constData(), 1);
        setenv("HOME", QFile::encodeName(decoyDir).constData(), 1);

        const passwd *found = getpwuid(getuid());
        if (entry == WithUser)
            active = found && QString::fromUtf8(found->pw_dir) == homeDir;
        else
            active = !found;
        if (!active)
            std::fprintf(stderr, "The password database is not the test's own: run this test "
                                 "with libnss_wrapper.so preloaded (see its CTest command).\n");
    }

    bool isActive() const { return active; }
    // The home directory that the password database gives, and the decoy HOME.
    QString home() const { return homeDir; }
    QString decoy() const { return decoyDir; }
    QString saveFolder() const { return homeDir + "/Image"; }

private:
    static void write(const QString &path, const QByteArray &content) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    }

    QTemporaryDir root;
    QString homeDir;
    QString decoyDir;
    bool active = false;
};

#endif // TESTHOME_H
