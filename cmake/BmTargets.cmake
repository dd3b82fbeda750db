# Core targets keep the station's 8-bit text as GBK: literals in their .cpp files are
# compiled to GBK bytes (GB18030, the superset, so that library headers with characters
# outside GBK still compile; every GBK character has the same bytes in both). They never link
# QtWidgets or QtGui.
function(bm_core_library name)
  add_library(${name} STATIC ${ARGN})
  bm_gbk_target(${name})
endfunction()

function(bm_gbk_target name)
  target_compile_options(${name} PRIVATE -finput-charset=UTF-8 -fexec-charset=GB18030)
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
