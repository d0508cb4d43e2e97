# Build helpers shared by every folder.
#
# A library is one folder of the layout. Its sources are every .c/.cpp below
# the folder except those under Tests/, Fuzz/, Memory/New/ (the global
# allocation operators, linked into executables as objects) and nested folders
# that have a CMakeLists.txt of their own (another library or test-support
# area). It exports only its Include/ folder; everything else is private to
# the library, its tests, its fuzz targets and its benchmarks.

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
      file(RELATIVE_PATH rel ${dir} ${f})
      if(rel MATCHES "(^|/)(Tests|Fuzz)/" OR rel MATCHES "(^|/)Memory/New/")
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

# The repository root and the folders that hold several libraries must never
# be an include folder: that would make every library's private headers
# visible to everyone.
function(corvane_check_include_dirs target)
  foreach(dir IN LISTS ARGN)
    get_filename_component(dir ${dir} ABSOLUTE)
    foreach(forbidden ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/CorvaneCore ${CMAKE_SOURCE_DIR}/CorvaneCore/Source
                      ${CMAKE_SOURCE_DIR}/CorvaneCore/Source/Packages ${CMAKE_SOURCE_DIR}/Platform
                      ${CMAKE_SOURCE_DIR}/TestSupport ${CMAKE_SOURCE_DIR}/Installer ${CMAKE_SOURCE_DIR}/Installer/Source
                      ${CMAKE_SOURCE_DIR}/Downloader ${CMAKE_SOURCE_DIR}/Shared ${CMAKE_SOURCE_DIR}/Shared/Shared)
      if(dir STREQUAL forbidden)
        message(FATAL_ERROR "${target}: ${dir} holds more than one library and cannot be an include folder")
      endif()
    endforeach()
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
# included by their path inside the folder ("IO/IOStack.h"). They are visible
# only to the library itself and to its own tests, fuzz targets and
# benchmarks. The folder's tests and fuzz targets default to this library.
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
  corvane_check_include_dirs(${target} ${L_PUBLIC_INCLUDE} ${L_PRIVATE_INCLUDE})
  corvane_glob_sources(sources ${L_FOLDER})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${L_PUBLIC_INCLUDE} PRIVATE ${L_PRIVATE_INCLUDE})
    target_link_libraries(${target} PUBLIC ${L_DEPENDS} PRIVATE ${L_PRIVATE_DEPENDS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${L_PUBLIC_INCLUDE})
    target_link_libraries(${target} INTERFACE ${L_DEPENDS} ${L_PRIVATE_DEPENDS})
  endif()
  set_property(TARGET ${target} PROPERTY CORVANE_PRIVATE_INCLUDE ${L_PRIVATE_INCLUDE})
  # What the library's own tests may use besides its public face: the
  # include folders of its private dependencies.
  set_property(TARGET ${target} PROPERTY CORVANE_PRIVATE_DEPENDS ${L_PRIVATE_DEPENDS})
  set_property(DIRECTORY PROPERTY CORVANE_LIBRARY ${target})
endfunction()

# Gives an executable that belongs to a library (its tests, fuzz targets,
# benchmarks) the library's private headers and private dependencies.
function(corvane_use_private target library)
  get_target_property(private_include ${library} CORVANE_PRIVATE_INCLUDE)
  get_target_property(private_depends ${library} CORVANE_PRIVATE_DEPENDS)
  target_include_directories(${target} PRIVATE ${private_include})
  target_link_libraries(${target} PRIVATE ${library})
  if(private_depends)
    target_link_libraries(${target} PRIVATE ${private_depends})
  endif()
endfunction()

# The test executable of one library's Tests/ folder: every .cpp in it, linked
# against the library (whose private headers it may include), the further
# libraries and test-support areas named, the test-support base
# (CorvaneTestSupport), GoogleTest and gtest_main. So a test reaches only its
# own library and what it names: a layering slip fails to compile or link.
#
#   corvane_add_tests(<name> [LIBRARY <target>] [FOLDER <dir>] [LIBS <targets...>])
#
# LIBRARY defaults to the library made in the same CMakeLists.txt, FOLDER to
# Tests/ beside it.
function(corvane_add_tests name)
  cmake_parse_arguments(T "" "LIBRARY;FOLDER" "LIBS" ${ARGN})
  if(NOT T_LIBRARY)
    get_property(T_LIBRARY DIRECTORY PROPERTY CORVANE_LIBRARY)
  endif()
  if(NOT T_FOLDER)
    set(T_FOLDER ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
  endif()
  get_filename_component(T_FOLDER ${T_FOLDER} ABSOLUTE)
  file(GLOB sources CONFIGURE_DEPENDS ${T_FOLDER}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} $<TARGET_OBJECTS:CorvaneNew>)
  if(T_LIBRARY)
    corvane_use_private(${name} ${T_LIBRARY})
  endif()
  list(REMOVE_ITEM T_LIBS CorvaneTestSupport)
  target_link_libraries(${name} PRIVATE ${T_LIBS} CorvaneTestSupport CorvaneSystem GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_TEST_OUTPUT_DIRECTORY})
  # NO_PRETTY_VALUES: a test's ctest name is its gtest name (what
  # --gtest_filter takes), never a dump of its parameter.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT 900 ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# A fuzz target over one parser of outside input: a source defining
# LLVMFuzzerTestOneInput (and optionally LLVMFuzzerInitialize) and a committed
# corpus folder of seeds and every input that ever crashed. The target always
# links into a regression driver that feeds it each corpus file; that runs as
# the ctest test Fuzz.<name> in every build. With -DCORVANE_FUZZ=ON and clang
# the libFuzzer program <name>_fuzzer is built as well (build/fuzz/).
#
#   corvane_add_fuzzer(<name> SOURCE <file> CORPUS <dir> LIBS <targets...>)
#
# The fuzz target may use the private headers of the library made in the
# same CMakeLists.txt.
function(corvane_add_fuzzer name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  get_filename_component(F_SOURCE ${F_SOURCE} ABSOLUTE)
  get_filename_component(F_CORPUS ${F_CORPUS} ABSOLUTE)
  if(NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "${name}: the corpus folder ${F_CORPUS} does not exist")
  endif()
  get_property(library DIRECTORY PROPERTY CORVANE_LIBRARY)
  set(programs ${name}_regression)
  add_executable(${name}_regression ${F_SOURCE} ${CMAKE_SOURCE_DIR}/TestSupport/Fuzz/RegressionMain.cpp
                 $<TARGET_OBJECTS:CorvaneNew>)
  set_target_properties(${name}_regression PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_TEST_OUTPUT_DIRECTORY})
  # Started without arguments, the driver runs its own corpus (named in a
  # file of its own, so the compiled sources stay the same in every checkout).
  set(corpus_name ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus.cpp)
  file(CONFIGURE OUTPUT ${corpus_name}
       CONTENT "extern const char kFuzzCorpus[];\nconst char kFuzzCorpus[] = \"${F_CORPUS}\";\n")
  target_sources(${name}_regression PRIVATE ${corpus_name})
  if(CORVANE_FUZZ)
    add_executable(${name}_fuzzer ${F_SOURCE} $<TARGET_OBJECTS:CorvaneNew>)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    list(APPEND programs ${name}_fuzzer)
  endif()
  foreach(p IN LISTS programs)
    if(library)
      corvane_use_private(${p} ${library})
    endif()
    target_link_libraries(${p} PRIVATE ${F_LIBS} CorvaneSystem)
  endforeach()
  add_test(NAME Fuzz.${name} COMMAND ${name}_regression ${F_CORPUS})
  set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT 900)
endfunction()

# An executable of the system: the core's global operator new/delete are
# linked in as objects so they replace the run-time library's (every test,
# fuzz and benchmark program gets them the same way, with the core they call).
function(corvane_add_executable name)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:CorvaneNew>)
  target_link_libraries(${name} PRIVATE CorvaneSystem)
endfunction()

# A benchmark program build/bin/bench_<name> from bench/<name>.cpp. It
# measures LIBRARY (whose private headers it may include, like the library's
# tests) and links the further targets named. Its main comes from
# CorvaneTestSupportBench ("TestSupport/Bench/Bench.h": the description line,
# the ratios, the fixtures it owns).
#
#   corvane_add_benchmark(<name> LIBRARY <target> [LIBS <targets...>])
function(corvane_add_benchmark name)
  cmake_parse_arguments(B "" "LIBRARY" "LIBS" ${ARGN})
  corvane_add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  corvane_use_private(bench_${name} ${B_LIBRARY})
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} CorvaneTestSupportBench benchmark::benchmark)
endfunction()
