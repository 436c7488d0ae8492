# Windows-only targets (included by the top level when WIN32): the plug-in
# Keyferry.dll, the stand-in host kphost.exe, the UI driver uidriver.exe,
# the channel client agent-request.exe, and the Windows test and benchmark
# programs.
enable_language(RC)

# Our programs may use the whole 4 GiB a 32-bit process gets on 64-bit
# Windows (and Wine): the memory tests allocate a 1 GiB block, which the
# 2 GiB default address space is often too fragmented to hold. The host
# (KeePass) decides this for the plug-in, so it applies to executables only.
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-Wl,--large-address-aware>)

# The framework's Windows part uses Winsock.
target_link_libraries(kf_framework PUBLIC ws2_32)

# The plug-in's folders, each compiled once for the DLL and the tests; each
# sees only the folders below it: plugin/ on transport/ on the channels
# (cygwin/, pipe/).
foreach(part cygwin pipe transport plugin)
  file(GLOB kf_${part}_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${part}/*.cpp)
  add_library(kf_${part} OBJECT ${kf_${part}_sources})
endforeach()
# System libraries: advapi32 for the secret (cygwin/) and the SIDs
# (transport/), psapi for program paths, shell32 for the tray balloons.
target_link_libraries(kf_cygwin PUBLIC kf_channel kf_agent kf_framework advapi32)
target_link_libraries(kf_pipe PUBLIC kf_channel kf_agent kf_framework advapi32)
target_link_libraries(kf_transport PUBLIC kf_cygwin kf_pipe advapi32 psapi)
target_link_libraries(kf_plugin PUBLIC kf_transport kf_keyfiles shell32)
# Everything of the plug-in, for the DLL and the test programs: the objects
# and what they need.
add_library(kf_plugin_objects INTERFACE)
target_sources(kf_plugin_objects INTERFACE
  $<TARGET_OBJECTS:kf_cygwin> $<TARGET_OBJECTS:kf_pipe> $<TARGET_OBJECTS:kf_transport> $<TARGET_OBJECTS:kf_plugin>)
target_link_libraries(kf_plugin_objects INTERFACE kf_plugin)

add_library(Keyferry SHARED ${CMAKE_SOURCE_DIR}/resources/keyferry.rc ${CMAKE_SOURCE_DIR}/plugin/keyferry.def)
set_target_properties(Keyferry PROPERTIES PREFIX "" OUTPUT_NAME Keyferry)
# The version resource includes the generated version header.
add_dependencies(Keyferry keyferry_version)
set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/keyferry.rc PROPERTIES OBJECT_DEPENDS ${KEYFERRY_VERSION_HEADER})
target_link_libraries(Keyferry PRIVATE kf_plugin_objects)

# kphost.exe: the stand-in KeePass host. It meets the plug-in only through
# the exports and plugin/host_api.h.
file(GLOB kf_host_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/*.cpp)
list(FILTER kf_host_sources EXCLUDE REGEX "kphost_main\\.cpp$")
add_library(kf_host STATIC ${kf_host_sources})
# kf_crypto: SHA-256 of the master password; kf_framework: the Windows helpers.
target_link_libraries(kf_host PUBLIC kf_crypto kf_framework user32 shell32 comdlg32 advapi32)
add_executable(kphost WIN32 ${CMAKE_SOURCE_DIR}/host/kphost_main.cpp ${CMAKE_SOURCE_DIR}/host/kphost.rc)
target_link_libraries(kphost PRIVATE kf_host)
set_target_properties(kphost PROPERTIES SUFFIX ".exe")

# uidriver.exe: reads and clicks other programs' windows for the tests.
add_executable(uidriver ${CMAKE_SOURCE_DIR}/tools/ui_driver.cpp)
target_link_libraries(uidriver PRIVATE user32)
set_target_properties(uidriver PROPERTIES SUFFIX ".exe")

# agent-request.exe: a command-line client of the Windows agent channel.
add_library(kf_pageant_client STATIC ${CMAKE_SOURCE_DIR}/tools/agent-request/pageant_client.cpp
  ${CMAKE_SOURCE_DIR}/tools/agent-request/pipe_client.cpp)
# kf_framework: the handle wrappers (win_handle.h).
target_link_libraries(kf_pageant_client PUBLIC kf_framework user32 advapi32)
add_executable(agent-request ${CMAKE_SOURCE_DIR}/tools/agent-request/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/agent-request/stdio_relay.cpp)
target_link_libraries(agent-request PRIVATE kf_pageant_client kf_crypto)
set_target_properties(agent-request PROPERTIES SUFFIX ".exe")
add_dependencies(agent-request keyferry_version)

# Windows test programs (GoogleTest), CTest entries run under Wine (the
# emulator); scripts/test-windows calls ctest with the prefix and display set.
if(KEYFERRY_TESTS)
  # The CTest entry of the GoogleTest program `name`.exe: run in bin/ (beside
  # Keyferry.dll and the helper programs), the core's message boxes on stderr
  # as nobody is there to click them, at most 300 s.
  function(keyferry_add_windows_ctest name)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "KEYFERRY_MESSAGE_BOXES=stderr" TIMEOUT 300)
  endfunction()
  function(keyferry_windows_test name)
    cmake_parse_arguments(T "" "" "LIBS;SOURCES" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} gtest kf_gtest_main)
    set_target_properties(${name} PROPERTIES SUFFIX ".exe")
    keyferry_add_windows_ctest(${name})
  endfunction()
  keyferry_windows_test(host_test LIBS kf_host
    SOURCES ${CMAKE_SOURCE_DIR}/tests/host/host_store_test.cpp ${CMAKE_SOURCE_DIR}/tests/host/host_api_test.cpp)
  keyferry_windows_test(plugin_entry_test LIBS kf_framework
    SOURCES ${CMAKE_SOURCE_DIR}/tests/plugin/plugin_entry_test.cpp)
  add_dependencies(plugin_entry_test Keyferry)

  keyferry_windows_test(win_framework_test LIBS kf_framework
    SOURCES ${CMAKE_SOURCE_DIR}/tests/framework/win_framework_test.cpp ${CMAKE_SOURCE_DIR}/tests/framework/win_framework_test.rc)

  keyferry_windows_test(plugin_object_test LIBS kf_plugin_objects kf_framework
    SOURCES ${CMAKE_SOURCE_DIR}/tests/plugin/plugin_object_test.cpp)
  keyferry_windows_test(cygwin_window_test LIBS kf_plugin_objects kf_framework
    SOURCES ${CMAKE_SOURCE_DIR}/tests/cygwin/cygwin_window_test.cpp
            ${CMAKE_SOURCE_DIR}/tests/cygwin/cygwin_accept_test.cpp)

  keyferry_windows_test(pipe_window_test LIBS kf_plugin_objects kf_framework
    SOURCES ${CMAKE_SOURCE_DIR}/tests/pipe/pipe_window_test.cpp)

  keyferry_windows_test(notify_request_test LIBS kf_plugin_objects kf_framework kf_keyfiles_test_support
    SOURCES ${CMAKE_SOURCE_DIR}/tests/plugin/notify_request_test.cpp)
  keyferry_windows_test(key_list_layout_test LIBS kf_plugin_objects kf_framework
    SOURCES ${CMAKE_SOURCE_DIR}/tests/plugin/key_list_layout_test.cpp)

  # handle_holder.exe: a process holding named mappings and many events for
  # the requesting-program tests.
  add_executable(handle_holder ${CMAKE_SOURCE_DIR}/tests/transport/handle_holder.cpp)
  set_target_properties(handle_holder PROPERTIES SUFFIX ".exe")
  # Starting the tests' helper processes (helper_process.h), for the transport
  # tests and the requesting-program benchmark.
  add_library(kf_helper_process STATIC ${CMAKE_SOURCE_DIR}/tests/support/windows/helper_process.cpp)
  target_link_libraries(kf_helper_process PUBLIC kf_framework)
  keyferry_windows_test(transport_test LIBS kf_plugin_objects kf_framework kf_helper_process kf_fake_agent
    SOURCES ${CMAKE_SOURCE_DIR}/tests/transport/copydata_test.cpp
            ${CMAKE_SOURCE_DIR}/tests/transport/requesting_program_test.cpp
            ${CMAKE_SOURCE_DIR}/tests/transport/native_records_test.cpp)
  add_dependencies(transport_test handle_holder)
  # hostile_client.exe: misbehaving clients of the Windows channel and a
  # handle counter, for tests/windows/hostile_clients_test.py.
  add_executable(hostile_client ${CMAKE_SOURCE_DIR}/tests/windows/hostile_client.cpp)
  target_link_libraries(hostile_client PRIVATE user32 advapi32 ws2_32)
  set_target_properties(hostile_client PROPERTIES SUFFIX ".exe")

  # pipe_agent_client.exe: Go's golang.org/x/crypto/ssh/agent on the Windows
  # OpenSSH agent pipe, a client none of us wrote. Built offline in GOPATH
  # mode from Debian's golang-go and golang-golang-x-crypto-dev.
  find_program(KEYFERRY_GO go)
  if(KEYFERRY_GO AND EXISTS /usr/share/gocode/src/golang.org/x/crypto/ssh/agent)
    set(pipe_go_source ${CMAKE_SOURCE_DIR}/tests/windows/go/pipe_agent_client.go)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/pipe_agent_client.exe
      COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode GOOS=windows GOARCH=386
              GOCACHE=${CMAKE_BINARY_DIR}/go-cache GOFLAGS= CGO_ENABLED=0
              ${KEYFERRY_GO} build -o ${CMAKE_BINARY_DIR}/bin/pipe_agent_client.exe ${pipe_go_source}
      DEPENDS ${pipe_go_source}
      COMMENT "Building pipe_agent_client.exe (Go, GOOS=windows GOARCH=386)")
    add_custom_target(pipe_agent_client ALL DEPENDS ${CMAKE_BINARY_DIR}/bin/pipe_agent_client.exe)
  else()
    message(WARNING "go or golang.org/x/crypto missing (scripts/setup installs them): no pipe_agent_client.exe")
  endif()

  # Windows benchmarks, run under Wine by scripts/test-windows --bench.
  add_executable(requesting_program_bench ${CMAKE_SOURCE_DIR}/bench/windows/requesting_program_bench.cpp)
  target_link_libraries(requesting_program_bench PRIVATE kf_plugin_objects kf_framework kf_helper_process)
  add_executable(channel_bench ${CMAKE_SOURCE_DIR}/bench/windows/channel_bench.cpp)
  target_link_libraries(channel_bench PRIVATE kf_pageant_client)
  set_target_properties(requesting_program_bench channel_bench PROPERTIES SUFFIX ".exe")
  add_dependencies(requesting_program_bench handle_holder)
endif()
