target_sources(ZovVelomar PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PluginEditor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EditorPainting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EditorPairing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EditorTexts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZovFonts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZovLookAndFeel.cpp)
