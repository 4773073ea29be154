// Draws the application's two pictures: the window icon (tovaki.ico, one 48 x 48 image of
// 32 bits per pixel) and the photo button's picture (scan1.png, 64 x 64 with alpha: a white
// camera on a teal disc). Usage: drawimages OUTPUT_DIR
// With --icons it draws the window icon for the desktop's menu instead, at the icon theme's
// sizes: OUTPUT_DIR/NxN/apps/tovaki.png (the build does this for the installed icons).
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstring>

namespace {

const QColor kTeal(0, 128, 128);
const QColor kInk(38, 50, 56);

// A document camera from the side: a sheet of paper on the desk, a stand with an arm and
// the camera head looking down at the sheet. Drawn on a 48 x 48 grid, scaled to the size.
QImage drawWindowIcon(int size = 48) {
    QImage icon(size, size, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 48.0, size / 48.0);

    p.setPen(Qt::NoPen);
    p.setBrush(kTeal);
    p.drawRoundedRect(QRectF(1, 1, 46, 46), 9, 9);

    // The sheet, seen at a slant.
    QPainterPath sheet;
    sheet.moveTo(8, 41);
    sheet.lineTo(14, 33);
    sheet.lineTo(40, 33);
    sheet.lineTo(44, 41);
    sheet.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(sheet);

    // Base, upright and arm.
    p.setBrush(kInk);
    p.drawRoundedRect(QRectF(5, 40, 14, 4), 1.5, 1.5);
    p.drawRect(QRectF(9, 10, 3.5, 31));
    QPainterPath arm;
    arm.moveTo(10, 9);
    arm.lineTo(28, 9);
    arm.lineTo(28, 12.5);
    arm.lineTo(10, 12.5);
    arm.closeSubpath();
    p.drawPath(arm);

    // Camera head with its lens pointing down.
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(24, 6, 14, 9), 2, 2);
    p.setBrush(kInk);
    p.drawEllipse(QPointF(31, 15.5), 3, 2);

    // The field of view reaching the sheet.
    QColor light(255, 255, 255, 90);
    p.setBrush(light);
    QPainterPath beam;
    beam.moveTo(29, 17);
    beam.lineTo(33, 17);
    beam.lineTo(39, 32);
    beam.lineTo(20, 32);
    beam.closeSubpath();
    p.drawPath(beam);
    return icon;
}

// A white camera pictogram (body, viewfinder hump, lens, flash) on a teal disc.
QImage drawPhotoButton() {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    p.setPen(Qt::NoPen);
    p.setBrush(kTeal);
    p.drawEllipse(QRectF(1, 1, 62, 62));

    QPainterPath camera;
    camera.addRoundedRect(QRectF(13, 22, 38, 25), 4, 4);
    camera.addRoundedRect(QRectF(24, 17, 16, 8), 2, 2);
    camera.setFillRule(Qt::WindingFill);
    p.setBrush(Qt::white);
    p.drawPath(camera.simplified());

    p.setBrush(kTeal);
    p.drawEllipse(QPointF(32, 34.5), 8.5, 8.5);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(32, 34.5), 5.5, 5.5);
    p.setBrush(kTeal);
    p.drawRoundedRect(QRectF(42, 25, 5, 3), 1, 1);
    return image;
}

bool save(const QImage &image, const QString &path, const char *format) {
    QImageWriter writer(path, format);
    if (writer.write(image))
        return true;
    std::fprintf(stderr, "drawimages: cannot write %s: %s\n", qPrintable(path),
                 qPrintable(writer.errorString()));
    return false;
}

// The sizes of the hicolor icon theme's fixed-size directories that menus and docks use.
bool saveMenuIcons(const QDir &out) {
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QString dir = QString("%1x%1/apps").arg(size);
        if (!out.mkpath(dir)) {
            std::fprintf(stderr, "drawimages: cannot make %s\n", qPrintable(out.filePath(dir)));
            return false;
        }
        if (!save(drawWindowIcon(size), out.filePath(dir + "/tovaki.png"), "png"))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    const bool icons = argc == 3 && std::strcmp(argv[1], "--icons") == 0;
    if (argc != 2 && !icons) {
        std::fprintf(stderr, "usage: drawimages [--icons] OUTPUT_DIR\n");
        return 2;
    }
    // Painting needs no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QDir out(QString::fromLocal8Bit(argv[argc - 1]));
    if (icons)
        return saveMenuIcons(out) ? 0 : 1;
    const bool ok = save(drawWindowIcon(), out.filePath("tovaki.ico"), "ico") &&
                    save(drawPhotoButton(), out.filePath("scan1.png"), "png");
    return ok ? 0 : 1;
}
