# The JSON library's header dominates the compile time of most sources: parse
# it once for the whole build. Every target reuses one precompiled header (one
# more for the tests, with GoogleTest) rather than compiling its own copy of
# about a hundred megabytes.
function(qnova_precompile target)
    if(NOT TARGET qnova_pch)
        add_library(qnova_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/PrecompiledHeaders.cpp)
        target_link_libraries(qnova_pch PRIVATE nlohmann_json::nlohmann_json)
        target_precompile_headers(qnova_pch PRIVATE <nlohmann/json.hpp> <string> <vector> <memory>)
    endif()
    target_precompile_headers(${target} REUSE_FROM qnova_pch)
endfunction()

function(qnova_precompile_test target)
    if(NOT TARGET qnova_test_pch)
        add_library(qnova_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/PrecompiledHeaders.cpp)
        target_link_libraries(qnova_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
        target_precompile_headers(qnova_test_pch PRIVATE <nlohmann/json.hpp> <string> <vector> <memory>
                                  <gtest/gtest.h>)
        # Its users are executables, compiled as position-independent
        # executables; a header compiled otherwise would be refused by them.
        set_target_properties(qnova_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(qnova_test_pch PRIVATE -fPIE)
    endif()
    target_precompile_headers(${target} REUSE_FROM qnova_test_pch)
endfunction()

# qnova_library(<name> [DEPS <public targets>...] [PRIVATE_DEPS <targets>...])
# Builds one static library from every .cpp of the calling folder. Headers are
# included by their path from the source root ("dto/EventDto.h").
function(qnova_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(sources)
        # The objects are compiled once, in an OBJECT library of their own, so
        # the agent's per-source object files ship without a second compile.
        add_library(${name}_objects OBJECT ${sources})
        target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name}_objects PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
        qnova_precompile(${name}_objects)
        add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    else()
        # A folder of interfaces only.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# qnova_test(<name> [DEPS <targets>...] [SERIAL])
# Builds one GoogleTest program from every *Test.cpp of the calling folder and
# registers each test case with CTest, each run in a process of its own,
# labelled with the program's name.
function(qnova_test name)
    cmake_parse_arguments(ARG "SERIAL" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
    add_executable(${name} ${sources})
    qnova_precompile_test(${name})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} qnova_test_support GTest::gtest_main GTest::gmock)
    set(props ENVIRONMENT "QNOVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    # The program's name is its tests' one label: a build that makes only
    # some test programs runs just theirs (ctest -L). One label only, since
    # test discovery splits a list value into further key-value pairs and
    # shifts those after it (RUN_SERIAL among them).
    list(APPEND props LABELS ${name})
    if(ARG_SERIAL)
        list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
