#include "Companion/MacFennowCoordinator.h"

#include "FennowSync/MediaCacheManager.h"
#include "FennowTransport/BLEL2CAPPeripheralServer.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/NWFennowServer.h"
#include "FennowTransport/UnixSocketIPCServer.h"

namespace fennow {

MacFennowCoordinator::MacFennowCoordinator(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), timings_(environment_.timings) {}

MacFennowCoordinator::~MacFennowCoordinator() = default;

std::string MacFennowCoordinator::deviceID() const { return {}; }
std::string MacFennowCoordinator::ipcSocketPath() const { return {}; }
QString MacFennowCoordinator::pairingURI() const { return {}; }
QString MacFennowCoordinator::pairingPIN() const { return {}; }
void MacFennowCoordinator::start() {}
void MacFennowCoordinator::stop() {}
void MacFennowCoordinator::refreshSystemStatus() {}
void MacFennowCoordinator::generatePairingPayload() {}
void MacFennowCoordinator::closePairingWindow() {}
bool MacFennowCoordinator::installInputMethodBundle() { return false; }
bool MacFennowCoordinator::enableInstalledInputMethod() { return false; }
void MacFennowCoordinator::openInputSourcesSettings() {}
void MacFennowCoordinator::openPrivacySettings() {}
void MacFennowCoordinator::forgetPairedDevice(const PairedDeviceRecord&) {}
void MacFennowCoordinator::forgetPairedDevice(const QString&) {}
void MacFennowCoordinator::togglePin(const QString&) {}
void MacFennowCoordinator::clearUnpinnedCache() {}
void MacFennowCoordinator::setStatusBannerMessage(const QString& message) {
    statusBannerMessage_ = message;
    emit statusBannerMessageChanged(message);
}

}  // namespace fennow
