/*
 * Asks the desktop's file manager over the session bus to show a file, and starts programs as
 * detached processes. Both report failure through their return value.
 */
#include "FennowHost/DesktopActions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace fennow {

bool FreedesktopDesktopActions::revealInFileManager(const std::string& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // The call takes file URIs, which need an absolute path; a relative one is resolved against
    // the current directory.
    QString file = QFileInfo(QString::fromStdString(path)).absoluteFilePath();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
    // Blocks the calling thread for up to 2 seconds; a timeout or an error reply has another
    // message type and gives false.
    QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool FreedesktopDesktopActions::launch(const std::string& program, const std::vector<std::string>& arguments) {
    QStringList args;
    for (const auto& argument : arguments) args << QString::fromStdString(argument);
    return QProcess::startDetached(QString::fromStdString(program), args);
}

}  // namespace fennow
