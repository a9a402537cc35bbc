# The reader's web pages (Reader/) and its renderer foliate-js 1.0.1 (MIT), both under share/tomery/ of the build
# tree, where the app finds them beside bin/ as it does when installed.
#
# foliate-js comes from the npm registry as a tarball checked against a pinned SHA-512 (the registry's own
# integrity value of 1.0.1): the build runs `npm pack foliate-js@1.0.1` (TOMERY_FETCH_FOLIATE, on by default);
# -DTOMERY_FOLIATE_TARBALL=<file> names an offline copy instead. A tarball whose digest differs from
# TOMERY_FOLIATE_SHA512 (hexadecimal) stops the build: unchecked code is never installed. Without npm, or with
# -DTOMERY_FETCH_FOLIATE=OFF and no tarball, the reader page tells that the renderer is missing.
find_package(Qt6 REQUIRED COMPONENTS WebEngineWidgets WebChannel)
target_link_libraries(tomery_app PUBLIC Qt6::WebEngineWidgets Qt6::WebChannel)

set(TOMERY_FOLIATE_VERSION "1.0.1")
option(TOMERY_FETCH_FOLIATE "Fetch foliate-js from the npm registry while building" ON)
set(TOMERY_FOLIATE_TARBALL "" CACHE FILEPATH "An offline copy of the foliate-js ${TOMERY_FOLIATE_VERSION} npm tarball")
set(TOMERY_FOLIATE_SHA512
  "0a3e21dae6f969503ec9481b86f5610b2c708b418f178a723416ba2f0f7ee96298d51781c62a48b67da41013babbb56eff16178caef5d51ef8fadfb25bfd2ee7"
  CACHE STRING "SHA-512 (hexadecimal) of the foliate-js ${TOMERY_FOLIATE_VERSION} tarball")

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
  find_program(NPM_PROGRAM npm)
  if(NPM_PROGRAM)
    set(foliate_tarball ${CMAKE_CURRENT_BINARY_DIR}/foliate-js-${TOMERY_FOLIATE_VERSION}.tgz)
    add_custom_command(OUTPUT ${foliate_tarball}
      COMMAND ${NPM_PROGRAM} pack foliate-js@${TOMERY_FOLIATE_VERSION} --pack-destination ${CMAKE_CURRENT_BINARY_DIR}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  else()
    message(WARNING "foliate-js: npm is not installed, so the reader will say that its renderer is missing")
  endif()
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
