# Makes sure that the host packer carries the launcher image just built:
#   cmake -DPACK=<torvel-pack> -DIMAGE=<image> -DSTAMP=<file> -P check_packer.cmake
# Compares the image digest that `torvel-pack --version` shows with the image's; writes
# STAMP when they match. The host tree is built by scripts/build (image, host packer, then
# the rest), never from inside the Windows build: a build that configured or built the
# other tree from inside itself would do so with this build's environment and settings.
file(SHA256 "${IMAGE}" digest)
execute_process(COMMAND "${PACK}" --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "sha256 ${digest}")
  message(FATAL_ERROR "${PACK} does not carry the launcher image ${IMAGE} (SHA-256 ${digest}); "
    "build the host packer again: scripts/build builds the image, then the host packer, then "
    "the rest. It says:\n${version}")
endif()
file(WRITE "${STAMP}" "${digest}\n")
