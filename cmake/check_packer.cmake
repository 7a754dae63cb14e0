# Makes sure that the host packer carries the launcher image just built:
#   cmake -DHOST_BUILD=<host build> -DPACK=<torvel-pack> -DIMAGE=<image> -DSTAMP=<file> -P check_packer.cmake
# Builds torvel-pack again in HOST_BUILD when that build exists, then compares the image
# digest that `torvel-pack --version` shows with the image's; writes STAMP when they match.
if(EXISTS "${HOST_BUILD}/CMakeCache.txt")
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${HOST_BUILD}" --target torvel-pack
    RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "Building torvel-pack in ${HOST_BUILD} failed")
  endif()
endif()
file(SHA256 "${IMAGE}" digest)
execute_process(COMMAND "${PACK}" --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "sha256 ${digest}")
  message(FATAL_ERROR "${PACK} does not carry the launcher image ${IMAGE} (SHA-256 ${digest}); "
    "build the host packer again (scripts/build). It says:\n${version}")
endif()
file(WRITE "${STAMP}" "${digest}\n")
