target_sources(ZovVelomar PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/StoredSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServiceApi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BoundedRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonBody.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PairingClaim.cpp)
