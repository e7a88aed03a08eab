# What every target of ours is built with, given per target rather than to the whole tree (the
# FFmpeg headers' and Qt's own targets take none of it).
add_library(qarv_build_options INTERFACE)
target_compile_options(qarv_build_options INTERFACE -Wall -Wextra)
if(QARV_SANITIZE)
  target_compile_options(qarv_build_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                                      -fno-omit-frame-pointer)
  target_link_options(qarv_build_options INTERFACE -fsanitize=address,undefined)
endif()
if(QARV_FUZZ AND QARV_FUZZ_COVERAGE)
  # Replaying corpora to see which code they reach: clang's source-based coverage, no sanitizers.
  target_compile_options(qarv_build_options INTERFACE -fprofile-instr-generate -fcoverage-mapping)
  target_link_options(qarv_build_options INTERFACE -fprofile-instr-generate)
elseif(QARV_FUZZ)
  target_compile_options(qarv_build_options INTERFACE -fsanitize=fuzzer-no-link,${QARV_FUZZ_SANITIZERS}
                                                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qarv_build_options INTERFACE -fsanitize=${QARV_FUZZ_SANITIZERS})
endif()
if(QARV_SANITIZE_THREAD)
  target_compile_options(qarv_build_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qarv_build_options INTERFACE -fsanitize=thread)
endif()

# qarv_layer(TARGET FOLDER): TARGET is the code of FOLDER (avlib, decoder, engine, ...). Sources
# name headers from the folder above ("avlib/loader.h"); the include root a layer gets holds its
# own folder only (a link in the build tree), and its dependents see it through their links. So a
# lower folder cannot include an upper one: the file is not there for it.
function(qarv_layer target folder)
  set(root ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PRIVATE qarv_build_options)
endfunction()
