#include "dialog.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    // The window paints on the CPU alone. Otherwise Qt's X11 platform resolves an OpenGL visual
    // for every window, loading the system's GL driver: some 50 MB resident with Mesa's
    // software renderer, for nothing.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication application(argc, argv);
    Dialog window;
    window.show();
    return application.exec();
}
