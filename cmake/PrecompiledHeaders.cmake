# Precompiled headers. Most of a clean build's front-end time goes to parsing the same heavy headers (the standard
# library, nlohmann-json, GoogleTest, Qt) in every translation unit. Each target gets one of a few shared precompiled
# headers, built once by an owner target of its own and reused by every target of the same kind.
#
# A precompiled header can only be reused by code compiled with the same code generation options: position-
# independent code (Qt's targets) and the fuzzer's coverage instrumentation (not in tests) must match. Hence one
# owner per kind: library or test, with or without Qt. Every source still includes what it uses: a build with
# -DPARLINDO_PCH=OFF must compile as well, and proves it.

set(PARLINDO_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <coroutine> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <exception> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional>
  <set> <sstream> <stdexcept> <string> <string_view> <system_error> <thread> <unordered_map> <unordered_set>
  <utility> <variant> <vector> <nlohmann/json.hpp>)
set(PARLINDO_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
set(PARLINDO_PCH_QT <QApplication> <QGuiApplication> <QLabel> <QMessageBox> <QObject> <QPainter> <QPushButton>
  <QString> <QTimer> <QWidget>)

# Whether <target> links Qt, directly or through its libraries: Qt's code must be position independent.
function(_parlindo_links_qt target out)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    # Qt's imported targets are only visible in the folders that found Qt.
    if(current MATCHES "^Qt6::")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(libraries "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND libraries ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND libraries ${interface})
    endif()
    foreach(library ${libraries})
      # $<LINK_ONLY:x> carries a static library's private dependencies.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" library "${library}")
      if(NOT library MATCHES "\\$<")
        list(APPEND pending ${library})
      endif()
    endforeach()
  endwhile()
  set(${out} OFF PARENT_SCOPE)
endfunction()

# The owner of one kind's precompiled header, made on first use.
function(_parlindo_pch_owner kind out)
  set(owner parlindo_pch_${kind})
  set(${out} ${owner} PARENT_SCOPE)
  if(TARGET ${owner})
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/pch/${owner}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the precompiled header of the ${kind} targets.\n")
  add_library(${owner} STATIC ${source})
  target_compile_options(${owner} PRIVATE ${PARLINDO_WARNINGS})
  target_link_libraries(${owner} PRIVATE nlohmann_json::nlohmann_json)
  set(headers ${PARLINDO_PCH_COMMON})
  if(kind MATCHES "test")
    target_link_libraries(${owner} PRIVATE GTest::gmock)
    set_target_properties(${owner} PROPERTIES PARLINDO_TEST ON)
    list(APPEND headers ${PARLINDO_PCH_TEST})
  endif()
  if(kind MATCHES "qt")
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    target_link_libraries(${owner} PRIVATE Qt6::Widgets)
    list(APPEND headers ${PARLINDO_PCH_QT})
  endif()
  target_precompile_headers(${owner} PRIVATE ${headers})
endfunction()

# Every compiled target under <dir> and its subdirectories.
function(_parlindo_compiled_targets dir out)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_directory_property(children DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(child ${children})
    _parlindo_compiled_targets(${child} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# parlindo_precompile_headers(): gives every target of the project its kind's precompiled header. Called once, after
# every target is defined.
function(parlindo_precompile_headers)
  if(NOT PARLINDO_PCH)
    return()
  endif()
  _parlindo_compiled_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(test ${target} PARLINDO_TEST)
    _parlindo_links_qt(${target} qt)
    set(kind library)
    if(test)
      set(kind test)
    endif()
    if(qt)
      string(APPEND kind _qt)
    endif()
    _parlindo_pch_owner(${kind} owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endforeach()
endfunction()
