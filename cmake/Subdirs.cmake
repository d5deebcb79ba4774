# add_present_subdirectories(a b c): adds each listed folder that has a CMakeLists.txt, so a folder
# can be created by the work that fills it without editing its parent.
function(add_present_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
