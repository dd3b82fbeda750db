# Core targets keep the station's 8-bit text as GBK: literals in their .cpp files are
# compiled to GBK bytes (GB18030, the superset, so that library headers with characters
# outside GBK still compile; every GBK character has the same bytes in both). They never link
# QtWidgets or QtGui.
function(bm_core_library name)
  add_library(${name} STATIC ${ARGN})
  bm_gbk_target(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

function(bm_gbk_target name)
  target_compile_options(${name} PRIVATE -finput-charset=UTF-8 -fexec-charset=GB18030)
endfunction()

# Qt targets stay in UTF-8; text crosses into Qt only through app/QtText.h.
function(bm_ui_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -finput-charset=UTF-8 -fexec-charset=UTF-8)
endfunction()
