# Test programs. One declaration per program:
#
#   quorvy_add_test_program(<label>
#       [NAME <target>]              default test_<label>
#       [SOURCES <files>...]         default every *.cpp of the calling folder
#       [EXCLUDE <files>...]         left out of the default sources
#       [LIBS <libraries>...]        beside quorvy_core (or instead of it with NO_CORE)
#       [DEFINITIONS <definitions>...]
#       [DEPENDS <targets>...]       built before the program
#       [PROPERTIES <test properties>...]      given to every discovered test
#       [QT_OFFSCREEN]               runs under Qt's offscreen platform (see below)
#       [DEV_SERVICE]                links the in-process dev service and names its sample data
#       [NO_CORE] [NO_MAIN]          without quorvy_core; with a main() of its own
#       [NO_DISCOVERY])              the caller adds the CTest tests itself
#
# The program sees tests/ as an include folder (test_support/, desktop_support/, ...) and links
# GoogleTest and GoogleMock; its tests carry <label> as their CTest label.
include(GoogleTest)

# The local HTTP servers of the tests, visible to every test folder.
if(NOT TARGET PkgConfig::QUORVY_TEST_HTTPLIB)
    pkg_check_modules(QUORVY_TEST_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()

function(quorvy_add_test_program label)
    cmake_parse_arguments(PARSE_ARGV 1 arg "DEV_SERVICE;NO_CORE;NO_MAIN;NO_DISCOVERY;QT_OFFSCREEN" "NAME"
        "SOURCES;EXCLUDE;LIBS;DEFINITIONS;DEPENDS;PROPERTIES")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "quorvy_add_test_program(${label}): unknown ${arg_UNPARSED_ARGUMENTS}")
    endif()
    set(target test_${label})
    if(arg_NAME)
        set(target ${arg_NAME})
    endif()
    set(sources ${arg_SOURCES})
    if(NOT sources)
        file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
        foreach(excluded IN LISTS arg_EXCLUDE)
            list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
        endforeach()
    endif()

    add_executable(${target} ${sources})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    if(NOT arg_NO_CORE)
        target_link_libraries(${target} PRIVATE quorvy_core)
    endif()
    target_link_libraries(${target} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock)
    if(NOT arg_NO_MAIN)
        target_link_libraries(${target} PRIVATE GTest::gtest_main)
    endif()
    if(arg_DEV_SERVICE)
        target_link_libraries(${target} PRIVATE quorvy_dev_service)
        target_compile_definitions(${target} PRIVATE
            QUORVY_DEV_SERVICE_FIXTURE="${CMAKE_SOURCE_DIR}/tools/dev-service/fixtures/sample.json")
    endif()
    if(arg_DEFINITIONS)
        target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
    endif()
    if(arg_DEPENDS)
        add_dependencies(${target} ${arg_DEPENDS})
    endif()
    if(arg_QT_OFFSCREEN)
        # Offscreen, and WebEngine's sandbox off because CI runs as root; the program itself sets
        # neither. (Through the emulator property: a list in ENVIRONMENT does not survive test
        # discovery.) Under the sanitizers, Qt WebEngine's own leaks and its sized-delete
        # mismatch are not ours.
        set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
            "${CMAKE_COMMAND};-E;env;QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1;ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=1:abort_on_error=1;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/shell/lsan.supp")
    endif()
    if(NOT arg_NO_DISCOVERY)
        gtest_discover_tests(${target}
            PROPERTIES LABELS ${label} ${arg_PROPERTIES}
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 30)
    endif()
endfunction()
