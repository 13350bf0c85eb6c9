target_sources(ZovVelomar PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ProcessTap.cpp)
