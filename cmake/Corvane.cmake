# Build helpers shared by every folder.
#
# Libraries are globbed: every .cpp under a library's folders belongs to it,
# except files under a Tests/ folder and files under Memory/New (the global
# allocation operators, linked into executables as an object library).

function(corvane_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    foreach(f IN LISTS found)
      if(NOT f MATCHES "/Tests/" AND NOT f MATCHES "/Memory/New/" AND NOT f MATCHES "/Fuzz/")
        list(APPEND result ${f})
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# An executable of the system: the core's global operator new/delete are
# linked in as objects so they replace the run-time library's.
function(corvane_add_executable name)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:CorvaneNew>)
endfunction()

# One test executable per Tests/ folder: every .cpp in it, linked against the
# given libraries, GoogleTest and the shared test support.
function(corvane_add_test_folder name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} $<TARGET_OBJECTS:CorvaneNew>)
  target_link_libraries(${name} PRIVATE CorvaneTestSupport ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_TEST_OUTPUT_DIRECTORY})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT 900 ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# Every Tests/ folder below root becomes a test executable named after its path.
function(corvane_add_all_test_folders root prefix)
  file(GLOB_RECURSE markers CONFIGURE_DEPENDS LIST_DIRECTORIES true ${root}/*)
  foreach(m IN LISTS markers)
    if(IS_DIRECTORY ${m} AND m MATCHES "/Tests$")
      file(RELATIVE_PATH rel ${root} ${m})
      string(REPLACE "/Tests" "" rel "${rel}")
      string(REPLACE "/" "_" rel "${rel}")
      if(rel STREQUAL "Tests" OR rel STREQUAL "")
        set(rel "Root")
      endif()
      corvane_add_test_folder(${prefix}_${rel}_Tests ${m} ${ARGN})
    endif()
  endforeach()
endfunction()
