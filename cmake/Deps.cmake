# System libraries, all from Debian packages (scripts/install-deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Threads REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

if(TESSARY_BUILD_BENCH AND NOT TESSARY_CORE_ONLY)
  find_package(benchmark REQUIRED)
endif()
if(TESSARY_BUILD_SHELL AND NOT TESSARY_CORE_ONLY)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
endif()

# Node.js for the web interface: the machine's own, or the one
# scripts/install-deps.sh brought into .tools/node when the machine's is too
# old. Commands that run Node tools go through TESSARY_NODE_ENV so that the
# tools' own "env node" finds that one too.
set(TESSARY_NODE_BIN ${CMAKE_SOURCE_DIR}/.tools/node/bin)
if(EXISTS ${TESSARY_NODE_BIN}/node)
  set(TESSARY_NODE_ENV ${CMAKE_COMMAND} -E env "PATH=${TESSARY_NODE_BIN}:$ENV{PATH}")
else()
  set(TESSARY_NODE_ENV)
endif()

# tessary_add_gtest(name SOURCES ... LIBS ... [FILTER pattern PREFIX text]): one test binary, each
# case its own CTest test; FILTER keeps only the cases it names (a GoogleTest filter), PREFIX goes
# before each CTest name.
function(tessary_add_gtest name)
  cmake_parse_arguments(T "" "FILTER;PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(extra)
  if(T_FILTER)
    list(APPEND extra TEST_FILTER "${T_FILTER}")
  endif()
  if(T_PREFIX)
    list(APPEND extra TEST_PREFIX "${T_PREFIX}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${extra}
    PROPERTIES ENVIRONMENT "TESSARY_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
