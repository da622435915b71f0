# The JSON library's header dominates the compile time of most sources: parse
# it once per target.
function(qnova_precompile target)
    target_precompile_headers(${target} PRIVATE <nlohmann/json.hpp> <string> <vector> <memory> ${ARGN})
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

# qnova_test(<name> [DEPS <targets>...] [SERIAL] [LABELS <labels>...])
# Builds one GoogleTest program from every *Test.cpp of the calling folder and
# registers each test case with CTest, each run in a process of its own.
function(qnova_test name)
    cmake_parse_arguments(ARG "SERIAL" "" "DEPS;LABELS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
    add_executable(${name} ${sources})
    qnova_precompile(${name} <gtest/gtest.h>)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} qnova_test_support GTest::gtest_main GTest::gmock)
    set(props ENVIRONMENT "QNOVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_SERIAL)
        list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
