# hearline: the engine's own model load time, the yardstick for time to
# "ready". bench/hearline_bench.py runs it beside the real process.
add_executable(hearline_model_load ${CMAKE_CURRENT_LIST_DIR}/hearline_model_load.cpp)
target_link_libraries(hearline_model_load PRIVATE platform_linux_hear pocketsphinx_engine)

# hearline: what writing a transcript as a person would costs.
add_executable(transcript_format_bench ${CMAKE_CURRENT_LIST_DIR}/transcript_format_bench.cpp)
target_link_libraries(transcript_format_bench PRIVATE platform_transcripts)
