// Showing a file in the file manager (mocked on the session bus by mocked-services-test.sh) and starting
// a program from an argument vector.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "DesktopTestSupport.h"
#include "FennowHost/DesktopActions.h"

namespace fennow {
namespace {

TEST(DesktopActionsDesktop, RevealsThroughTheFileManagerAndLaunchesWithoutAShell) {
    QByteArray callLog = qgetenv("FENNOW_MOCK_FILE_MANAGER_LOG");
    if (callLog.isEmpty()) GTEST_SKIP() << "needs the mocked file manager (mocked-services-test.sh)";
    FreedesktopDesktopActions actions;
    QTemporaryDir dir;
    // A name a shell would act on: it must arrive as one argument, as it is.
    std::string path = dir.filePath(QStringLiteral("a b;touch x$(id).png")).toStdString();

    EXPECT_TRUE(actions.revealInFileManager(path));
    EXPECT_TRUE(testing::waitUntil([&] {
        QFile log(QString::fromLocal8Bit(callLog));
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("ShowItems");
    }));
    QFile log(QString::fromLocal8Bit(callLog));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("file://")) ;

    ASSERT_TRUE(actions.launch("/usr/bin/touch", {path}));
    EXPECT_TRUE(testing::waitUntil([&] { return QFile::exists(QString::fromStdString(path)); }));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("x"))));
    EXPECT_FALSE(actions.launch("/nonexistent/program", {}));
}

}  // namespace
}  // namespace fennow
