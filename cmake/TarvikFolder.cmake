# Helpers that keep the build one library per folder: a folder's sources are found by glob, so adding a file to a
# folder needs no change here. Files named *_main.cpp hold a binary's main() and stay out of the library.

# The version marker: a tagged text that CUtility::GetFileVersionText finds in the binary's own file.
set(TARVIK_MARKER_SOURCE ${CMAKE_BINARY_DIR}/generated/VersionMarker.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
file(WRITE ${TARVIK_MARKER_SOURCE}.in
"// Generated: the file version of this build, compiled into every binary.\n"
"extern \"C\" __attribute__((used, visibility(\"default\"))) const char tarvik_file_version_marker[] =\n"
"    \"TARVIK-FILE-VERSION:@TARVIK_FILE_VERSION@\";\n")
configure_file(${TARVIK_MARKER_SOURCE}.in ${TARVIK_MARKER_SOURCE} @ONLY)

function(tarvik_folder_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(NOT srcs)
    # A folder that has no code yet still gives a library, so the folders above can link it.
    set(srcs ${CMAKE_BINARY_DIR}/generated/empty_${name}.cpp)
    file(WRITE ${srcs} "// This folder has no code yet.\n")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
  target_compile_definitions(${name} PUBLIC TARVIK_FILE_VERSION_TEXT="${TARVIK_FILE_VERSION}")
endfunction()

function(tarvik_binary name main)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/${main} ${TARVIK_MARKER_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# tests/<folder>/*.cpp become one GoogleTest binary per folder, linked against that folder's library; a folder
# below another (admin/core) names both with "_" for "/": tests_admin_core and tarvik_admin_core.
function(tarvik_test_suite folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" stem ${folder})
  set(name tests_${stem})
  add_executable(${name} ${srcs} ${TARVIK_MARKER_SOURCE})
  target_link_libraries(${name} PRIVATE tarvik_${stem} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TARVIK_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             TARVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# A Qt Test program of the administration program's user interface, run on Qt's offscreen platform twice: once in
# English (test name <name>_en) and once in German (<name>_de).
function(tarvik_admin_qt_test target name)
  add_executable(${target} ${ARGN} ${TARVIK_MARKER_SOURCE})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_link_libraries(${target} PRIVATE tarvik_admin_gui Qt6::Test)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE TARVIK_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                               TARVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  foreach(lang en:C.UTF-8 de:de_DE.UTF-8)
    string(REPLACE ":" ";" pair ${lang})
    list(GET pair 0 tag)
    list(GET pair 1 locale)
    add_test(NAME ${name}_${tag} COMMAND ${target})
    set_tests_properties(${name}_${tag} PROPERTIES TIMEOUT 600
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=${locale};LC_ALL=;LC_MESSAGES=;TARVIK_GUI_TEST_TAG=${tag}")
    tarvik_qt_test_under_tsan(${name}_${tag})
  endforeach()
endfunction()

# A test whose program runs Qt, in the ThreadSanitizer build. Qt is not built with ThreadSanitizer, and the locks it
# takes inside (the futex-based mutex over its event queues, for one) are invisible to it: what Qt's own code does
# with memory would be reported as racing with whatever it was handed. Such a program leaves the accesses made
# inside libraries we do not own unjudged; every access of our own code still is.
function(tarvik_qt_test_under_tsan test)
  if(TARVIK_TSAN)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "TSAN_OPTIONS=string_append::ignore_noninstrumented_modules=1")
  endif()
endfunction()
