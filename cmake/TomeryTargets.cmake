# add_subdirectory for every direct subfolder of DIR that has a CMakeLists.txt.
function(tomery_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tomery_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [UNITY_BATCH N])
# A library of the app side (TOMERY_LIBRARY_TYPE: shared unless TOMERY_SHARED_LIBS is off) whose headers sit beside
# its sources; includes resolve as <Folder/Header.hpp>. UNITY_BATCH sets its own batch size (see tomery_unity).
function(tomery_library name)
  cmake_parse_arguments(L "" "UNITY_BATCH" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} ${TOMERY_LIBRARY_TYPE} ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/Sources)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  tomery_precompile(${name} library)
  tomery_unity(${name} ${L_UNITY_BATCH})
  tomery_install_library(${name})
endfunction()

# Unity builds: a library's files compile a few at a time as one file, so the headers they share are parsed, and the
# inline and template code they share is compiled, once per batch instead of once per file (a third of the CPU
# time). An edit recompiles its batch: a library edited often takes a smaller batch (tomery_unity's second argument,
# tomery_library's UNITY_BATCH), which costs a little more from scratch and much less per edit. A file whose
# file-local names clash with another's is kept out with SKIP_UNITY_BUILD_INCLUSION; TOMERY_UNITY_BUILD=OFF compiles
# them one by one (to find such a clash, or for the shortest edit cycle).
option(TOMERY_UNITY_BUILD "Compile the libraries' files in batches" ON)
set(TOMERY_UNITY_BATCH 8 CACHE STRING "How many files of a library compile as one in a unity build")
function(tomery_unity target)
  set(batch ${TOMERY_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(batch ${ARGV1})
  endif()
  if(TOMERY_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # gcc takes the files a batch includes for headers and warns of types on a file's anonymous namespace (in
    # coroutine frames, say), which only a header could share.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tomery_install_library(NAME): a shared library of the app side is installed into lib/tomery, where the
# programs' run path finds it (a static one is part of each program and needs nothing).
function(tomery_install_library name)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
    install(TARGETS ${name} LIBRARY DESTINATION ${TOMERY_INSTALL_LIBDIR})
  endif()
endfunction()

# tomery_install_program(NAME DESTINATION): a program installed into DESTINATION (relative to the prefix, e.g.
# ${CMAKE_INSTALL_BINDIR}); it is built into the same folder of the build tree, with the run path that leads from
# there to the app side's libraries.
function(tomery_install_program name destination)
  file(RELATIVE_PATH to_libs /${destination} /${TOMERY_INSTALL_LIBDIR})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${destination}
    INSTALL_RPATH "$ORIGIN/${to_libs}"
    BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${name} RUNTIME DESTINATION ${destination})
endfunction()

# tomery_test_options(TARGET): the test code of RelWithDebInfo builds compiles without optimisation (a fifth faster
# than -O1, a third faster than -O2); the libraries under test keep their own.
option(TOMERY_TESTS_O0 "Compile the tests' own code at -O0 in RelWithDebInfo builds" ON)
function(tomery_test_options target)
  if(TOMERY_TESTS_O0)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
endfunction()

# tomery_test(NAME SOURCES ... LIBS ... [LABELS ...] [WEB_ENGINE])
# One GoogleTest executable; each test case becomes a ctest test. Its main (tests/support/TestMain.cpp) sets the
# environment the tests run in: gtest_discover_tests hands only the first entry of a list-valued property on.
# Under AddressSanitizer the tests read the suppressions of third-party libraries' leaks (tests/lsan.supp), and a
# WEB_ENGINE program (one that starts the web engine, itself or through the app it runs) leaves off the check of
# new/delete sizes, which Chromium's own code inside libQt6WebEngineCore trips.
function(tomery_test name)
  cmake_parse_arguments(T "WEB_ENGINE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:tomery_test_main>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} tomery_test_support GTest::gtest GTest::gmock)
  tomery_test_options(${name})
  tomery_precompile_program(${name} test)
  # A test declares its Qt objects in its own file, whose moc output that file includes: the moc file of the program
  # is empty and would only load the precompiled header (about two seconds each).
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  set(labels ${T_LABELS})
  if(NOT labels)
    get_filename_component(labels ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  set(sanitizer_properties "")
  if(TOMERY_SANITIZE)
    list(APPEND sanitizer_properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
    if(T_WEB_ENGINE)
      list(APPEND sanitizer_properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::new_delete_type_mismatch=0")
    endif()
  endif()
  # The tests are listed, with these properties, when the program links: a change of them relinks it.
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.properties)
  file(CONFIGURE OUTPUT ${properties_file} CONTENT "${labels}\n${sanitizer_properties}\n")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${properties_file})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES
      LABELS "${labels}"
      TIMEOUT 600
      ${sanitizer_properties})
endfunction()

# tomery_bench(NAME SOURCES ... LIBS ...): a benchmark program; it prints its own ratios. It finds the programs it
# runs and the sample files at run time (BuildPaths.hpp), as the tests do.
function(tomery_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  # fmt on every one, so that one precompiled header (which holds fmt) fits them all.
  target_link_libraries(${name} PRIVATE ${B_LIBS} tomery_build_paths fmt::fmt)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  tomery_precompile_program(${name} bench)
endfunction()
