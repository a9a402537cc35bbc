# The reader's web pages (Reader/) and its renderer foliate-js 1.0.1 (MIT), both under share/tomery/ of the build
# tree, where the app finds them beside bin/ as it does when installed.
#
# foliate-js comes from the npm registry as a tarball checked against a pinned SHA-512: with
# -DTOMERY_FETCH_FOLIATE=ON the build runs `npm pack foliate-js@1.0.1`; -DTOMERY_FOLIATE_TARBALL=<file> names an
# offline copy instead. A tarball whose digest differs from TOMERY_FOLIATE_SHA512 (hexadecimal), or any tarball
# while no digest is pinned, stops the build: unchecked code is never installed. Without foliate-js the reader page
# tells that the renderer is missing.
find_package(Qt6 REQUIRED COMPONENTS WebEngineWidgets WebChannel)
target_link_libraries(tomery_app PUBLIC Qt6::WebEngineWidgets Qt6::WebChannel)

set(TOMERY_FOLIATE_VERSION "1.0.1")
option(TOMERY_FETCH_FOLIATE "Fetch foliate-js from the npm registry while building" OFF)
set(TOMERY_FOLIATE_TARBALL "" CACHE FILEPATH "An offline copy of the foliate-js ${TOMERY_FOLIATE_VERSION} npm tarball")
set(TOMERY_FOLIATE_SHA512 "" CACHE STRING "SHA-512 (hexadecimal) of the foliate-js ${TOMERY_FOLIATE_VERSION} tarball")

set(reader_share ${CMAKE_BINARY_DIR}/share/tomery)
file(GLOB reader_pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Reader/page/*)
set(reader_outputs)
foreach(page ${reader_pages})
  get_filename_component(name ${page} NAME)
  add_custom_command(OUTPUT ${reader_share}/Reader/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${page} ${reader_share}/Reader/${name}
    DEPENDS ${page})
  list(APPEND reader_outputs ${reader_share}/Reader/${name})
endforeach()

set(foliate_tarball "")
if(TOMERY_FOLIATE_TARBALL)
  set(foliate_tarball ${TOMERY_FOLIATE_TARBALL})
elseif(TOMERY_FETCH_FOLIATE)
  find_program(NPM_PROGRAM npm REQUIRED)
  set(foliate_tarball ${CMAKE_CURRENT_BINARY_DIR}/foliate-js-${TOMERY_FOLIATE_VERSION}.tgz)
  add_custom_command(OUTPUT ${foliate_tarball}
    COMMAND ${NPM_PROGRAM} pack foliate-js@${TOMERY_FOLIATE_VERSION} --pack-destination ${CMAKE_CURRENT_BINARY_DIR}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endif()
if(foliate_tarball)
  add_custom_command(OUTPUT ${reader_share}/foliate-js/view.js
    COMMAND ${CMAKE_COMMAND} -DTARBALL=${foliate_tarball} -DSHA512=${TOMERY_FOLIATE_SHA512}
            -DDESTINATION=${reader_share}/foliate-js -DWORK=${CMAKE_CURRENT_BINARY_DIR}/foliate-unpack
            -P ${CMAKE_CURRENT_SOURCE_DIR}/Reader/InstallFoliate.cmake
    DEPENDS ${foliate_tarball} ${CMAKE_CURRENT_SOURCE_DIR}/Reader/InstallFoliate.cmake)
  list(APPEND reader_outputs ${reader_share}/foliate-js/view.js)
endif()
add_custom_target(tomery_reader_resources ALL DEPENDS ${reader_outputs})
add_dependencies(tomery_app tomery_reader_resources)

include(GNUInstallDirs)
install(DIRECTORY ${reader_share}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tomery)
