target_sources(ZovVelomar PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PluginProcessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HandoffFifo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZovWorker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SystemLog.cpp)
