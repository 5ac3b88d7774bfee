# In-memory and failing net::Streams for tests of clients that run over a
# stream (memory_stream.h, failing_stream.h). Included by the test folders
# that use it; defines the target once.
if(NOT TARGET teststreams)
  add_library(teststreams STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_stream.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/failing_stream.cpp)
  target_include_directories(teststreams PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(teststreams PUBLIC base net_dial Threads::Threads)
endif()
