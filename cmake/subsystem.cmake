# The subsystems form one dependency line: frame -> jobs -> files -> lxd and logging -> base,
# with cli beside it seeing only base, and the job store (store) beside files, seeing only base
# and seen by jobs and frame. A subsystem sees only the folders below it: each gets
# an include root of its own that holds links to exactly those folders, so an include that
# points upwards (say "jobs/..." from files) does not compile.

# skiff_include_view(NAME FOLDERS...): ${SKIFF_VIEWS}/NAME holds a link per folder of src/.
set(SKIFF_VIEWS ${CMAKE_BINARY_DIR}/include-views)
function(skiff_include_view name)
  set(view ${SKIFF_VIEWS}/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(folder ${ARGN})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${view}/${folder} SYMBOLIC)
  endforeach()
endfunction()

# skiff_subsystem(NAME SEES folders... LINKS targets...): a static library of every .cpp in
# the calling folder, compiled against a view of the folders it SEES (its own included).
function(skiff_subsystem name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SEES;LINKS")
  skiff_include_view(${name} ${arg_SEES})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${SKIFF_VIEWS}/${name})
    target_link_libraries(${name} PUBLIC ${arg_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${SKIFF_VIEWS}/${name})
    target_link_libraries(${name} INTERFACE ${arg_LINKS})
  endif()
endfunction()

# skiff_tests(NAME DEPS...): one GoogleTest binary of every .cpp in the calling folder.
function(skiff_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} skiff_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600
                       ENVIRONMENT "SKIFFD=$<TARGET_FILE:skiffd>")
endfunction()
