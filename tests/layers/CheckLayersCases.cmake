# Cases of the include-direction check, each a small tree and map in a folder of its own:
#   cmake -DCHECKER=<CheckLayers.cmake> -DWORK=<scratch folder> -P CheckLayersCases.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")

# bm_case(<name> MAP <map lines> FILES <path=content>... [EXPECT <regex>...])
# Without EXPECT the check must pass; with it, it must fail and print every regex.
function(bm_case name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "MAP;FILES;EXPECT")
  string(MAKE_C_IDENTIFIER "${name}" folder)
  set(tree ${WORK}/${folder})
  file(REMOVE_RECURSE ${tree})
  list(JOIN arg_MAP "\n" map)
  file(WRITE ${tree}/map.md "# Map\n\n```layers\n${map}\n```\n\nlow high\n")
  foreach(entry IN LISTS arg_FILES)
    string(FIND "${entry}" "=" at)
    string(SUBSTRING "${entry}" 0 ${at} path)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${entry}" ${at} -1 content)
    file(WRITE ${tree}/${path} "${content}\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -DMAP=${tree}/map.md -P ${CHECKER}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(problem "")
  if(NOT arg_EXPECT AND NOT result EQUAL 0)
    set(problem "should pass, failed:\n${out}")
  elseif(arg_EXPECT AND result EQUAL 0)
    set(problem "should fail, passed:\n${out}")
  endif()
  foreach(regex IN LISTS arg_EXPECT)
    if(NOT out MATCHES "${regex}")
      string(APPEND problem "output lacks \"${regex}\":\n${out}")
    endif()
  endforeach()
  if(problem)
    set(failures "${failures}${name}: ${problem}\n" PARENT_SCOPE)
  endif()
endfunction()

bm_case("down, beside and within its own folder pass"
  MAP "low" "high low"
  FILES [[low/A.h=#include "low/B.h"]]
        [[low/B.h=#include "C.h"]]
        [[low/C.h=]]
        [[high/D.cpp=#include "low/A.h"
#include "high/E.h"
#include "D.moc"]]
        [[high/E.h=]])

bm_case("an upward include fails, named with its file"
  MAP "low" "high low"
  FILES [[low/A.cpp=#include "low/B.h"
#  include "high/E.h"]]
        [[low/B.h=]]
        [[high/E.h=#include "low/B.h"]]
  EXPECT [[low/A\.cpp: #include "high/E\.h": low may not include high]])

bm_case("what an allowed folder may include is allowed"
  MAP "low" "mid low" "high mid"
  FILES [[low/A.h=]] [[mid/B.h=#include "low/A.h"]] [[high/C.cpp=#include "low/A.h"]])

bm_case("folders the map does not join may not include each other"
  MAP "low" "left low" "right low"
  FILES [[low/A.h=]] [[left/B.h=#include "right/C.h"]] [[right/C.h=#include "low/A.h"]]
  EXPECT [[left/B\.h: #include "right/C\.h": left may not include right]])

bm_case("a subfolder in the map is a folder of its own"
  MAP "low" "low/ui low"
  FILES [[low/A.h=#include "low/ui/B.h"]] [[low/ui/B.h=#include "low/A.h"]]
  EXPECT [[low/A\.h: #include "low/ui/B\.h": low may not include low/ui]])

bm_case("a subfolder not in the map belongs to its folder"
  MAP "low" "high low"
  FILES [[low/A.h=]] [[high/E.h=]]
        [[low/fuzz/F.cpp=#include "low/A.h"
#include "high/E.h"]]
  EXPECT [[low/fuzz/F\.cpp: #include "high/E\.h": low may not include high]])

bm_case("a relative include is judged by the file it reaches"
  MAP "low" "high low"
  FILES [[low/A.h=#include "../high/E.h"]] [[high/E.h=]]
  EXPECT [[low/A\.h: #include "\.\./high/E\.h": low may not include high]])

bm_case("an include of no file of the tree fails"
  MAP "low"
  FILES [[low/A.h=#include "gone/B.h"]]
  EXPECT [[low/A\.h: #include "gone/B\.h" names no file of the tree]])

bm_case("a source outside the map's folders fails"
  MAP "tests/support"
  FILES [[tests/support/A.h=]] [[tests/new/B.cpp=#include "tests/support/A.h"]]
  EXPECT [[tests/new/B\.cpp lies in no folder of the map]])

bm_case("a map in a circle fails"
  MAP "a b" "b a"
  FILES [[a/A.h=]] [[b/B.h=]]
  EXPECT "the map runs in a circle through a")

bm_case("a map naming a missing folder fails"
  MAP "low" "high low gone"
  FILES [[low/A.h=]] [[high/B.h=]]
  EXPECT "high may include gone, which is not in the map")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
