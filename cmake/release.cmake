# The release of TAMLIN.exe: the version header of the resources, the build
# settings that make the program's bytes depend on the sources alone, the
# technician's guide, and the zip with its checksums (CPack). The 64-bit and the
# 32-bit build each pack their own zip into the same dist folder.
#
#   cmake --build --preset windows --target package
#     -> TAMLIN_DIST_DIR/TAMLIN-<version>-win64.zip, its TAMLIN-<version>-win64.debug
#        and SHA256SUMS beside it
#   cmake --build --preset windows-i686 --target package (after it)
#     -> TAMLIN_DIST_DIR/TAMLIN-<version>-win32.zip and .debug; SHA256SUMS then lists both
#   each TAMLIN.exe signed when TAMLIN_SIGN_PFX names the publisher's key
#
# scripts/package makes the release with these, from both builds, and says in
# its last line what it made.

# --- The version, from project() alone ----------------------------------------
if(PROJECT_VERSION_PATCH STREQUAL "")
  set(TAMLIN_VERSION_PATCH 0)
else()
  set(TAMLIN_VERSION_PATCH ${PROJECT_VERSION_PATCH})
endif()
configure_file(${CMAKE_SOURCE_DIR}/app/version.h.in ${CMAKE_BINARY_DIR}/generated/version.h @ONLY)

# --- The architecture, from the toolchain alone --------------------------------
# The zip's name says which Windows the program is for; the manifest names the
# processor that Windows checks against the program's own header.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TAMLIN_RELEASE_FLAVOUR win32)
  set(TAMLIN_MANIFEST_ARCHITECTURE x86)
else()
  set(TAMLIN_RELEASE_FLAVOUR win64)
  set(TAMLIN_MANIFEST_ARCHITECTURE amd64)
endif()
# The program's debug information, kept beside the zips under a name of its
# own for each build (app/CMakeLists.txt moves it out of TAMLIN.exe).
set(TAMLIN_DEBUG_FILE_NAME TAMLIN-${PROJECT_VERSION}-${TAMLIN_RELEASE_FLAVOUR}.debug)
set(TAMLIN_DEBUG_FILE ${CMAKE_BINARY_DIR}/app/${TAMLIN_DEBUG_FILE_NAME})
set(TAMLIN_VERSION_FOUR ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${TAMLIN_VERSION_PATCH}.0)
configure_file(${CMAKE_SOURCE_DIR}/app/tamlin.manifest.in ${CMAKE_BINARY_DIR}/generated/tamlin.manifest @ONLY)

# --- Same sources, same bytes ---------------------------------------------------
# No build folder in the objects (a file name as the compiler saw it, in
# __FILE__ or in debugging sections), and no link time in the PE header: two
# builds of the same sources in two folders give the same TAMLIN.exe.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
add_link_options(-Wl,--no-insert-timestamp)
# Function names and line numbers (no more: -g1), for the debug file; GCC makes
# the same code with it as without.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-g1>")

# --- The technician's guides, made from docs/guide.md ----------------------------
# Plain text for Notepad, and one HTML page with the pictures of docs/img inside
# it. Debian's own interpreter, which has python3-markdown: a Python of one's own
# that comes first on PATH may lack it, and another user may not reach it.
find_program(TAMLIN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# The guide, and the acceptance page for the first real bench (docs/acceptance.md),
# each as text and as a web page, with the version filled in; the guide as of an
# unsigned release, which the signing makes anew for a signed one (cmake/sign.cmake).
set(TAMLIN_GUIDE ${CMAKE_BINARY_DIR}/TAMLIN-guide.txt)
set(TAMLIN_GUIDE_HTML ${CMAKE_BINARY_DIR}/TAMLIN-guide.html)
set(TAMLIN_ACCEPTANCE ${CMAKE_BINARY_DIR}/TAMLIN-acceptance.txt)
set(TAMLIN_ACCEPTANCE_HTML ${CMAKE_BINARY_DIR}/TAMLIN-acceptance.html)
file(GLOB guide_pictures CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/img/*.png)
foreach(page IN ITEMS guide:${TAMLIN_GUIDE} guide:${TAMLIN_GUIDE_HTML}
                      acceptance:${TAMLIN_ACCEPTANCE} acceptance:${TAMLIN_ACCEPTANCE_HTML})
  string(REPLACE ":" ";" page ${page})
  list(GET page 0 source)
  list(GET page 1 out)
  get_filename_component(out_name ${out} NAME)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TAMLIN_PYTHON} -B ${CMAKE_SOURCE_DIR}/tools/make_guide.py ${CMAKE_SOURCE_DIR}/docs/${source}.md
            ${PROJECT_VERSION} ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${source}.md ${CMAKE_SOURCE_DIR}/tools/make_guide.py ${guide_pictures}
    COMMENT "Making ${out_name} from docs/${source}.md")
endforeach()
add_custom_target(tamlin_guide ALL DEPENDS ${TAMLIN_GUIDE} ${TAMLIN_GUIDE_HTML} ${TAMLIN_ACCEPTANCE}
                                           ${TAMLIN_ACCEPTANCE_HTML})
install(FILES ${TAMLIN_GUIDE} ${TAMLIN_GUIDE_HTML} ${TAMLIN_ACCEPTANCE} ${TAMLIN_ACCEPTANCE_HTML}
        DESTINATION . COMPONENT release)

# --- The zip ------------------------------------------------------------------------
# The program's own install rule is in app/CMakeLists.txt. Only the component
# "release" goes into the zip; CPack lists a component's files in sorted order.
# The dist folder sits beside the presets' build folders (build/dist).
get_filename_component(dist_default ${CMAKE_BINARY_DIR}/../dist ABSOLUTE)
set(TAMLIN_DIST_DIR ${dist_default} CACHE PATH "Where the release zip and SHA256SUMS are written")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME TAMLIN)
set(CPACK_PACKAGE_VENDOR TAMLIN)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME TAMLIN-${PROJECT_VERSION}-${TAMLIN_RELEASE_FLAVOUR})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# Every entry in a folder of the zip's name: the two zips unpacked in one place
# stay apart, and Explorer's "Extract All" makes no second folder level.
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL release)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
set(CPACK_OUTPUT_FILE_PREFIX ${TAMLIN_DIST_DIR})
# Read by cpack when it runs: the entries' fixed time; before packing, the
# signature of every TAMLIN.exe (or none); after packing, their owner 0, then the
# checksums, which are those of the signed files.
set(CPACK_TAMLIN_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_TAMLIN_PYTHON ${TAMLIN_PYTHON})
set(CPACK_TAMLIN_DEBUG_FILE ${TAMLIN_DEBUG_FILE})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_time.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/sign.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/zip_owner.cmake ${CMAKE_SOURCE_DIR}/cmake/checksums.cmake)
include(CPack)
