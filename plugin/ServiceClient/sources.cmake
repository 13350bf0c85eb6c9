target_sources(ZovVelomar PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/StoredSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServiceApi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BoundedRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BoundedRequestCurl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BoundedRequestJuce.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonBody.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonReply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PairingClaim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Utf8Text.cpp)

# On Linux the bounded request drives libcurl itself (BoundedRequestCurl.cpp); elsewhere JUCE's stream serves.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  target_link_libraries(ZovVelomar PRIVATE PkgConfig::CURL)
endif()
