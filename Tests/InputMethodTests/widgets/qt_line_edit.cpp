// A window with one QLineEdit; every change of its text is written to the file named by argv[1].

#include <QApplication>
#include <QFile>
#include <QLineEdit>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    QLineEdit edit;
    edit.setWindowTitle("fennow-qt-field");
    edit.resize(400, 40);
    QObject::connect(&edit, &QLineEdit::textChanged, [path](const QString& text) {
        QFile file(path + ".tmp");
        if (file.open(QIODevice::WriteOnly)) {
            file.write(text.toUtf8());
            file.close();
            QFile::remove(path);
            file.rename(path);
        }
    });
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    return app.exec();
}
