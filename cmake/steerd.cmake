include(GoogleTest)

# steerd_headers_alone(NAME HEADERS... [SOURCES...] DEPS targets...)
# Every header compiles alone: a header that leans on what its includers
# happened to include first fails the build here rather than in the next file
# that includes it. A header whose own source file (x.cpp beside x.h, among
# SOURCES) includes it before anything else is compiled alone by that file
# already; each other header gets a generated source that includes it and
# nothing else, built with what the module itself is built with. Nothing is
# linked, and the objects hold next to no code, so they are built without
# optimisation or debug information.
function(steerd_headers_alone name)
  cmake_parse_arguments(ARG "" "" "HEADERS;SOURCES;DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set(alone)
  foreach(header ${ARG_HEADERS})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${header})
    string(REGEX REPLACE "\\.h$" ".cpp" own ${header})
    if(own IN_LIST ARG_SOURCES AND EXISTS ${own})
      file(STRINGS ${own} includes REGEX "^#include ")
      if(includes)
        list(GET includes 0 first)
        if(first STREQUAL "#include \"${rel}\"")
          continue()
        endif()
      endif()
    endif()
    set(source ${CMAKE_BINARY_DIR}/headers_alone/${rel}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${rel}\"\n")
    list(APPEND alone ${source})
  endforeach()
  if(alone)
    add_library(steerd_${name}_headers_alone OBJECT ${alone})
    target_link_libraries(steerd_${name}_headers_alone PRIVATE ${ARG_DEPS})
    target_compile_options(steerd_${name}_headers_alone PRIVATE -O0 -g0)
  endif()
endfunction()

# steerd_link_allocator(TARGET)
# Links the program with jemalloc when STEERD_JEMALLOC is on. It is kept even
# though no object names it: loaded before the C library, it serves every
# allocation of the program and of the libraries it loads.
function(steerd_link_allocator target)
  if(STEERD_JEMALLOC)
    target_link_libraries(${target} PRIVATE
      -Wl,--push-state,--no-as-needed ${STEERD_JEMALLOC_LIBRARY} -Wl,--pop-state)
  endif()
endfunction()

# steerd_module(NAME SOURCES... [DEPS targets...])
# One static library per module, named steerd_<NAME>, with src/ on the include
# path so headers are included as "<module>/<file>.h".
function(steerd_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(steerd_${name} STATIC ${ARG_SOURCES})
  target_include_directories(steerd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(steerd_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  steerd_headers_alone(${name} HEADERS ${headers} SOURCES ${ARG_SOURCES}
                       DEPS steerd_${name} ${ARG_PRIVATE_DEPS})
endfunction()

# steerd_header_module(NAME HEADERS... [DEPS targets...])
# A module of headers only, named steerd_<NAME>: interfaces and plain values
# that other modules implement or pass around without linking any code.
function(steerd_header_module name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(steerd_${name} INTERFACE ${ARG_HEADERS})
  target_include_directories(steerd_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(steerd_${name} INTERFACE ${ARG_DEPS})
  list(TRANSFORM ARG_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  steerd_headers_alone(${name} HEADERS ${ARG_HEADERS} DEPS steerd_${name})
endfunction()

# steerd_test(NAME SOURCES... [DEPS targets...] [LABELS labels...]
#             [LOCKS resources...] [SERIAL])
# One gtest binary per call; tests are discovered so ctest can run them in
# parallel. Tests needing PostgreSQL carry the label "pg". Tests holding a
# lock never run beside another test holding it: for what one server has only
# once, such as a role of a fixed name. SERIAL tests run with no other test
# beside them: those comparing the daemon's throughput under an attack with
# its throughput alone, which a neighbour's load would skew either way.
function(steerd_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Test code gains nothing from full optimisation and is most of the build.
  target_compile_options(${name} PRIVATE -O1)
  # Test files share most of their headers; compiling them in small batches
  # parses those headers once per batch.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  # Tests find repository files and built programs through these.
  target_compile_definitions(${name} PRIVATE
    STEERD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" STEERD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Private user managers started side by side disturb each other's
  # transient and purge units under load; tests that start one take turns.
  if("systemd" IN_LIST ARG_LABELS)
    list(APPEND ARG_LOCKS systemd_user_manager)
  endif()
  # Discovery hands its PROPERTIES through a command line and two argument
  # lists, which split a list value into loose words: of two labels only the
  # first would survive, and the next label would take the lock's place. The
  # discovered list is included by a file of this function's instead, which
  # then sets each property whole.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes discovered_include)
  set(NAME ${name})
  string(REGEX REPLACE "_include\\.cmake$" "_tests.cmake" DISCOVERED "${discovered_include}")
  set(LABELS "${ARG_LABELS}")
  set(LOCKS "${ARG_LOCKS}")
  if(ARG_SERIAL)
    set(SERIAL TRUE)
  else()
    set(SERIAL FALSE)
  endif()
  set(tests_include ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_include.cmake)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/discovered_tests.cmake.in ${tests_include} @ONLY)
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes} ${tests_include})
endfunction()
