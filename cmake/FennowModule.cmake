# Helpers shared by every module, test and benchmark directory.

include(FennowBuildSpeed)

function(fennow_setup_sanitizers)
  if(FENNOW_SANITIZE)
    # A sanitizer report needs function names, files and lines, inlined frames included: line tables give
    # them all (the last -g option wins over the build type's -g), at about half the object size of full
    # debug information.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      set(_debug_info -gline-tables-only)
    else()
      set(_debug_info -g1)
    endif()
    add_compile_options(-fsanitize=${FENNOW_SANITIZE} -fno-omit-frame-pointer ${_debug_info})
    add_link_options(-fsanitize=${FENNOW_SANITIZE})
    if(FENNOW_SANITIZE MATCHES "undefined")
      add_compile_options(-fno-sanitize-recover=undefined)
    endif()
  endif()
  if(FENNOW_BUILD_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endfunction()

function(fennow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports these for inlined std::vector/std::string copies at -O2 that are in bounds
    # and uninitialised-use paths through std::variant under the sanitizers (GCC bugs 105329,
    # 105651, 107138, 107919); they stay warnings, not errors.
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=stringop-overflow
                                             -Wno-error=stringop-overread -Wno-error=restrict
                                             -Wno-error=maybe-uninitialized)
    if(FENNOW_SANITIZE)
      # The sanitizers' instrumentation hides from GCC 12 which members of a std::function, std::string or
      # std::variant are set, and it reports -Wmaybe-uninitialized inside libstdc++ (std_function.h,
      # basic_string.h) for code that sets them (GCC bug 105562 and its duplicates). The plain build keeps the
      # warning for the project's own code.
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# fennow_module(NAME [DEPS lib...] [PRIVATE_DEPS lib...])
# Builds Sources/NAME/*.cpp into a static library NAME. Public headers live beside
# the sources and are included as <NAME/Header.h>.
function(fennow_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/Sources" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads PRIVATE ${M_PRIVATE_DEPS})
    fennow_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/Sources" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
endfunction()

# fennow_tests(NAME LIBS lib... [CONCURRENCY] [LABELS label] [WRAPPER_RUN pattern...] [PRECOMPILE group...])
# Builds every *.cpp of the current directory into one GoogleTest executable, as a unity build with the
# standard, JSON and GoogleTest headers precompiled; PRECOMPILE adds groups of fennow_precompile (QT, WIDGETS,
# GLIB) that the sources share.
# CONCURRENCY marks the tests that CI also runs under ThreadSanitizer.
# WRAPPER_RUN names gtest patterns (e.g. "SecretServiceKeychain.*") that only a wrapper script can
# run (it starts the service they need); they are left out of the executable's own ctest entries,
# so each case is registered once, by the wrapper's add_test, and never shows as skipped here.
function(fennow_tests name)
  cmake_parse_arguments(T "CONCURRENCY" "" "LIBS;LABELS;WRAPPER_RUN;PRECOMPILE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE FENNOW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/Tests/Support")
  fennow_warnings(${name})
  fennow_precompile(${name} JSON GTEST ${T_PRECOMPILE})
  fennow_unity(${name})
  # gtest_discover_tests passes one label through reliably: "concurrency" or the given one.
  set(_label unit)
  if(T_LABELS)
    list(GET T_LABELS 0 _label)
  endif()
  if(T_CONCURRENCY)
    set(_label concurrency)
    set_property(GLOBAL APPEND PROPERTY FENNOW_CONCURRENCY_TESTS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY FENNOW_ALL_TESTS ${name})
  set(_filter)
  if(T_WRAPPER_RUN)
    list(JOIN T_WRAPPER_RUN ":" _excluded)
    set(_filter TEST_FILTER "-${_excluded}")
  endif()
  gtest_discover_tests(${name} ${_filter} PROPERTIES LABELS ${_label} DISCOVERY_TIMEOUT 60)
endfunction()

function(fennow_finish_tests)
  get_property(_all GLOBAL PROPERTY FENNOW_ALL_TESTS)
  get_property(_conc GLOBAL PROPERTY FENNOW_CONCURRENCY_TESTS)
  add_custom_target(all_tests)
  if(_all)
    add_dependencies(all_tests ${_all})
  endif()
  add_custom_target(concurrency_tests)
  if(_conc)
    add_dependencies(concurrency_tests ${_conc})
  endif()
endfunction()

# fennow_desktop_test(NAME COMMAND cmd... [TRAY] [NO_WM] [NO_IBUS] [COMPONENTS dir] [LABELS label...])
# Registers a test that runs COMMAND inside Tests/Desktop/desktop-session.sh: a private Xvfb, window manager,
# D-Bus session bus and ibus-daemon, all children of the test and stopped when it ends. Label "desktop".
function(fennow_desktop_test name)
  cmake_parse_arguments(D "TRAY;NO_WM;NO_IBUS" "COMPONENTS" "COMMAND;LABELS" ${ARGN})
  set(_opts)
  if(D_TRAY)
    list(APPEND _opts --tray)
  endif()
  if(D_NO_WM)
    list(APPEND _opts --no-wm)
  endif()
  if(D_NO_IBUS)
    list(APPEND _opts --no-ibus)
  endif()
  if(D_COMPONENTS)
    list(APPEND _opts --components "${D_COMPONENTS}")
  endif()
  add_test(NAME ${name} COMMAND "${PROJECT_SOURCE_DIR}/Tests/Desktop/desktop-session.sh" ${_opts} -- ${D_COMMAND})
  # One at a time: input, focus and clicks under a loaded machine are what these tests check, not how
  # quickly a starved X server answers.
  set_tests_properties(${name} PROPERTIES LABELS "desktop;${D_LABELS}" SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE
                                          # the Python test scripts leave no __pycache__ in the source tree
                                          ENVIRONMENT_MODIFICATION "PYTHONDONTWRITEBYTECODE=set:1")
endfunction()
