target_sources(ZovVelomar PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/StreamEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LiveStart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MediaConnect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OneShotWait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WhipPublish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Goodbye.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrameMaker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OpusFrameEncoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioStreamer.cpp)
