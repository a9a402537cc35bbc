# Precompiled headers: the standard library, fmt, JSON, GoogleTest and the Qt headers most files include are
# parsed once per kind of target instead of once per file. A few hosts compile them (the libraries', the tests',
# the app's, the app tests' and the benchmarks'); every other target of that kind reuses the host's, so a test
# program compiles no header of its own. A header precompiled for other options (a test on Qt Core alone, say) is
# not used by gcc, which then reads the headers as usual; -Winvalid-pch says so in the build log.
# With ccache, precompiled headers need `sloppiness = pch_defines,time_macros` (set where ccache is chosen).
option(TOMERY_PCH "Precompile the common headers" ON)

set(TOMERY_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <compare> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <shared_mutex> <span> <sstream> <stop_token> <string> <string_view> <thread> <unordered_map>
  <unordered_set> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
# fmt only for the libraries and the app: a test may name its own helper fmt.
set(TOMERY_PCH_FMT <fmt/format.h>)
set(TOMERY_PCH_QT
  <QAbstractItemView> <QAction> <QApplication> <QByteArray> <QCheckBox> <QColor> <QComboBox> <QDBusConnection>
  <QDialog> <QHBoxLayout> <QJsonObject> <QKeyEvent> <QLabel> <QLineEdit> <QLocale> <QLoggingCategory>
  <QMainWindow> <QMenu> <QObject> <QPainter> <QPointer> <QProcess> <QPushButton> <QRectF> <QScrollBar> <QString>
  <QStringList> <QTimer> <QToolButton> <QUrl> <QUuid> <QVBoxLayout> <QVariant> <QWidget>)
set(TOMERY_PCH_TEST <gtest/gtest.h>)

# A host: an object library of one empty file with the usage requirements of its kind's targets.
function(tomery_pch_host name pic headers)
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "")
  endif()
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  if(pic)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    # Like the programs: position-independent executable code.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# A host of the tests' headers compiles like the tests.
function(tomery_pch_test_host name pic headers)
  tomery_pch_host(${name} ${pic} "${headers}" ${ARGN})
  tomery_test_options(${name})
endfunction()

# Whether TARGET links (directly or through its libraries) TOWARD, into RESULT.
function(tomery_links_to result target toward)
  set(seen "")
  set(queue ${target})
  set(found OFF)
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "${toward}")
      set(found ON)
      break()
    endif()
    get_target_property(type ${item} TYPE)
    get_target_property(libs ${item} INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${item} LINK_LIBRARIES)
      if(own)
        list(APPEND libs ${own})
      endif()
    endif()
    foreach(lib ${libs})
      if(lib AND NOT lib MATCHES "^\\$<")
        list(APPEND queue ${lib})
      endif()
    endforeach()
  endwhile()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# tomery_precompile(TARGET KIND): TARGET reuses the precompiled headers of KIND: library (position-independent,
# no Qt), app (the Qt app library), test (a test program without Qt), app_test (a test program on the app), bench
# (a benchmark without Qt) or app_bench (a benchmark on the app).
function(tomery_precompile target kind)
  if(NOT TOMERY_PCH)
    return()
  endif()
  if(kind STREQUAL "library")
    if(NOT TARGET tomery_pch_library)
      tomery_pch_host(tomery_pch_library ON "${TOMERY_PCH_STD};${TOMERY_PCH_FMT}" fmt::fmt nlohmann_json::nlohmann_json)
    endif()
    set(host tomery_pch_library)
  elseif(kind STREQUAL "test")
    if(NOT TARGET tomery_pch_test)
      tomery_pch_test_host(tomery_pch_test OFF "${TOMERY_PCH_STD};${TOMERY_PCH_TEST}"
        fmt::fmt nlohmann_json::nlohmann_json GTest::gtest)
    endif()
    set(host tomery_pch_test)
  elseif(kind STREQUAL "app_test")
    if(NOT TARGET tomery_pch_app_test)
      tomery_pch_test_host(tomery_pch_app_test ON "${TOMERY_PCH_STD};${TOMERY_PCH_QT};${TOMERY_PCH_TEST}"
        tomery_app Qt6::Test GTest::gtest)
    endif()
    set(host tomery_pch_app_test)
  elseif(kind STREQUAL "bench")
    if(NOT TARGET tomery_pch_bench)
      tomery_pch_host(tomery_pch_bench OFF "${TOMERY_PCH_STD};${TOMERY_PCH_FMT}" fmt::fmt nlohmann_json::nlohmann_json)
    endif()
    set(host tomery_pch_bench)
  elseif(kind STREQUAL "app_bench")
    if(NOT TARGET tomery_pch_app_bench)
      tomery_pch_host(tomery_pch_app_bench ON "${TOMERY_PCH_STD};${TOMERY_PCH_FMT};${TOMERY_PCH_QT}" tomery_app)
    endif()
    set(host tomery_pch_app_bench)
  elseif(kind STREQUAL "app")
    target_precompile_headers(${target} PRIVATE ${TOMERY_PCH_STD} ${TOMERY_PCH_FMT} ${TOMERY_PCH_QT})
    return()
  else()
    message(FATAL_ERROR "tomery_precompile: unknown kind ${kind}")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# The kind of a test program (KIND test) or a benchmark (KIND bench), from what it links: the app, other Qt (no
# shared headers), or neither.
function(tomery_precompile_program target kind)
  tomery_links_to(on_app ${target} "^tomery_app$")
  if(on_app)
    tomery_precompile(${target} app_${kind})
    return()
  endif()
  tomery_links_to(on_qt ${target} "^Qt6::")
  if(NOT on_qt)
    tomery_precompile(${target} ${kind})
  endif()
endfunction()

add_compile_options(-Winvalid-pch)
# Every file compiles with -pthread, as some libraries from pkg-config (vips) ask of theirs, so that one header
# precompiled for a kind fits all its targets (gcc uses it only where _REENTRANT is the same).
if(TOMERY_PCH)
  add_compile_options(-pthread)
endif()
