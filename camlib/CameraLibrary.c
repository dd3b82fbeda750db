/* A camera library's shared object holds its folder's archive whole (camlib/CMakeLists.txt);
   this file only gives the target a source of its own. */
typedef int bm_camera_library_unit;
