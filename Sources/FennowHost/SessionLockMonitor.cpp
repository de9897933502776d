#include "FennowHost/SessionLockMonitor.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <cstdlib>

namespace fennow {
namespace {

std::optional<QDBusMessage> call(QDBusConnection bus, const QDBusMessage& message, std::chrono::milliseconds timeout) {
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage reply = bus.call(message, QDBus::Block, static_cast<int>(timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return reply;
}

}  // namespace

DBusSessionLockMonitor::DBusSessionLockMonitor(std::chrono::milliseconds callTimeout,
                                               std::chrono::milliseconds retryAfter)
    : callTimeout_(callTimeout), retryAfter_(retryAfter) {}

std::optional<bool> DBusSessionLockMonitor::askLogind() {
    static const QString service = QStringLiteral("org.freedesktop.login1");
    QDBusConnection bus = QDBusConnection::systemBus();
    if (sessionPath_.empty()) {
        // Our session: the one named by $XDG_SESSION_ID, else the one holding this process.
        QDBusMessage query;
        if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && id[0] != '\0') {
            query = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("GetSession"));
            query << QString::fromUtf8(id);
        } else {
            query = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("GetSessionByPID"));
            query << static_cast<uint>(::getpid());
        }
        auto reply = call(bus, query, callTimeout_);
        if (!reply) return std::nullopt;
        sessionPath_ = reply->arguments().first().value<QDBusObjectPath>().path().toStdString();
        if (sessionPath_.empty()) return std::nullopt;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(service, QString::fromStdString(sessionPath_),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("LockedHint");
    auto reply = call(bus, get, callTimeout_);
    if (!reply) {
        sessionPath_.clear();  // the session may have been replaced; look it up again next time
        return std::nullopt;
    }
    QVariant value = reply->arguments().first().value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}

std::optional<bool> DBusSessionLockMonitor::askScreenSaver() {
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                                      QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                      QStringLiteral("org.freedesktop.ScreenSaver"),
                                                      QStringLiteral("GetActive"));
    auto reply = call(QDBusConnection::sessionBus(), get, callTimeout_);
    if (!reply) return std::nullopt;
    QVariant value = reply->arguments().first();
    if (value.typeId() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}

bool DBusSessionLockMonitor::ask(Source& source, std::optional<bool> (DBusSessionLockMonitor::*query)()) {
    auto now = std::chrono::steady_clock::now();
    if (now < source.quietUntil) return source.locked;
    if (auto answer = (this->*query)()) {
        source.locked = *answer;
    } else {
        // No such service, or it did not answer in time: its last answer stands (none: unlocked), and
        // it is not asked again for a while.
        source.quietUntil = now + retryAfter_;
    }
    return source.locked;
}

bool DBusSessionLockMonitor::isSessionLocked() {
    bool locked = ask(logind_, &DBusSessionLockMonitor::askLogind);
    return ask(screenSaver_, &DBusSessionLockMonitor::askScreenSaver) || locked;
}

}  // namespace fennow
