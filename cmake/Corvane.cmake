# Build helpers shared by every folder.
#
# Libraries are globbed: every .cpp under a library's folders belongs to it,
# except files under a Tests/ folder and files under Memory/New (the global
# allocation operators, linked into executables as an object library).

#
# A folder below the globbed one that has a CMakeLists.txt of its own is
# another library (or test-support area) and is left out.
function(corvane_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    get_filename_component(dir ${dir} ABSOLUTE)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
    set(nested_dirs)
    foreach(n IN LISTS nested)
      get_filename_component(nd ${n} DIRECTORY)
      list(APPEND nested_dirs ${nd})
    endforeach()
    foreach(f IN LISTS found)
      if(f MATCHES "/Tests/" OR f MATCHES "/Memory/New/" OR f MATCHES "/Fuzz/")
        continue()
      endif()
      set(skip FALSE)
      foreach(nd IN LISTS nested_dirs)
        string(FIND "${f}" "${nd}/" pos)
        if(pos EQUAL 0)
          set(skip TRUE)
        endif()
      endforeach()
      if(NOT skip)
        list(APPEND result ${f})
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Adds every immediate subfolder of the current folder that has a
# CMakeLists.txt.
function(corvane_add_subfolders)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# A library of the system.
#
#   corvane_add_library(<target>
#     [FOLDER <dir>]               sources: every .c/.cpp below it (default: the
#                                  current folder), minus Tests/, Fuzz/ and nested
#                                  libraries
#     [PUBLIC_INCLUDE <dirs...>]   what other libraries may include (default:
#                                  <folder>/Include when it exists)
#     [PRIVATE_INCLUDE <dirs...>]  the library's own headers (default: <folder>)
#     [DEPENDS <targets...>]       libraries whose headers appear in ours
#     [PRIVATE_DEPENDS <targets...>])
#
# Public headers live under <folder>/Include/<Name>/..., so they are included
# as "<Name>/Header.h"; private headers stay beside the sources and are
# visible only to the library itself and to its own tests.
function(corvane_add_library target)
  cmake_parse_arguments(L "" "FOLDER" "PUBLIC_INCLUDE;PRIVATE_INCLUDE;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(NOT L_FOLDER)
    set(L_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(L_FOLDER ${L_FOLDER} ABSOLUTE)
  if(NOT L_PUBLIC_INCLUDE AND EXISTS ${L_FOLDER}/Include)
    set(L_PUBLIC_INCLUDE ${L_FOLDER}/Include)
  endif()
  if(NOT L_PRIVATE_INCLUDE)
    set(L_PRIVATE_INCLUDE ${L_FOLDER})
  endif()
  corvane_glob_sources(sources ${L_FOLDER})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${L_PUBLIC_INCLUDE} PRIVATE ${L_PRIVATE_INCLUDE})
    target_link_libraries(${target} PUBLIC ${L_DEPENDS} PRIVATE ${L_PRIVATE_DEPENDS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${L_PUBLIC_INCLUDE})
    target_link_libraries(${target} INTERFACE ${L_DEPENDS})
  endif()
  set_property(TARGET ${target} PROPERTY CORVANE_PRIVATE_INCLUDE ${L_PRIVATE_INCLUDE})
endfunction()

# The test executable of one library's Tests/ folder: every .cpp in it, linked
# against the library (whose private headers it may include), the further
# libraries and test-support targets named, GoogleTest and gtest_main.
#
#   corvane_add_tests(<name> LIBRARY <target> [FOLDER <dir>] [LIBS <targets...>])
function(corvane_add_tests name)
  cmake_parse_arguments(T "" "LIBRARY;FOLDER" "LIBS" ${ARGN})
  if(NOT T_FOLDER)
    set(T_FOLDER ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${T_FOLDER}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} $<TARGET_OBJECTS:CorvaneNew>)
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${T_LIBRARY},CORVANE_PRIVATE_INCLUDE>)
  target_link_libraries(${name} PRIVATE ${T_LIBRARY} ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_TEST_OUTPUT_DIRECTORY})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT 900 ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# A fuzz target over one parser of outside input: a source defining
# LLVMFuzzerTestOneInput (and optionally LLVMFuzzerInitialize) and a committed
# corpus folder of seeds and every input that ever crashed. The target always
# links into a regression driver that feeds it each corpus file; that runs as
# the ctest test Fuzz.<name> in every build. With -DCORVANE_FUZZ=ON and clang
# the libFuzzer program <name>_fuzzer is built as well.
#
#   corvane_add_fuzzer(<name> SOURCE <file> CORPUS <dir> LIBS <targets...>)
function(corvane_add_fuzzer name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  get_filename_component(F_SOURCE ${F_SOURCE} ABSOLUTE)
  get_filename_component(F_CORPUS ${F_CORPUS} ABSOLUTE)
  add_executable(${name}_regression ${F_SOURCE} ${CMAKE_SOURCE_DIR}/TestSupport/Fuzz/RegressionMain.cpp
                 $<TARGET_OBJECTS:CorvaneNew>)
  target_link_libraries(${name}_regression PRIVATE ${F_LIBS})
  set_target_properties(${name}_regression PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_TEST_OUTPUT_DIRECTORY})
  add_test(NAME Fuzz.${name} COMMAND ${name}_regression ${F_CORPUS})
  set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT 900)
  if(CORVANE_FUZZ)
    add_executable(${name}_fuzzer ${F_SOURCE} $<TARGET_OBJECTS:CorvaneNew>)
    target_link_libraries(${name}_fuzzer PRIVATE ${F_LIBS})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  endif()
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
