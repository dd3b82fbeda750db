# Core targets keep the station's 8-bit text as GBK: literals in their .cpp files are
# compiled to GBK bytes (GB18030, the superset, so that library headers with characters
# outside GBK still compile; every GBK character has the same bytes in both). They never link
# QtWidgets or QtGui.
function(bm_core_library name)
  add_library(${name} STATIC ${ARGN})
  bm_gbk_target(${name})
endfunction()

# clang (the fuzz builds) knows no other execution charset than UTF-8: there the literals stay
# UTF-8, which only the texts the fuzz targets never compare would show.
function(bm_gbk_target name)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -finput-charset=UTF-8)
  else()
    target_compile_options(${name} PRIVATE -finput-charset=UTF-8 -fexec-charset=GB18030)
  endif()
endfunction()

# Qt targets stay in UTF-8; text crosses into Qt only through app/ui/QtText.h.
function(bm_ui_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_compile_options(${name} PRIVATE -finput-charset=UTF-8 -fexec-charset=UTF-8)
endfunction()

# No target sees the whole source tree: "storage/X.h" is found only by the targets that link
# the one exporting storage/. bm_export_headers(target) exports the headers of the calling
# folder (subfolders included, except those with a CMakeLists.txt of their own, which export
# themselves) as links under build/include/<target>/<folder>/, for the target itself and the
# targets that link it. Which folder may include which is docs/architecture.md's layer map,
# checked by the include_layers test.
function(bm_export_headers target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  # Rebuilt at every configure, so a moved or deleted header leaves no link behind.
  file(REMOVE_RECURSE ${root})
  file(GLOB_RECURSE headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header IN LISTS headers)
    get_filename_component(dir ${header} DIRECTORY)
    set(own TRUE)
    while(dir)
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        set(own FALSE)
      endif()
      get_filename_component(dir ${dir} DIRECTORY)
    endwhile()
    if(own)
      get_filename_component(dir ${root}/${folder}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${header} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# A libFuzzer target of a BM_FUZZ build, linked with the libraries it drives (so it is built
# from their own source lists):
#   bm_fuzz_target(name SOURCES a.cpp LIBRARIES bm_x CORPUS seeds-folder MAX_LEN bytes)
# scripts/fuzz runs every target so declared, with its seeds, reading
# build/fuzz/fuzz-targets/<name> (program, seeds folder, largest input).
function(bm_fuzz_target name)
  cmake_parse_arguments(FUZZ "" "CORPUS;MAX_LEN" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${FUZZ_SOURCES})
  target_link_libraries(${name} PRIVATE ${FUZZ_LIBRARIES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets/${name}
       CONTENT "$<TARGET_FILE:${name}>\n${CMAKE_CURRENT_SOURCE_DIR}/${FUZZ_CORPUS}\n${FUZZ_MAX_LEN}\n")
endfunction()
