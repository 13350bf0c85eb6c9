target_sources(ZovVelomar PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ProcessTap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureTargets.cpp)

# The audio system behind the capture: the platform's where it exists, a simulated one elsewhere.
if(APPLE)
  enable_language(OBJCXX)
  target_sources(ZovVelomar PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CoreAudioSystemMac.mm)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/CoreAudioSystemMac.mm PROPERTIES COMPILE_OPTIONS "-fobjc-arc")
  target_link_libraries(ZovVelomar PRIVATE "-framework CoreAudio" "-framework Foundation")
else()
  target_sources(ZovVelomar PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SimulatedAudioSystem.cpp)
endif()
