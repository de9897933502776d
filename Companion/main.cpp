#include <QCoreApplication>

#include "Companion/MacFennowCoordinator.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    fennow::MacFennowCoordinator coordinator;
    return 0;
}
