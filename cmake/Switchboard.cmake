# Shared build settings and helpers for every folder.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(switchboard_warnings INTERFACE)
add_library(switchboard::warnings ALIAS switchboard_warnings)
target_compile_options(switchboard_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(SWITCHBOARD_WERROR)
    target_compile_options(switchboard_warnings INTERFACE -Werror)
endif()

if(SWITCHBOARD_SANITIZE)
    add_compile_options(-fsanitize=${SWITCHBOARD_SANITIZE} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${SWITCHBOARD_SANITIZE})
    if(SWITCHBOARD_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
    if(SWITCHBOARD_SANITIZE MATCHES "thread")
        # g++ 12 warns that TSan does not instrument atomic_thread_fence (used by Asio).
        add_compile_options(-Wno-tsan)
    endif()
endif()

# The hardening a distribution's packages get: checked string and memory calls where the sizes
# are known, and the relocations resolved and made read-only at start. Only where the code is
# optimised (the checks need it) and no sanitizer runs; flags a packager passes win.
option(SWITCHBOARD_HARDEN "Build optimised binaries with _FORTIFY_SOURCE and full RELRO" ON)
if(SWITCHBOARD_HARDEN AND NOT SWITCHBOARD_SANITIZE
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
        add_compile_definitions(_FORTIFY_SOURCE=2)
    endif()
    add_link_options(-Wl,-z,relro,-z,now)
endif()

# Boost 1.81 is installed beside Debian's default 1.74; ask for it by version.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json)
add_library(switchboard_boost INTERFACE)
target_link_libraries(switchboard_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(switchboard_boost INTERFACE
    BOOST_ASIO_NO_DEPRECATED BOOST_ENABLE_ASSERT_DEBUG_HANDLER)
# The handler for Boost's assertions in builds that keep them (see the file).
add_library(switchboard_boost_assert STATIC ${CMAKE_CURRENT_LIST_DIR}/boostAssert.cpp)
target_link_libraries(switchboard_boost INTERFACE switchboard_boost_assert)

# True when folder NAME is part of this build.
function(switchboard_wanted name out)
    if(NOT SWITCHBOARD_ONLY OR name IN_LIST SWITCHBOARD_ONLY)
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# switchboard_unit_test(NAME SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest binary, registered with CTest as one test per case, labelled "unit" or with the
# first of LABELS (e.g. "tsan" for the tests the ThreadSanitizer flavour runs).
function(switchboard_unit_test name)
    cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main switchboard::warnings)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/unit)
    include(GoogleTest)
    # One label per binary: gtest_discover_tests flattens a list given in PROPERTIES.
    set(label unit)
    if(T_LABELS)
        list(GET T_LABELS 0 label)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()

# Targets that the ThreadSanitizer flavour builds; folders add theirs with switchboard_tsan_test().
add_custom_target(tsan_tests)
function(switchboard_tsan_test target)
    add_dependencies(tsan_tests ${target})
endfunction()
