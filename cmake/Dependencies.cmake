# The house stack (Debian 12 packages, installed by scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(pugixml REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(TBB REQUIRED)
find_package(CLI11 QUIET)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)

if(TOMERY_BUILD_APP)
  pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets DBus Network Test Pdf PdfWidgets)
  find_package(Qt6 QUIET COMPONENTS WebEngineWidgets Svg)
  find_package(Qt6Keychain QUIET)
  # Qt's test library hands every file of a target on it that target's folders (QT_TESTCASE_BUILDDIR and
  # _SOURCEDIR, for QFINDTESTDATA, which the tests do not use): without them the tests of every folder share one
  # precompiled header and a clone in another folder hits the compiler cache.
  set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)
endif()

if(TOMERY_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Sample books, covers and Kindle files are part of the project (tests/fixtures); TOMERY_FIXTURES_DIR or the
# environment's TOMERY_FIXTURES names another folder.
set(TOMERY_FIXTURES_DIR "" CACHE PATH "Folder holding books/ and kindle/ sample files (default: tests/fixtures)")
if(NOT TOMERY_FIXTURES_DIR)
  if(DEFINED ENV{TOMERY_FIXTURES})
    set(TOMERY_FIXTURES_DIR "$ENV{TOMERY_FIXTURES}")
  else()
    set(TOMERY_FIXTURES_DIR ${CMAKE_SOURCE_DIR}/tests/fixtures)
  endif()
endif()
message(STATUS "Sample files: ${TOMERY_FIXTURES_DIR}")
