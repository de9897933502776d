# Compile time: the test executables parse GoogleTest, nlohmann/json, the standard library and Qt again for
# every test file and instantiate the same GoogleTest and standard templates in each. Each test executable
# therefore precompiles the headers its sources share and compiles its sources in batches (a unity build): half
# the processor time of a test folder. A test file shares its batch with the other files of its directory:
# names at file scope (anonymous namespaces included) must differ between the files of one test directory.
# Of the libraries only the companion's Qt ones precompile headers (Qt Widgets' headers are that large): for
# the module libraries, the input method and fennow-phone, whose files use a few headers each, loading a
# precompiled header cost more than it saved (measured: 36 s against 45 s of processor time for FennowCrypto).

option(FENNOW_PRECOMPILE_HEADERS "Precompile the headers the sources of each library and test share" ON)
option(FENNOW_UNITY_TESTS "Compile each test executable's sources in batches (unity build)" ON)

# Every library and test uses most of these.
set(FENNOW_PCH_STANDARD
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque> <exception>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <stdexcept> <stop_token> <string>
    <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

# fennow_precompile(TARGET [JSON] [GTEST] [QT] [WIDGETS] [GLIB])
# Precompiles the standard headers above plus the named groups for TARGET's sources. QT and GLIB never go
# together: Qt's "signals" keyword breaks GLib's headers. X11's headers (macros such as None, Bool and
# Status) stay out of every group.
function(fennow_precompile target)
  if(NOT FENNOW_PRECOMPILE_HEADERS)
    return()
  endif()
  cmake_parse_arguments(P "JSON;GTEST;QT;WIDGETS;GLIB" "" "" ${ARGN})
  if(P_QT AND P_GLIB)
    message(FATAL_ERROR "fennow_precompile(${target}): QT and GLIB do not go together")
  endif()
  set(_headers ${FENNOW_PCH_STANDARD})
  if(P_JSON)
    list(APPEND _headers <nlohmann/json.hpp>)
  endif()
  if(P_GTEST)
    list(APPEND _headers <gtest/gtest.h>)
  endif()
  if(P_QT)
    list(APPEND _headers <QCoreApplication> <QList> <QObject> <QPointer> <QString> <QStringList> <QTimer> <QCoroTask>)
  endif()
  if(P_WIDGETS)
    list(APPEND _headers <QApplication> <QLabel> <QPainter> <QPushButton> <QVBoxLayout> <QWidget>)
  endif()
  if(P_GLIB)
    list(APPEND _headers <glib.h> <gio/gio.h> <ibus.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()

# fennow_unity(TARGET): TARGET's sources compile in batches of eight. A source file that cannot share a
# batch sets the source property SKIP_UNITY_BUILD_INCLUSION.
function(fennow_unity target)
  if(FENNOW_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# A precompiled header is only of use to ccache with these sloppiness settings (ccache's manual, "Precompiled
# headers"); without them every source using one is compiled anew. The launcher is left alone otherwise.
foreach(_lang C CXX)
  if(FENNOW_PRECOMPILE_HEADERS AND CMAKE_${_lang}_COMPILER_LAUNCHER MATCHES "ccache$"
     AND NOT CMAKE_${_lang}_COMPILER_LAUNCHER MATCHES "CCACHE_SLOPPINESS")
    set(CMAKE_${_lang}_COMPILER_LAUNCHER
        env "CCACHE_SLOPPINESS=pch_defines,time_macros"
        ${CMAKE_${_lang}_COMPILER_LAUNCHER})
  endif()
endforeach()
