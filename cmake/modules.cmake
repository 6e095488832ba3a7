# Every folder under src/ is one module: an object library named hx_<module>
# built from all .cpp files below the folder. Modules declare the modules and
# external targets they use; tests link a module with everything it needs, and
# halvex_core bundles every module into one static library for the programs.

set_property(GLOBAL PROPERTY HALVEX_MODULES "")

# halvex_module(<name> [DEPS <module>...] [LIBS <target>...] [SOURCES <file>...]
#               [DIR <subfolder>] [EXCLUDE <subfolder>...])
# Without SOURCES, every .cpp below the current folder (or below DIR) is
# compiled, except those below an EXCLUDE subfolder.
function(halvex_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS;LIBS;SOURCES;EXCLUDE" ${ARGN})
  if(M_SOURCES)
    set(sources ${M_SOURCES})
  else()
    set(base "${CMAKE_CURRENT_SOURCE_DIR}")
    if(M_DIR)
      set(base "${CMAKE_CURRENT_SOURCE_DIR}/${M_DIR}")
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${base}/*.cpp")
    # A program's entry below the module (for example app/main) is not part of it.
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/main/")
    foreach(ex IN LISTS M_EXCLUDE)
      list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
    endforeach()
  endif()
  # A module is added with its first code, never as an empty placeholder.
  if(NOT sources)
    message(FATAL_ERROR "module ${name} has no sources: add it to the build when its code lands")
  endif()
  add_library(hx_${name} OBJECT ${sources})
  target_include_directories(hx_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_compile_definitions(hx_${name} PUBLIC
    HALVEX_VERSION="${PROJECT_VERSION}"
    HALVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HALVEX_PREBUILT_LIB_DIR="${HALVEX_PREBUILT_LIB_DIR}")
  set(closure "")
  foreach(dep IN LISTS M_DEPS)
    # The module order: a module uses only modules declared before it.
    if(NOT TARGET hx_${dep})
      message(FATAL_ERROR "module ${name} names ${dep} in DEPS, which is not declared before it (the module order of the top CMakeLists.txt)")
    endif()
    target_link_libraries(hx_${name} PUBLIC hx_${dep})
    get_property(dep_closure GLOBAL PROPERTY HALVEX_MODULE_CLOSURE_${dep})
    list(APPEND closure ${dep_closure} ${dep})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  if(M_LIBS)
    target_link_libraries(hx_${name} PUBLIC ${M_LIBS})
  endif()
  set_property(GLOBAL PROPERTY HALVEX_MODULE_CLOSURE_${name} "${closure}")
  set_property(GLOBAL APPEND PROPERTY HALVEX_MODULES ${name})
endfunction()

# The named modules together with every module they depend on.
function(halvex_module_closure out)
  set(result "")
  foreach(m IN LISTS ARGN)
    get_property(closure GLOBAL PROPERTY HALVEX_MODULE_CLOSURE_${m})
    list(APPEND result ${closure} ${m})
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Links <target> with the named modules and every module they need. An object
# library's objects go only into targets that link it directly, so each module
# of the closure is linked directly, exactly once.
function(halvex_link_modules target)
  halvex_module_closure(modules ${ARGN})
  foreach(m IN LISTS modules)
    target_link_libraries(${target} PRIVATE hx_${m})
  endforeach()
endfunction()

function(halvex_core_library)
  get_property(modules GLOBAL PROPERTY HALVEX_MODULES)
  add_library(halvex_core STATIC)
  foreach(m IN LISTS modules)
    target_link_libraries(halvex_core PUBLIC hx_${m})
  endforeach()
endfunction()

# halvex_test(<name> MODULES <module>... [SOURCES <file>...] [LIBS <target>...])
# Without SOURCES, every *_test.cpp in the current folder is compiled into the test.
function(halvex_test name)
  cmake_parse_arguments(T "" "" "MODULES;SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  halvex_link_modules(${name} ${T_MODULES})
  target_link_libraries(${name} PRIVATE halvex_test_support GTest::gtest GTest::gmock ${T_LIBS})
  # Code that loads speech models runs the model-check helper of the build.
  if(TARGET halvex-speech-check)
    add_dependencies(${name} halvex-speech-check)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
